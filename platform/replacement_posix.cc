#include <endian.h>
#include <fcntl.h>
#include <linux/posix_acl.h>
#include <linux/posix_acl_xattr.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <vector>

#include "platform/last_error.h"
#include "platform/replacement.h"
#include "platform/replacement_steps.h"

namespace vorlex {

namespace {

constexpr mode_t kPermissionBits = 07777;
// The size from which a file's writing is started on its own, before the
// sync that waits for it.
constexpr int64_t kWritebackMinimum = 1 << 20;
// A new file is for its owner's eyes only until told otherwise.
constexpr mode_t kPrivateMode = 0600;
// Without it, the group bits of the mode would become the ACL's mask.
constexpr char kAccessAclAttribute[] = "system.posix_acl_access";
// Shut everyone but the owner out of `acl`, an access ACL of `length`
// bytes as the system keeps it in kAccessAclAttribute: the entry that
// bounds the group class (the mask, or the owning group's entry where there
// is no mask) and the others' entry give nothing. Setting the file's mode
// afterwards gives both back from its bits, and with them the access the
// named entries had. Return false if `acl` is not of that form.
bool ShutOthersOut(char* acl, size_t length) {
  const size_t header = sizeof(posix_acl_xattr_header);
  const size_t entry = sizeof(posix_acl_xattr_entry);
  posix_acl_xattr_header version;
  if (length < header || (length - header) % entry != 0) return false;
  std::memcpy(&version, acl, header);
  if (le32toh(version.a_version) != POSIX_ACL_XATTR_VERSION) return false;
  auto tag_at = [acl](size_t at) {
    posix_acl_xattr_entry read;
    std::memcpy(&read, acl + at, sizeof read);
    return le16toh(read.e_tag);
  };
  bool has_mask = false;
  for (size_t at = header; at < length; at += entry) {
    has_mask |= tag_at(at) == ACL_MASK;
  }
  const int group_class = has_mask ? ACL_MASK : ACL_GROUP_OBJ;
  for (size_t at = header; at < length; at += entry) {
    const int tag = tag_at(at);
    if (tag != group_class && tag != ACL_OTHER) continue;
    posix_acl_xattr_entry shut;
    std::memcpy(&shut, acl + at, sizeof shut);
    shut.e_perm = 0;
    std::memcpy(acl + at, &shut, sizeof shut);
  }
  return true;
}

// Copy every extended attribute of `from` that `to` can take, the ACL with
// everyone but the owner shut out until the mode is set. A file system
// without them, or an attribute the user may not set (another namespace's),
// is passed over; but the ACL must come along.
std::error_code CopyAttributes(int from, int to) {
  std::vector<char> names;
  ssize_t size;
  while ((size = flistxattr(from, nullptr, 0)) > 0) {
    names.resize(static_cast<size_t>(size));
    size = flistxattr(from, names.data(), names.size());
    if (size >= 0 || errno != ERANGE) break;
  }
  if (size < 0) {
    return errno == ENOTSUP ? std::error_code() : LastError();
  }
  names.resize(static_cast<size_t>(size));
  std::vector<char> value;
  bool has_acl = false;
  for (size_t at = 0; at < names.size(); at += std::strlen(&names[at]) + 1) {
    const char* name = &names[at];
    ssize_t length;
    while ((length = fgetxattr(from, name, nullptr, 0)) >= 0) {
      value.resize(static_cast<size_t>(length));
      length = fgetxattr(from, name, value.data(), value.size());
      if (length >= 0 || errno != ERANGE) break;
    }
    if (length < 0) {
      if (errno == ENODATA) continue;  // removed meanwhile
      return LastError();
    }
    bool is_acl = std::strcmp(name, kAccessAclAttribute) == 0;
    has_acl |= is_acl;
    if (is_acl && !ShutOthersOut(value.data(), static_cast<size_t>(length))) {
      return std::make_error_code(std::errc::not_supported);
    }
    if (fsetxattr(to, name, value.data(), static_cast<size_t>(length), 0) ==
        0) {
      continue;
    }
    if (errno == ENOTSUP || (errno == EPERM && !is_acl)) continue;
    return LastError();
  }
  // A folder with a default ACL hands one to every file made in it; the
  // new file must have none where the old one had none.
  if (!has_acl && fremovexattr(to, kAccessAclAttribute) != 0 &&
      errno != ENODATA && errno != ENOTSUP) {
    return LastError();
  }
  return {};
}

// Whether a new file in the folder of `target` gets the target's owner and
// group by itself: made by its owner, with the group a new file takes
// there (the folder's, where its set-group-ID bit is set; else the
// process's).
bool OwnedAsMade(const LockedFile& target) {
  static const uid_t user = geteuid();
  static const gid_t group = getegid();
  const struct stat& file = target.status();
  const FileFacts& folder = target.folderFacts();
  const gid_t new_group = folder.setGroupId ? folder.group : group;
  return file.st_uid == user && file.st_gid == new_group;
}

// The result of a call that returns 0 or sets errno.
std::error_code ResultOf(int returned) {
  return returned == 0 ? std::error_code() : LastError();
}

}  // namespace

std::error_code RandomBytes(unsigned char* bytes, size_t count) {
  const ssize_t got = getrandom(bytes, count, 0);
  if (got < 0) return LastError();
  return static_cast<size_t>(got) == count
             ? std::error_code()
             : std::make_error_code(std::errc::resource_unavailable_try_again);
}

std::error_code SyncFolder(int folder) {
  // A file system that cannot sync folders says EINVAL.
  if (fsync(folder) != 0 && errno != EINVAL) return LastError();
  return {};
}

std::error_code SyncFolderOf(const LockedFile& file, int fileInIt) {
  if (file.folderReadable()) return SyncFolder(file.folder());
  // A folder that may be searched but not read cannot be opened to be
  // synced; syncing the whole file system it is on syncs it too.
  if (syncfs(fileInIt) != 0) return LastError();
  return {};
}

std::error_code Replacement::Create(FILE** stream) {
  *stream = nullptr;
  const int folder = target_.folder();
  {
    NameChange held;
    std::error_code error = MakeTemporaryName(
        target_.name(),
        [this, folder](const std::string& name) {
          fd_ = openat(folder, name.c_str(),
                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                       kPrivateMode);
          return ResultOf(fd_ < 0 ? -1 : 0);
        },
        &temp_name_);
    if (error) return error;
    // A new file that cannot be registered goes with this object, as on
    // any failure.
    error = Register(temp_name_, nullptr, &pending_temp_);
    if (error) return error;
  }
  if (target_.exists() && !OwnedAsMade(target_)) {
    // Owner and group now, while nothing is written: a user who is not
    // root may only give a group of their own, and no other owner.
    const struct stat& like = target_.status();
    if (fchown(fd_, like.st_uid, like.st_gid) != 0 &&
        fchown(fd_, static_cast<uid_t>(-1), like.st_gid) != 0) {
      // Neither: the new file belongs to whoever runs this, as any file
      // they write does.
    }
  }
  return StreamOnNewFile(stream);
}

void Replacement::StartWriteback() {
  if (fd_ >= 0) sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
}

std::error_code Replacement::Finish() {
  if (fd_ < 0) return std::make_error_code(std::errc::bad_file_descriptor);
  mode_t mode = kPrivateMode;
  if (target_.exists()) {
    if (std::error_code error = CopyAttributes(target_.fd(), fd_)) {
      return error;
    }
    mode = target_.status().st_mode & kPermissionBits;
    // Where the old group could not be given (a user who is not in it),
    // the group bits would open the file to another group.
    struct stat made;
    if (fstat(fd_, &made) != 0) return LastError();
    if (made.st_gid != target_.status().st_gid) {
      mode &= ~static_cast<mode_t>(S_IRWXG | S_ISGID);
    }
  }
  // The mode comes after the last write, which would clear set-id bits,
  // and last of all, with the owner and group final: it alone opens the
  // file, and the ACL's entries, to anyone but the owner.
  if (fchmod(fd_, mode) != 0) {
    // Some file systems (FAT) keep one mode for every file; that is no
    // reason to refuse, as long as it shows no more than the old one did.
    std::error_code error = LastError();
    struct stat made;
    if (fstat(fd_, &made) != 0 || (made.st_mode & 0777 & ~mode) != 0) {
      return error;
    }
  }
  // A small file is written with the others of its group by one sync of
  // the file system; asking for it alone would only cost a call.
  if (target_.facts().size >= kWritebackMinimum) StartWriteback();
  return {};
}

std::error_code Replacement::Sync() {
  if (fd_ < 0 || fsync(fd_) != 0) return LastError();
  return {};
}

std::error_code Replacement::KeepBackup(const std::string& backupName) {
  const int folder = target_.folder();
  // A second name for the file that was read, made under a temporary name
  // and then renamed over the old backup: the old backup goes only once
  // the new one is there.
  const std::string self = "/proc/self/fd/" + std::to_string(target_.fd());
  std::string link_name;
  std::error_code error;
  {
    NameChange held;
    error = MakeTemporaryName(
        target_.name(),
        [&self, folder](const std::string& name) {
          return ResultOf(linkat(AT_FDCWD, self.c_str(), folder, name.c_str(),
                                 AT_SYMLINK_FOLLOW));
        },
        &link_name);
    if (!error) return BackUpAs(link_name, backupName);
  }
  switch (error.value()) {
    case EPERM:
    case EOPNOTSUPP:
    case EMLINK:
    case EXDEV:
    case ENOENT:  // no /proc
      break;
    default:
      return error;
  }
  // No second name to be had: move the file itself aside.
  NameChange held;
  if (renameat(folder, target_.name().c_str(), folder, backupName.c_str()) !=
      0) {
    return LastError();
  }
  moved_to_ = backupName;
  error = Register(backupName, target_.name().c_str(), &pending_move_);
  return error ? PutBackBackup(error) : error;
}

std::error_code Replacement::BackUpAs(const std::string& link,
                                      const std::string& backupName) {
  const int folder = target_.folder();
  PendingName pending_link = -1;
  std::error_code error = Register(link, nullptr, &pending_link);
  if (!error) error = KeepOldBackup(backupName);
  if (!error) {
    if (renameat(folder, link.c_str(), folder, backupName.c_str()) == 0) {
      backup_made_ = true;
    } else {
      error = LastError();
    }
  }
  // Renaming one name of a file over another of the same file (a killed
  // run's backup, or NAME.bak made a link to NAME) does nothing and
  // succeeds, so the link may still be there; left, it would be one more
  // name of the old content.
  if (unlinkat(folder, link.c_str(), 0) != 0 && errno != ENOENT && !error) {
    error = LastError();
  }
  Forget(&pending_link);
  return error ? PutBackBackup(error) : error;
}

std::error_code Replacement::KeepOldBackup(const std::string& backupName) {
  const int folder = target_.folder();
  backup_name_ = backupName;
  std::string kept;
  std::error_code error = MakeTemporaryName(
      target_.name(),
      [&backupName, folder](const std::string& name) {
        return ResultOf(
            linkat(folder, backupName.c_str(), folder, name.c_str(), 0));
      },
      &kept);
  if (error.value() == ENOENT) {
    // No old backup: the new one is to go again.
    return Register(backupName, nullptr, &pending_backup_);
  }
  if (error) {
    // A backup that is not the user's to link (protected hard links) or
    // on a file system without links is moved aside instead; the moment
    // without a backup name is short, and the backup comes back on any
    // failure.
    struct stat old_backup;
    if (fstatat(folder, backupName.c_str(), &old_backup, AT_SYMLINK_NOFOLLOW) !=
        0) {
      return LastError();
    }
    if (S_ISDIR(old_backup.st_mode)) {
      return std::make_error_code(std::errc::is_a_directory);
    }
    error = MakeTemporaryName(
        target_.name(),
        [&backupName, folder](const std::string& name) {
          return ResultOf(renameat2(folder, backupName.c_str(), folder,
                                    name.c_str(), RENAME_NOREPLACE));
        },
        &kept);
    if (error) return error;
  }
  kept_backup_ = kept;
  error = Register(kept, backupName.c_str(), &pending_backup_);
  return error ? PutBackBackup(error) : error;
}

std::error_code Replacement::PutBackBackup(std::error_code failure) {
  const int folder = target_.folder();
  if (!moved_to_.empty()) {
    if (renameat(folder, moved_to_.c_str(), folder, target_.name().c_str()) !=
        0) {
      return LastError();
    }
    moved_to_.clear();
    Forget(&pending_move_);
  }
  if (!kept_backup_.empty()) {
    // Renamed back over the new backup. Where that is not made yet, the
    // kept name may be a second name of the old backup, which the rename
    // leaves: it goes then.
    if (renameat(folder, kept_backup_.c_str(), folder, backup_name_.c_str()) !=
            0 ||
        (unlinkat(folder, kept_backup_.c_str(), 0) != 0 && errno != ENOENT)) {
      return LastError();
    }
    kept_backup_.clear();
  } else if (backup_made_ && unlinkat(folder, backup_name_.c_str(), 0) != 0) {
    return LastError();
  }
  backup_made_ = false;
  Forget(&pending_backup_);
  return failure;
}

std::error_code Replacement::Undo(std::error_code failure) {
  if (!temp_name_.empty()) {
    if (unlinkat(target_.folder(), temp_name_.c_str(), 0) == 0) {
      temp_name_.clear();
      Forget(&pending_temp_);
    } else {
      failure = LastError();
    }
  }
  return PutBackBackup(failure);
}

std::error_code Replacement::Commit(bool syncFolder) {
  const int folder = target_.folder();
  const char* name = target_.name().c_str();
  std::error_code error;
  {
    NameChange held;
    int renamed;
    if (target_.exists()) {
      renamed = renameat(folder, temp_name_.c_str(), folder, name);
    } else {
      renamed =
          renameat2(folder, temp_name_.c_str(), folder, name, RENAME_NOREPLACE);
      // Where the file system cannot promise it, the name was free a
      // moment ago.
      if (renamed != 0 && errno == EINVAL) {
        renamed = renameat(folder, temp_name_.c_str(), folder, name);
      }
    }
    // Put back here, not when this object goes, so that a failure to put
    // back is told too.
    if (renamed != 0) return Undo(LastError());
    committed_ = true;
    Forget(&pending_temp_);
    Forget(&pending_move_);
    Forget(&pending_backup_);
    // The old backup's last name goes (its blocks are freed here), before
    // any signal can end the process and leave it. Left, it would be a
    // copy of the old content the user takes for gone: that fails the
    // commit, although the name holds the new content.
    // A run that takes the lock as soon as the new file has the name may
    // find K first, among the leftovers it removes: gone is gone.
    if (!kept_backup_.empty() &&
        unlinkat(folder, kept_backup_.c_str(), 0) != 0 && errno != ENOENT) {
      error = LastError();
    }
  }
  if (syncFolder) {
    std::error_code synced = SyncFolderOf(target_, fd_);
    if (!error) error = synced;
  }
  close(fd_);
  fd_ = -1;
  return error;
}

}  // namespace vorlex
