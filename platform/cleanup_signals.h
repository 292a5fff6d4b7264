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
//
// On Windows the console's events do the same: Ctrl-C, Ctrl-Break, the
// console closed, logoff and shutdown undo the names and end the process
// with STATUS_CONTROL_C_EXIT, as Windows ends a program on Ctrl-C; Ctrl-C
// that the parent disabled stays disabled. The handler runs on a thread of
// the console's, and only after those installed later: an edit's
// EditSignals handles Ctrl-C and Ctrl-Break itself, and lets this one end
// the process after a close once the edit is over (see edit_session.h).
void InstallSignalCleanup();

// Undo the names rewrites have put in folders, as the handlers do, and end
// the process by `signal_number`, as that signal ends it by default, so
// that the shell sees it (a broken pipe, say, met as an error).
[[noreturn]] void EndBySignal(int signal_number);

// The signal that a broken pipe raises, for EndBySignal(). Windows has none
// (a write to a closed pipe only fails): there this is a number of the
// commands' own, which EndBySignal() takes for a run that failed, ending
// quietly with status 1; the others (SIGINT, SIGBREAK, SIGTERM) end with
// STATUS_CONTROL_C_EXIT.
int BrokenPipeSignal();

// The name of `signal_number`, as the system says it ("Terminated"; on
// Windows, the event's: "Ctrl-C", "Ctrl-Break", "console closed or session
// ending").
std::string SignalName(int signal_number);

}  // namespace vorlex

#endif  // VORLEX_PLATFORM_CLEANUP_SIGNALS_H_
