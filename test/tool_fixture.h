// A fixture for tests that run the built Vorlex.exe in a fresh folder.

#ifndef VORLEX_TEST_TOOL_FIXTURE_H_
#define VORLEX_TEST_TOOL_FIXTURE_H_

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "test/scoped_temp_dir.h"

namespace vorlex {

// The header line every converted file starts with, plain.
inline const std::string kHeader = "ZEB Version 2 Revision 13\n";

// How the tool is run, beyond its arguments.
struct RunOptions {
  // The value of VORLEX_SEED; unset without one.
  std::optional<std::string> seed;
  // Resource limits for the tool's process. Past the file-size limit a
  // write fails with EFBIG (SIGXFSZ is ignored).
  std::optional<rlim_t> file_size_limit;
  std::optional<rlim_t> open_files_limit;
  // A program and its arguments that run the tool, such as strace.
  std::vector<std::string> wrapper;

  static RunOptions Seed(std::string seed);
  static RunOptions FileSizeLimit(rlim_t bytes);
  static RunOptions OpenFilesLimit(rlim_t descriptors);
  static RunOptions Under(std::vector<std::string> wrapper);
};

struct ToolRun {
  int status;  // the exit status, or 128 + the signal that ended the tool
  std::string output;
};

class ToolTest : public testing::Test {
 protected:
  // Run the tool in the test's folder with `args`; standard input is
  // /dev/null and no other descriptor is passed on.
  ToolRun RunTool(const std::vector<std::string>& args,
                  const RunOptions& options = {});

  std::string Path(const std::string& name) const { return dir_.Path(name); }
  std::string Content(const std::string& name) const;
  mode_t Mode(const std::string& name) const;
  // The names in the folder, sorted.
  std::vector<std::string> Names() const;

  ScopedTempDir dir_;
};

}  // namespace vorlex

#endif  // VORLEX_TEST_TOOL_FIXTURE_H_
