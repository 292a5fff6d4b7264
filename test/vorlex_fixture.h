// A fixture for tests that run the built vorlex command, with Vorlex.exe
// beside it for what the format's own command makes of the same files.

#ifndef VORLEX_TEST_VORLEX_FIXTURE_H_
#define VORLEX_TEST_VORLEX_FIXTURE_H_

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "test/scoped_temp_dir.h"
#include "test/tool_fixture.h"
#include "test/tree_snapshot.h"

namespace vorlex {

// A NUL byte at the start: the file looks binary.
inline const std::string kBinary = std::string("GIF\0\x01\n", 6) + kHello;

// Text of about `size` bytes in lines of many lengths, the longest far
// beyond any buffer a line might be read into, ASCII only, with LF and
// CR LF line ends.
std::string LongText(size_t size);

class VorlexTest : public ToolTest {
 protected:
  // vorlex as a user's shell runs it, its messages kept apart from its
  // output, and no seed, editor or option order of the test runner's own.
  // An edit that a test did not mean to start fails at once rather than
  // open a real editor.
  static RunOptions ForVorlex(RunOptions options = {}) {
    options.program = VORLEX_COMMAND;
    options.capture_errors = true;
    options.environment.insert(options.environment.begin(),
                               {{"VISUAL", "false"},
                                {"EDITOR", std::nullopt},
                                {"VORLEX_OLD_SEED", std::nullopt},
                                {"POSIXLY_CORRECT", std::nullopt}});
    return options;
  }
  static RunOptions WithSeed(std::string seed) {
    return RunOptions::Seed(std::move(seed));
  }
  static RunOptions WithInput(std::string input) {
    RunOptions options;
    options.input = std::move(input);
    return options;
  }
  static RunOptions WithEnvironment(
      std::vector<std::pair<std::string, std::optional<std::string>>>
          environment) {
    RunOptions options;
    options.environment = std::move(environment);
    return options;
  }

  ToolRun Vorlex(const std::vector<std::string>& args,
                 const RunOptions& options = {}) {
    return RunTool(args, ForVorlex(options));
  }
  StartedTool StartVorlex(const std::vector<std::string>& args,
                          const RunOptions& options = {}) {
    return StartTool(args, ForVorlex(options));
  }
  // Vorlex.exe on `name`, its messages kept.
  ToolRun Exe(const std::vector<std::string>& args,
              const RunOptions& options = {}) {
    return RunTool(args, options);
  }

  // The other form of `content`, plain or encoded, as Vorlex.exe makes it;
  // the tests of that tool hold it to the format.
  std::string OtherForm(const std::string& content);
  // The plain text of the encoded `content`, without its header line.
  std::string TextOf(const std::string& encoded);

  // Remove everything from the test's folder, for the next case.
  void Clear();
  // An editor that leaves a file "edited" in the test's folder, were it
  // run: for command lines that must not get as far as running one.
  std::string MarkingEditor();

  // Every name below `folder` (a path in the test's folder), as Snapshot()
  // takes it.
  TreeSnapshot Snapshot(const std::string& folder = ".") const {
    return vorlex::Snapshot(Path(folder));
  }
  // ExpectOnlyChanged() of `folder`, a path in the test's folder.
  void ExpectOnlyChanged(const TreeSnapshot& before,
                         const std::map<std::string, std::string>& changed,
                         const std::string& folder = ".") const {
    vorlex::ExpectOnlyChanged(before, changed, Path(folder));
  }

 private:
  // Where OtherForm() converts its copies.
  ScopedTempDir oracle_;
};

}  // namespace vorlex

#endif  // VORLEX_TEST_VORLEX_FIXTURE_H_
