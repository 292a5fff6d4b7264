// A fixture for tests that run the built Vorlex.exe, or another of the
// project's programs, in a fresh folder.

#ifndef VORLEX_TEST_TOOL_FIXTURE_H_
#define VORLEX_TEST_TOOL_FIXTURE_H_

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "test/scoped_temp_dir.h"

namespace vorlex {

// The header line every converted file starts with, plain.
inline const std::string kHeader = "ZEB Version 2 Revision 13\n";
// A line of text without a header, and the format's known answer: its
// encoded form from the default seed, the enciphered header line first.
inline const std::string kHello = "Hello, World!\n";
inline const std::string kHelloEncoded =
    "s@pEF/qH sxUZ<]S;}JD{i~%g\n$)-b{feGN3Qr+\n";

// True when the tests, and so the tool built with the same flags, run under
// AddressSanitizer, which reserves terabytes of address space for itself and
// slows every run several times over.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kUnderAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kUnderAddressSanitizer = true;
#else
inline constexpr bool kUnderAddressSanitizer = false;
#endif
#else
inline constexpr bool kUnderAddressSanitizer = false;
#endif

// True when the tool runs under ThreadSanitizer, whose runtime makes and
// writes a file of its own in $TMPDIR before the tool's first line: no
// file-size limit, address-space limit or trace of created files means the
// same there.
#if defined(__SANITIZE_THREAD__)
inline constexpr bool kUnderThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
inline constexpr bool kUnderThreadSanitizer = true;
#else
inline constexpr bool kUnderThreadSanitizer = false;
#endif
#else
inline constexpr bool kUnderThreadSanitizer = false;
#endif

// How the tool is run, beyond its arguments. The tool starts as it would
// from a shell: every signal at its default action and none blocked,
// whatever the test runner inherited, so that the tool's own handling of
// signals (SIGXFSZ included) is what the tests see.
struct RunOptions {
  // The value of VORLEX_SEED; unset without one.
  std::optional<std::string> seed;
  // Resource limits for the tool's process.
  std::optional<rlim_t> file_size_limit;
  std::optional<rlim_t> open_files_limit;
  std::optional<rlim_t> address_space_limit;
  // A program and its arguments that run the tool, such as strace.
  std::vector<std::string> wrapper;
  // Send standard error to /dev/null rather than to the test's output.
  bool discard_errors = false;
  // Keep standard error apart in ToolRun::errors rather than passing it to
  // the test's output.
  bool capture_errors = false;
  // The program to run in place of the tool, Vorlex.exe.
  std::string program;
  // Bytes for standard input, written to it through a pipe; without them
  // standard input is /dev/null.
  std::optional<std::string> input;
  // Environment variables to set, or, without a value, to remove; after
  // VORLEX_SEED, so they may set that too.
  std::vector<std::pair<std::string, std::optional<std::string>>> environment;

  static RunOptions Seed(std::string seed);
  static RunOptions FileSizeLimit(rlim_t bytes);
  static RunOptions OpenFilesLimit(rlim_t descriptors);
  static RunOptions AddressSpaceLimit(rlim_t bytes);
  static RunOptions Under(std::vector<std::string> wrapper);
};

struct ToolRun {
  int status;  // the exit status, or 128 + the signal that ended the tool
  std::string output;
  // Standard error, with RunOptions::capture_errors.
  std::string errors = {};
};

// A tool that was started and not yet waited for.
struct StartedTool {
  pid_t pid;
  int output_fd;           // the read end of its standard output
  int error_fd = -1;       // the read end of its standard error, if captured
  int input_fd = -1;       // the write end of its standard input, if given
  std::string input = {};  // what is to be written to `input_fd`
};

// Return true if `name` is a program on the PATH.
bool HaveProgram(const char* name);

// Whether the started `tool` has ended; its end is left for FinishTool() to
// collect.
bool HasExited(const StartedTool& tool);

// Whether the process `pid` waits for a lock on a file (flock), as
// /proc/locks shows; false where there is no /proc/locks.
bool WaitsForALock(pid_t pid);

// The lines of `text`, each without its line end, sorted: messages about
// different files of a batch, and the files of a folder, come in any order.
std::vector<std::string> SortedLines(const std::string& text);

// `text` in single quotes, for a shell.
std::string Quoted(const std::string& text);

class ToolTest : public testing::Test {
 protected:
  // Run the tool in the test's folder with `args`; standard input is
  // /dev/null unless `options` give it bytes, and no other descriptor is
  // passed on.
  ToolRun RunTool(const std::vector<std::string>& args,
                  const RunOptions& options = {});

  // Run another program, such as a test's helper tool, in the test's
  // folder as RunTool() runs the tool; its standard error is discarded.
  ToolRun RunProgram(const std::vector<std::string>& command);

  // Start the tool as RunTool() does and return at once, so that the test
  // can act on it while it runs. Every started tool must be finished.
  StartedTool StartTool(const std::vector<std::string>& args,
                        const RunOptions& options = {});
  // Write a started tool's input, read its output (and its errors) to the
  // end, and wait for it.
  ToolRun FinishTool(const StartedTool& tool);

  // Run the tool once with each of `command_lines`, all released to start
  // at the same moment, and return their runs in the same order.
  std::vector<ToolRun> RunToolsTogether(
      const std::vector<std::vector<std::string>>& command_lines,
      const RunOptions& options = {});

  std::string Path(const std::string& name) const { return dir_.Path(name); }
  // The content of `name`; empty, and the test failed, if it cannot be
  // read.
  std::string Content(const std::string& name) const;
  mode_t Mode(const std::string& name) const;
  // The names in the folder, sorted.
  std::vector<std::string> Names() const;
  // The names in the folder `folder` (a path inside the test's folder),
  // sorted.
  std::vector<std::string> NamesIn(const std::string& folder) const;
  // Make the folder `name` in the test's folder, mode 0755; the test fails
  // if it cannot be made.
  void MakeFolder(const std::string& name);

  ScopedTempDir dir_;
};

}  // namespace vorlex

#endif  // VORLEX_TEST_TOOL_FIXTURE_H_
