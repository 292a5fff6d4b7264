// How the commands meet signals while they rewrite a file.

#ifndef VORLEX_PLATFORM_CLEANUP_SIGNALS_H_
#define VORLEX_PLATFORM_CLEANUP_SIGNALS_H_

#include <string>

namespace vorlex {

// On SIGINT, SIGTERM, SIGHUP and SIGPIPE, undo the names a rewrite has put
// in a folder (temporary files, a file moved aside) and then end as that
// signal ends a process, so the shell sees it. SIGXFSZ is ignored: a write
// past the file-size limit then fails with EFBIG and is reported as a
// failed write, not ended by a signal half way.
void InstallSignalCleanup();

// Undo the names rewrites have put in folders, as the handlers do, and end
// the process by `signal_number`, as that signal ends it by default, so
// that the shell sees it (a broken pipe, say, met as an error).
[[noreturn]] void EndBySignal(int signal_number);

// The signal that a broken pipe raises, for EndBySignal().
int BrokenPipeSignal();

// The name of `signal_number`, as the system says it ("Terminated").
std::string SignalName(int signal_number);

}  // namespace vorlex

#endif  // VORLEX_PLATFORM_CLEANUP_SIGNALS_H_
