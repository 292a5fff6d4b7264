// How the commands meet signals while they rewrite a file.

#ifndef VORLEX_PLATFORM_CLEANUP_SIGNALS_H_
#define VORLEX_PLATFORM_CLEANUP_SIGNALS_H_

namespace vorlex {

// On SIGINT, SIGTERM, SIGHUP and SIGPIPE, undo the names a rewrite has put
// in a folder (temporary files, a file moved aside) and then end as that
// signal ends a process, so the shell sees it. SIGXFSZ is ignored: a write
// past the file-size limit then fails with EFBIG and is reported as a
// failed write, not ended by a signal half way.
void InstallSignalCleanup();

}  // namespace vorlex

#endif  // VORLEX_PLATFORM_CLEANUP_SIGNALS_H_
