// Running a built program as a user's shell runs it, and capturing what it
// did, on POSIX and on Windows alike: the harness of the tests that hold
// both programs to the same behaviour on every system.

#ifndef VORLEX_TEST_PROGRAM_RUN_H_
#define VORLEX_TEST_PROGRAM_RUN_H_

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace vorlex {

struct ProgramResult {
  // The exit status; on POSIX, 128 + the signal that ended the program, as
  // a shell says it. -1 when the program could not be run or waited for.
  int exitStatus;
  std::string out, err;
};

// Changes to the test's own environment for a program: name -> value; an
// empty value removes the name.
using EnvironmentChanges = std::map<std::string, std::string>;

// What to run: the program's path and its arguments (UTF-8), the bytes for
// its standard input (a pipe, closed after them), its environment, and the
// folder to run it in (the test's own when empty).
struct ProgramCall {
  std::string program;
  std::vector<std::string> arguments;
  std::string input = {};
  EnvironmentChanges environment = {};
  std::string folder = {};
};

// A program started and not yet waited for. It runs in a process group of
// its own, as a shell starts a job, so that Interrupt() reaches it and the
// programs it starts, as Ctrl-C at a terminal would; its standard output
// and error are read as it writes them, so it never waits on a full pipe.
class StartedProgram {
 public:
  // Start `call`; a program that cannot be started fails the test, and
  // Wait() then gives exit status -1.
  explicit StartedProgram(const ProgramCall& call);
  // End the program if it still runs, so that it outlives no test, and
  // wait for it.
  ~StartedProgram();
  StartedProgram(const StartedProgram&) = delete;
  StartedProgram& operator=(const StartedProgram&) = delete;

  // Whether the program has ended; it is still left for Wait() to collect.
  bool HasEnded();
  // Whether it ended within about `seconds`, checked as it goes.
  bool EndsWithin(int seconds) {
    for (int poll = 0; poll < seconds * 100; ++poll) {
      if (HasEnded()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return HasEnded();
  }
  // What it wrote to standard error so far.
  std::string ErrorsSoFar();
  // Interrupt its process group as the keyboard does: SIGINT on POSIX, a
  // Ctrl-Break event on Windows (Ctrl-C cannot be sent to one group there).
  void Interrupt();
  // Wait for the program to end and for its output to be read whole.
  ProgramResult Wait();

  struct Process;  // each system's own

 private:
  std::unique_ptr<Process> process_;
};

// Run `call` and wait for it.
inline ProgramResult RunProgram(const ProgramCall& call) {
  return StartedProgram(call).Wait();
}

#if !defined(_WIN32)
// In a child between fork() and exec(): every signal at its default action
// and none blocked, as a shell starts a program, whatever the test runner
// inherited (a runner started in the background ignores SIGINT, and
// ignored signals survive exec()).
void TakeDefaultSignals();
#endif

}  // namespace vorlex

#endif  // VORLEX_TEST_PROGRAM_RUN_H_
