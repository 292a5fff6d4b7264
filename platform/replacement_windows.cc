#include <windows.h>
#include <bcrypt.h>
#include <io.h>
#include <stdio.h>


#include "platform/last_error.h"
#include "platform/replacement.h"
#include "platform/replacement_steps.h"
#include "platform/system_windows.h"

// On Windows the new file takes the name with ReplaceFileW(), which in one
// call gives it the old file's ACL, attributes and streams and moves the
// old file to the backup name. The name NAME is never free: the old file
// holds it until the new one does. Windows refuses to rename over a file
// that is open anywhere, but lets an open file be renamed away when it was
// opened with FILE_SHARE_DELETE, as the commands open theirs; so the old
// file, still open and locked here, moves to the backup name, or to a
// temporary name that is then removed when no backup is wanted.
//
// The names after each step, as in the table of replacement.h:
//
//   after         NAME  BAK                T     K
//   Create(),
//   Finish(),
//   Sync()        old   old backup         new   -
//   KeepBackup()  old   old, a second name new   old backup
//   Commit()      new   old                -     -
//
// KeepBackup() only prepares: Commit() makes the backup, in the same call
// that puts the new file in place.

namespace vorlex {

namespace {

// A security descriptor that gives the user running this, alone, full
// access, and nothing to anyone else: a new file is for its owner's eyes
// only until ReplaceFileW() gives it the old file's ACL.
class OwnerOnly {
 public:
  OwnerOnly() {
    ProcessUser user;
    if (FindUser(&user) ||
        UserOnlyDescriptor(user.user.User.Sid, /*inherited=*/false,
                           &descriptor_)) {
      descriptor_ = nullptr;
    }
  }
  ~OwnerOnly() { LocalFree(descriptor_); }
  OwnerOnly(const OwnerOnly&) = delete;
  OwnerOnly& operator=(const OwnerOnly&) = delete;

  // Null when it could not be made.
  SECURITY_ATTRIBUTES* attributes() {
    if (descriptor_ == nullptr) return nullptr;
    attributes_.nLength = sizeof attributes_;
    attributes_.lpSecurityDescriptor = descriptor_;
    attributes_.bInheritHandle = FALSE;
    return &attributes_;
  }

 private:
  PSECURITY_DESCRIPTOR descriptor_ = nullptr;
  SECURITY_ATTRIBUTES attributes_ = {};
};

// Remove the file `path`; one already gone is no failure.
std::error_code Remove(const std::wstring& path) {
  if (DeleteFileW(path.c_str()) || GetLastError() == ERROR_FILE_NOT_FOUND) {
    return {};
  }
  return LastWindowsError();
}

}  // namespace

std::error_code RandomBytes(unsigned char* bytes, size_t count) {
  const NTSTATUS status =
      BCryptGenRandom(nullptr, bytes, static_cast<ULONG>(count),
                      BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  return status == 0 ? std::error_code() : WindowsError(ERROR_GEN_FAILURE);
}

std::error_code SyncFolder(int) {
  // NTFS writes a folder's changes through its log, and Windows offers no
  // call that syncs one folder: the renames are as durable as that log.
  return {};
}

std::error_code SyncFolderOf(const LockedFile& file, int) {
  return SyncFolder(file.folder());
}

std::error_code Replacement::Create(FILE** stream) {
  *stream = nullptr;
  if (target_.exists()) {
    // Windows would refuse the replace at the end; nothing is made.
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(HandleOf(target_.fd()), &info)) {
      return LastWindowsError();
    }
    if (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) {
      return WindowsError(ERROR_FILE_READ_ONLY);
    }
    // Nor may another program hold the file open without letting it be
    // moved (FILE_SHARE_DELETE): it is told now, before anything is made.
    std::wstring path;
    if (std::error_code error = PathIn(target_.folder(), target_.name(), &path)) {
      return error;
    }
    HANDLE probe = OpenHandle(path, DELETE, OPEN_EXISTING,
                              FILE_FLAG_OPEN_REPARSE_POINT);
    if (probe == INVALID_HANDLE_VALUE) return LastWindowsError();
    CloseHandle(probe);
  }
  OwnerOnly owner_only;
  {
    NameChange held;
    std::error_code error = MakeTemporaryName(
        target_.name(),
        [this, &owner_only](const std::string& name) -> std::error_code {
          std::wstring path;
          if (std::error_code failed = PathIn(target_.folder(), name, &path)) {
            return failed;
          }
          // Without its ACL the new file would be open to whoever the
          // folder lets in: better none.
          if (owner_only.attributes() == nullptr) {
            return WindowsError(ERROR_INVALID_SECURITY_DESCR);
          }
          HANDLE handle = CreateFileW(
              path.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE,
              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
              owner_only.attributes(), CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
              nullptr);
          if (handle == INVALID_HANDLE_VALUE) return LastWindowsError();
          UniqueFd fd;
          if (std::error_code failed = DescriptorOf(handle, &fd)) {
            return failed;
          }
          fd_ = fd.release();
          return {};
        },
        &temp_name_);
    if (error) return error;
    error = Register(temp_name_, nullptr, &pending_temp_);
    if (error) return error;
  }
  return StreamOnNewFile(stream);
}

void Replacement::StartWriteback() {}

std::error_code Replacement::Finish() {
  // The old file's ACL and attributes come with ReplaceFileW() in Commit().
  if (fd_ < 0) return std::make_error_code(std::errc::bad_file_descriptor);
  return {};
}

std::error_code Replacement::Sync() {
  if (fd_ < 0 || !FlushFileBuffers(HandleOf(fd_))) return LastWindowsError();
  return {};
}

std::error_code Replacement::KeepBackup(const std::string& backupName) {
  NameChange held;
  return KeepOldBackup(backupName);
}

std::error_code Replacement::KeepOldBackup(const std::string& backupName) {
  backup_name_ = backupName;
  std::wstring backup;
  if (std::error_code error = PathIn(target_.folder(), backupName, &backup)) {
    return error;
  }
  const DWORD attributes = GetFileAttributesW(backup.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    // No old backup: the new one is to go again.
    if (GetLastError() != ERROR_FILE_NOT_FOUND) return LastWindowsError();
    return Register(backupName, nullptr, &pending_backup_);
  }
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
    return std::make_error_code(std::errc::is_a_directory);
  }
  // A second name keeps the old backup until the new one is in place; a
  // file system without hard links (FAT) moves it aside instead.
  std::string kept;
  std::error_code error = MakeTemporaryName(
      target_.name(),
      [this, &backup](const std::string& name) -> std::error_code {
        std::wstring path;
        if (std::error_code failed = PathIn(target_.folder(), name, &path)) {
          return failed;
        }
        if (CreateHardLinkW(path.c_str(), backup.c_str(), nullptr) ||
            MoveFileExW(backup.c_str(), path.c_str(), 0)) {
          return {};
        }
        return LastWindowsError();
      },
      &kept);
  if (error) return error;
  kept_backup_ = kept;
  error = Register(kept, backupName.c_str(), &pending_backup_);
  return error ? PutBackBackup(error) : error;
}

