#include <signal.h>
#include <windows.h>

#include <string>

#include "platform/cleanup_signals.h"
#include "platform/pending_names.h"

namespace vorlex {

namespace {

// The number BrokenPipeSignal() stands for: POSIX's SIGPIPE, which the C
// runtime leaves unused.
constexpr int kBrokenPipe = 13;
static_assert(kBrokenPipe != SIGINT && kBrokenPipe != SIGBREAK &&
                  kBrokenPipe != SIGTERM,
              "a broken pipe ends the process otherwise");
// The status of a run cut short by a reader that went away: a failed run,
// as the commands' own status 1 says.
constexpr UINT kBrokenPipeStatus = 1;

// Every event the console sends ends the process by default (the system's
// own handler calls ExitProcess()); so does this one, after undoing. It
// runs on a thread of its own while the others go on: UndoPendingNames()
// waits for a change of names in progress, and ExitProcess() ends the
// others before anything else runs.
BOOL WINAPI UndoAndEnd(DWORD /*event*/) {
  UndoPendingNames();
  ExitProcess(STATUS_CONTROL_C_EXIT);
}

}  // namespace

void InstallSignalCleanup() { SetConsoleCtrlHandler(UndoAndEnd, TRUE); }

void EndBySignal(int signal_number) {
  // What a rewrite has half made goes first, as the handler would do.
  UndoPendingNames();
  ExitProcess(signal_number == kBrokenPipe ? kBrokenPipeStatus
                                           : STATUS_CONTROL_C_EXIT);
}

int BrokenPipeSignal() { return kBrokenPipe; }

std::string SignalName(int signal_number) {
  switch (signal_number) {
    case SIGINT:
      return "Ctrl-C";
    case SIGBREAK:
      return "Ctrl-Break";
    case SIGTERM:
      return "console closed or session ending";
  }
  return "signal " + std::to_string(signal_number);
}

}  // namespace vorlex
