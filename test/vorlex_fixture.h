// A fixture for tests that run the built vorlex command, with Vorlex.exe
// beside it for what the format's own command makes of the same files.

#ifndef VORLEX_TEST_VORLEX_FIXTURE_H_
#define VORLEX_TEST_VORLEX_FIXTURE_H_

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "test/tool_fixture.h"

namespace vorlex {

class VorlexTest : public ToolTest {
 protected:
  // vorlex as a user's shell runs it, its messages kept apart from its
  // output, and no seed, editor or option order of the test runner's own.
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
};

}  // namespace vorlex

#endif  // VORLEX_TEST_VORLEX_FIXTURE_H_