std::error_code Replacement::PutBackBackup(std::error_code failure) {
  if (!kept_backup_.empty()) {
    std::wstring kept, backup;
    if (std::error_code error = PathIn(target_.folder(), kept_backup_, &kept)) {
      return error;
    }
    if (std::error_code error = PathIn(target_.folder(), backup_name_, &backup)) {
      return error;
    }
    if (!MoveFileExW(kept.c_str(), backup.c_str(), MOVEFILE_REPLACE_EXISTING)) {
      return LastWindowsError();
    }
    // Moving one name of a file over another of the same file may leave
    // both.
    if (std::error_code error = Remove(kept)) return error;
    kept_backup_.clear();
  }
  Forget(&pending_backup_);
  return failure;
}

std::error_code Replacement::Undo(std::error_code failure) {
  if (!temp_name_.empty()) {
    std::wstring temp;
    std::error_code error = PathIn(target_.folder(), temp_name_, &temp);
    if (!error) error = Remove(temp);
    if (!error) {
      temp_name_.clear();
      Forget(&pending_temp_);
    } else {
      failure = error;
    }
  }
  return PutBackBackup(failure);
}

std::error_code Replacement::Commit(bool) {
  std::wstring name, temp;
  if (std::error_code error = PathIn(target_.folder(), target_.name(), &name)) {
    return error;
  }
  if (std::error_code error = PathIn(target_.folder(), temp_name_, &temp)) {
    return error;
  }
  // ReplaceFileW() opens the new file itself, and shares it with no writer.
  UniqueFd(fd_).reset();
  fd_ = -1;
  NameChange held;
  if (!target_.exists()) {
    if (!MoveFileExW(temp.c_str(), name.c_str(), MOVEFILE_WRITE_THROUGH)) {
      return Undo(LastWindowsError());
    }
    committed_ = true;
    Forget(&pending_temp_);
    Forget(&pending_backup_);
    return {};
  }
  // Where no backup is wanted, the old file goes to a temporary name and
  // is removed from there.
  std::string old_name = backup_name_;
  PendingName pending_old = -1;
  if (old_name.empty()) {
    std::error_code error = MakeTemporaryName(
        target_.name(),
        [this](const std::string& candidate) -> std::error_code {
          std::wstring path;
          if (std::error_code failed = PathIn(target_.folder(), candidate, &path)) {
            return failed;
          }
          return GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES
                     ? std::error_code()
                     : std::make_error_code(std::errc::file_exists);
        },
        &old_name);
    if (!error) error = Register(old_name, nullptr, &pending_old);
    if (error) return Undo(error);
  }
  std::wstring old_path;
  if (std::error_code error = PathIn(target_.folder(), old_name, &old_path)) {
    Forget(&pending_old);
    return Undo(error);
  }
  if (!ReplaceFileW(name.c_str(), temp.c_str(), old_path.c_str(), 0, nullptr,
                    nullptr)) {
    const DWORD code = GetLastError();
    Forget(&pending_old);
    if (code != ERROR_UNABLE_TO_MOVE_REPLACEMENT_2) {
      return Undo(WindowsError(code));
    }
    // The old file has moved to `old_path` and the new one stayed: the old
    // one goes back. Where it cannot, the name must not stay empty, with
    // the old content under a name that the next run takes for a leftover:
    // the new file, whole and synced, takes the name as it was to.
    if (MoveFileExW(old_path.c_str(), name.c_str(), 0)) {
      return Undo(WindowsError(code));
    }
    if (!MoveFileExW(temp.c_str(), name.c_str(), MOVEFILE_WRITE_THROUGH)) {
      return LastWindowsError();
    }
  }
  committed_ = true;
  temp_name_.clear();
  Forget(&pending_temp_);
  Forget(&pending_backup_);
  Forget(&pending_old);
  std::error_code error;
  // The old file, still open here, goes once its last handle closes.
  if (backup_name_.empty()) error = Remove(old_path);
  if (!kept_backup_.empty()) {
    std::wstring kept;
    std::error_code removed = PathIn(target_.folder(), kept_backup_, &kept);
    if (!removed) removed = Remove(kept);
    if (!error) error = removed;
  }
  return error;
}

}  // namespace vorlex
