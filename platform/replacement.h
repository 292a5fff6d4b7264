// Replacement: the new content of a file, written beside it and put in its
// place in one step.

#ifndef VORLEX_PLATFORM_REPLACEMENT_H_
#define VORLEX_PLATFORM_REPLACEMENT_H_

#include <cstdio>
#include <memory>
#include <string>
#include <system_error>

#include "platform/locked_file.h"
#include "platform/pending_names.h"

namespace vorlex {

// The name always holds a whole file: the old one until Commit() renames
// the complete, synced new one over it. The steps, in order: Create(),
// write and close the stream, Finish(), Sync(), KeepBackup() if a backup is
// wanted, Commit(). Between Finish() and Sync() the system writes the
// content out on its own; a caller with many files finishes them all
// before it syncs the first, so their writes overlap. A failure at any
// step, or an object that goes away before Commit(), leaves the file and
// its old backup as they were and removes what was half made, unless
// putting them back fails too (below). While a step runs, a signal handler
// that calls UndoPendingNames() restores the same.
//
// The names in the target's folder after each step, NAME being the target,
// BAK the backup, T the new file's temporary name and K the one that keeps
// the old backup (two more temporary names live only within a step):
//
//   after         NAME  BAK                T     K           put back by
//   Create(),
//   Finish(),
//   Sync()        old   old backup         new   -           removing T
//   KeepBackup()  old   old, a second name new   old backup  removing T,
//                                                            K renamed to BAK
//   Commit()      new   old                -     -           (done)
//
// Where there is no old backup there is no K, and putting back removes BAK.
// Where the file system has no hard links, KeepBackup() moves NAME to BAK,
// replacing the old backup, and putting back moves it back.
//
// KeepBackup() and Commit() put back at once when they fail, and where
// that fails as well (a second fault), return the reason of that failure,
// with the names at worst as in the KeepBackup() row; the other steps leave
// putting back to the destructor. Commit() also fails if it cannot remove
// K once the new file has taken the name: the names are then as in its row
// but for K. A killed process leaves the names as in the row of the step
// it was in. Either way, beyond the last row only temporary names are left,
// all NAME.vorlex-XXXXXX, which the next LockedFile::Open() of the name
// removes: the file is whole under its name (without hard links, under
// BAK after KeepBackup()), the backup old or new.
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
  // one step, while another name keeps the old backup until Commit().
  // Where the file system has no hard links, the target is moved to
  // `backupName` instead, and moved back if Commit() fails or is never
  // called. On success, return an empty code; on error (`backupName` is a
  // folder, say), the reason, with the target and any old backup as they
  // were, or, where putting them back failed too, the reason of that.
  [[nodiscard]] std::error_code KeepBackup(const std::string& backupName);

  // Rename the new file over the target's name, remove the name that kept
  // the old backup and, with `syncFolder`, sync the folder, so that the new
  // name survives a power loss (a caller with many files in one folder
  // syncs it once, after the last). A new file takes the name only if it is
  // still free (errc::file_exists otherwise). On success, return an empty
  // code. On error, return the reason: the target and its old backup are
  // as they were, with the new file removed, unless putting them back
  // failed too (the reason is then that failure's), or the name holds the
  // new content and only the removal of the old backup's name or the
  // folder's sync failed.
  [[nodiscard]] std::error_code Commit(bool syncFolder = true);

 private:
  // Store in `*stream` a stream that writes to the new file, buffered in
  // this object. On success, return an empty code; on error, the reason.
  [[nodiscard]] std::error_code StreamOnNewFile(FILE** stream);
  // Register `name` in the target's folder as AddPendingName() does, into
  // `*pending`. On success, return an empty code; when there is no room
  // for it, errc::no_buffer_space.
  [[nodiscard]] std::error_code Register(const std::string& name,
                                         const char* restoreAs,
                                         PendingName* pending) const;

  // Give `backupName` to `link`, a temporary second name of the target,
  // with KeepOldBackup() first, and remove `link`. On success, return an
  // empty code; on error, put back as PutBackBackup() does and return the
  // reason.
  [[nodiscard]] std::error_code BackUpAs(const std::string& link,
                                         const std::string& backupName);

  // Until Commit(), a failure or a signal must leave the old backup as it
  // was: a second name keeps it (or, where it cannot be linked, the old
  // backup itself is moved to a temporary name), and puts it back under
  // `backupName` if the replacement does not complete. Where there is no
  // old backup, the new one is to be removed instead. On success, return
  // an empty code; on error, the reason, with the old backup under its
  // name where putting it back did not fail too.
  [[nodiscard]] std::error_code KeepOldBackup(const std::string& backupName);

  // Put back what KeepBackup() changed: the target moved back, the old
  // backup under its name, or the new backup removed where there was
  // none. Return `failure`, or, where something could not be put back,
  // the reason of that, with it left (and registered) as it is.
  [[nodiscard]] std::error_code PutBackBackup(std::error_code failure);

  // Remove the new file and put back as PutBackBackup() does. Return
  // `failure`, or, where something could not be removed or put back, the
  // reason of that.
  [[nodiscard]] std::error_code Undo(std::error_code failure);

  const LockedFile& target_;
  std::string temp_name_;
  int fd_ = -1;
  PendingName pending_temp_ = -1;
  // Set while the target lies under the backup name (no hard links).
  std::string moved_to_;
  PendingName pending_move_ = -1;
  // Set while KeepBackup() makes the backup: its name, and the name that
  // keeps the old backup and puts it back if Commit() does not happen;
  // `backup_made_` once the new backup has the name.
  std::string backup_name_;
  std::string kept_backup_;
  bool backup_made_ = false;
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

#endif  // VORLEX_PLATFORM_REPLACEMENT_H_
