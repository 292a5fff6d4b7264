// Replacement: the new content of a file, written beside it and put in its
// place in one step.

#ifndef VORLEX_REWRITE_REPLACEMENT_H_
#define VORLEX_REWRITE_REPLACEMENT_H_

#include <cstdio>
#include <memory>
#include <string>
#include <system_error>

#include "rewrite/locked_file.h"
#include "rewrite/pending_names.h"

namespace vorlex {

// The name always holds a whole file: the old one until Commit() renames
// the complete, synced new one over it. The steps, in order: Create(),
// write and close the stream, Finish(), Sync(), KeepBackup() if a backup is
// wanted, Commit(). Between Finish() and Sync() the system writes the
// content out on its own; a caller with many files finishes them all
// before it syncs the first, so their writes overlap. A failure at any step, or
// an object that goes away before Commit(), leaves the file and its old backup
// as they were and removes what was half made. While a step runs, a signal
// handler that calls UndoPendingNames() restores the same.
//
// A killed process cannot clean up; it leaves the file whole under its
// name, and perhaps a temporary file NAME.vorlex-XXXXXX that the next
// LockedFile::Open() of the name removes.
class Replacement {
 public:
  // The new content of `target`, which must stay open, and locked, for
  // this object's life. A `target` that does not exist gets a new file.
  explicit Replacement(const LockedFile& target);
  ~Replacement();

  Replacement(const Replacement&) = delete;
  Replacement& operator=(const Replacement&) = delete;

  // Create the new file under a temporary name in the target's folder,
  // exclusively, readable and writable by its owner only, with the
  // target's owner and group where the system allows. On success, store in
  // `*stream` a stream open for writing on it, whose buffer belongs to this
  // object: the caller writes, then closes the stream, checking the close,
  // before Finish(). On error, return the reason.
  [[nodiscard]] std::error_code Create(FILE** stream);

  // Ask the system to start writing what has reached the file so far to the
  // disk, so that Finish() has less left to wait for. Only a hint: any
  // error shows in Finish().
  void StartWriteback();

  // Give the new file the target's ACL and other extended attributes and
  // then, as the last step, its permission bits, set-id bits included (0600
  // for a new file), and start writing it to the disk. Until that last step
  // the file is readable by its owner only. On success, return an empty
  // code; on error, the reason.
  [[nodiscard]] std::error_code Finish();

  // Wait until the new file is on the disk. On success, return an empty
  // code; on error (a write the system could not complete), the reason.
  [[nodiscard]] std::error_code Sync();

  // Make `backupName`, in the target's folder, hold the target's content:
  // a second name for the target's file, which replaces an old backup in
  // one step. Where the file system has no hard links, the target is moved
  // to `backupName` instead, and moved back if Commit() fails or is never
  // called. On success, return an empty code; on error (`backupName` is a
  // folder, say), the reason, with the target and any old backup as they
  // were.
  [[nodiscard]] std::error_code KeepBackup(const std::string& backupName);

  // Rename the new file over the target's name and, with `syncFolder`,
  // sync the folder, so that the new name survives a power loss (a caller
  // with many files in one folder syncs it once, after the last). A new
  // file takes the name only if it is still free (errc::file_exists
  // otherwise). On success, return an empty code; on error, the reason:
  // the target is as it was unless only the folder's sync failed.
  [[nodiscard]] std::error_code Commit(bool syncFolder = true);

 private:
  void KeepOldBackup(const std::string& backupName);

  const LockedFile& target_;
  std::string temp_name_;
  int fd_ = -1;
  PendingName pending_temp_ = -1;
  // Set while the target lies under the backup name (no hard links).
  std::string moved_to_;
  PendingName pending_move_ = -1;
  // Set once KeepBackup() has made the new backup: its name, and a second
  // name of the old backup that puts it back if Commit() does not happen.
  std::string backup_name_;
  std::string kept_backup_;
  PendingName pending_backup_ = -1;
  bool committed_ = false;
  std::unique_ptr<char[]> stream_buffer_;
};

// Sync `folder`, a folder opened for reading, so that renames in it
// survive a power loss. On success, or where the file system cannot sync
// folders, return an empty code; on error, the reason.
std::error_code SyncFolder(int folder);

// Sync the folder of `file`, in which `fileInIt` is an open file: by
// itself where it could be opened for reading, else with the whole file
// system. On success, return an empty code; on error, the reason.
std::error_code SyncFolderOf(const LockedFile& file, int fileInIt);

}  // namespace vorlex

#endif  // VORLEX_REWRITE_REPLACEMENT_H_
