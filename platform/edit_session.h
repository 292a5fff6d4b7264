// What an edit needs of the operating system: its signals, the editor's
// process, the private folder that holds the plain copy, earlier edits'
// folders, and the file edited, held by its lock from before it exists.

#ifndef VORLEX_PLATFORM_EDIT_SESSION_H_
#define VORLEX_PLATFORM_EDIT_SESSION_H_

#include <functional>
#include <memory>
#include <string>
#include <system_error>

#include "platform/locked_file.h"

namespace vorlex {

// While one lives, every signal that ends a process by default and comes
// from outside it (SIGTERM, SIGHUP, SIGPIPE, SIGUSR1, SIGALRM, the
// real-time ones, ...) is only noted, so that the edit stops, keeps or
// removes what it made, and says so, before the caller ends the process
// by the signal. Signals the shell set to be ignored stay ignored. The
// old handlers come back when it goes.
//
// On Windows the console's events are noted instead, by a handler that
// runs before those installed earlier: Ctrl-C as SIGINT, Ctrl-Break as
// SIGBREAK, the console closed, logoff and shutdown as SIGTERM. The first
// two are handled here, and the process goes on. After the last three the
// system ends the process once a handler returns, or some seconds later:
// the handler waits until the object goes (the edit has stopped, kept or
// removed what it made), for less time than the system grants, and then
// leaves the end of the process to the handler installed before it,
// InstallSignalCleanup()'s or the system's.
class EditSignals {
 public:
  EditSignals();
  ~EditSignals();
  EditSignals(const EditSignals&) = delete;
  EditSignals& operator=(const EditSignals&) = delete;

  // The signal noted last, or 0; it stays noted after the object goes.
  static int Received();

 private:
  friend bool RunEditor(const std::string& path, const EditSignals& signals);
  struct Saved;
  std::unique_ptr<Saved> saved_;
};

// Run the user's editor ($VISUAL, else $EDITOR, else vi, through /bin/sh
// so that the setting may carry arguments) on `path` and wait for it. A
// signal noted meanwhile is passed on to the editor, so that it ends too,
// except SIGINT and SIGQUIT: a terminal sends those to the editor itself,
// which may use them, and which decides; if they end the editor, the edit
// stops as if they had come only here. Return true if the editor ended
// with status 0.
//
// On Windows the editor is %VISUAL%, else %EDITOR%, else notepad; the
// command line is the setting, a space and `path` quoted, and no handle of
// this process passes to it. It shares the console, which gives it every
// event too: Ctrl-C and Ctrl-Break are its to decide, and stop the edit if
// they end it (status STATUS_CONTROL_C_EXIT); an editor still running a
// moment after a close, logoff or shutdown is ended.
bool RunEditor(const std::string& path, const EditSignals& signals);

// The folder of one edit, mode 0700, under $TMPDIR or /tmp, named
// vorlex-edit-PID-XXXXXX after this process, with the copy and a marker
// naming the file edited; removed with everything in it when the object
// goes, unless kept. On Windows it is under the folder GetTempPathW()
// names, owned by the user and with a protected access list that grants
// the user alone full access, inherited by all within, in place of the
// modes.
class PrivateFolder {
 public:
  PrivateFolder() = default;
  ~PrivateFolder();
  PrivateFolder(const PrivateFolder&) = delete;
  PrivateFolder& operator=(const PrivateFolder&) = delete;

  // Make the folder, the marker naming `file` (an absolute path), and the
  // copy of `text` named `name`, mode 0600. On success, return an empty
  // code; on error, the reason.
  [[nodiscard]] std::error_code Create(const std::string& file,
                                       const std::string& name,
                                       const std::string& text);
  // Leave the folder in place, marked for later edits to find. A marker
  // that cannot be renamed (the copy itself has the kept marker's name)
  // leaves the folder in place all the same, unmarked.
  void Keep();
  // Remove the folder after all: the edit is saved.
  void Release() { kept_ = false; }
  const std::string& copy() const { return copy_; }

 private:
  std::string path_;
  std::string marker_;
  std::string kept_marker_;
  std::string copy_;
  bool kept_ = false;
};

// Go through this user's private folders that earlier edits left: call
// `keptFound` with the copy named `name` in each one that an edit of `file`
// (an absolute path) kept, and remove each one whose process has ended and
// that holds no kept edit, left by an edit that was killed outright. Only
// the user's own folders of mode 0700 count (on Windows, folders that are
// no link or junction and whose owner is the user).
void TidyEarlierEdits(
    const std::string& file, const std::string& name,
    const std::function<void(const std::string& copy)>& keptFound);

// Read the regular file `path` whole. A link (or junction), a folder or a
// FIFO that the editor put in its place is refused, not followed or waited
// on. On success, return an empty code; on error, the reason.
std::error_code ReadWholeFile(const std::string& path, std::string* text);

// Set `*same` to whether the regular file `path` holds exactly `text`,
// read as ReadWholeFile() reads it, with nothing allocated: so that a copy
// too large to read back into memory is still found changed.
std::error_code HoldsText(const std::string& path, const std::string& text,
                          bool* same);

// The absolute path of `file`, as its folder is reached now, whatever
// links led to it; on Windows without the \\?\ prefix unless the path
// needs it. On success, store it and return an empty code; on error, the
// reason.
std::error_code AbsolutePath(const LockedFile& file, std::string* path);

}  // namespace vorlex

#endif  // VORLEX_PLATFORM_EDIT_SESSION_H_
