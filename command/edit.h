// Editing the plain text of a file, plain or encoded, with no plain copy
// beside it.

#ifndef VORLEX_COMMAND_EDIT_H_
#define VORLEX_COMMAND_EDIT_H_

#include <functional>
#include <string>
#include <system_error>

#include "vorlex/cipher/keystream.h"

namespace vorlex {

// What became of an edit, beyond its error code.
struct EditOutcome {
  // The text is unchanged and the editor returned within about a second:
  // it may go on in the background, to save into a copy already removed.
  bool returnedAtOnce = false;
  // Where the edited copy is kept when its text could not be saved; else
  // empty.
  std::string keptCopy;
  // The signal that stopped the edit, or 0. The caller says what it must
  // and then ends by it, as the shell expects.
  int signal = 0;
};

// What an edit tells its caller as it goes.
struct EditHooks {
  // Called with the path of each copy that an earlier edit of the same
  // file could not save and kept.
  std::function<void(const std::string& copy)> keptFound;
  // When not empty, called once the wait for another run's lock on the file
  // has lasted about a second; the wait goes on.
  std::function<void()> waiting;
};

// Let the user edit the plain text of `path` in their editor: $VISUAL, else
// $EDITOR, else vi, run through /bin/sh so the setting may carry arguments.
// The text goes into a file named like `path`, mode 0600, in a private
// folder (mode 0700) under $TMPDIR or /tmp, never beside `path`. A changed
// text is written back in the file's form through the safe rewrite. The
// file stays locked throughout, so other edits and rewrites of it wait. A
// file that does not exist is first made, empty and mode 0600, to hold the
// lock, and removed again unless a text is saved into it. An empty file is
// edited as a new one: its text is saved encoded.
//
// The private folder is named vorlex-edit-PID-XXXXXX, after this process.
// Beside the copy it holds .vorlex-editing, one line with the absolute path
// of the file edited. The folder is removed at the end, unless the editor
// changed the copy (or it cannot be read back) and its text could not be
// saved: then the marker is renamed .vorlex-kept and the folder stays as
// it is, for the user to recover the edit. Before the editor runs,
// `hooks.keptFound` is called with each copy that earlier edits of the file
// kept, and this user's private folders whose process has ended and that
// hold no kept edit (those of edits killed outright) are removed.
//
// Every signal that ends a process by default and comes from outside it
// (SIGTERM, SIGHUP, SIGPIPE, SIGUSR1, SIGALRM, ...) stops the edit: the
// editor is sent the same signal, a copy it changed is kept as above, and
// nothing is written. SIGINT and SIGQUIT while the editor runs are the
// editor's to handle (editors use Ctrl-C themselves); they stop the edit
// if they end the editor, or arrive outside it. A signal that comes while
// the text is being saved stops the edit once it is saved. While the edit
// waits for the file's lock, any of them simply ends the process.
//
// On success, the text saved or unchanged, return an empty code. On error,
// return the reason: errc::operation_canceled when the editor failed (it
// could not be run, or ended with a status other than 0; nothing is kept),
// errc::interrupted when a signal stopped the edit of a changed copy,
// errc::not_enough_memory when memory ran out, otherwise why the file
// could not be read or written. `outcome->keptCopy` then names the copy if
// it was kept. A signal is no error by itself: `outcome->signal` names it,
// whatever the code.
[[nodiscard]] std::error_code EditFile(const std::string& path,
                                       const KeystreamSeed& seed,
                                       const EditHooks& hooks,
                                       EditOutcome* outcome);

}  // namespace vorlex

#endif  // VORLEX_COMMAND_EDIT_H_
