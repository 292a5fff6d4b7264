#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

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

void EndBySignal(int signal_number) {
  // What a rewrite has half made goes first, as the handlers would do.
  UndoPendingNames();
  signal(signal_number, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal_number);
  pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  raise(signal_number);
  // Should the signal still not end it, the process ends all the same.
  _exit(128 + signal_number);
}

int BrokenPipeSignal() { return SIGPIPE; }

std::string SignalName(int signal_number) { return strsignal(signal_number); }

}  // namespace vorlex
