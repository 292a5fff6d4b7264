#include <errno.h>
#include <signal.h>

#include "platform/cleanup_signals.h"
#include "platform/pending_names.h"

namespace vorlex {

namespace {

constexpr int kCleanedUpSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

// Only async-signal-safe calls. The handler was reset to the default on
// entry, so the raised signal ends the process once the handler returns.
void UndoAndEnd(int signal_number) {
  int saved_errno = errno;
  UndoPendingNames();
  raise(signal_number);
  errno = saved_errno;
}

}  // namespace

void InstallSignalCleanup() {
  struct sigaction action = {};
  action.sa_handler = UndoAndEnd;
  action.sa_flags = SA_RESETHAND;
  sigfillset(&action.sa_mask);
  for (int signal_number : kCleanedUpSignals) {
    struct sigaction previous;
    // A signal the shell told this process to ignore (nohup) stays ignored.
    if (sigaction(signal_number, nullptr, &previous) == 0 &&
        previous.sa_handler == SIG_IGN) {
      continue;
    }
    sigaction(signal_number, &action, nullptr);
  }
  signal(SIGXFSZ, SIG_IGN);
}

}  // namespace vorlex
