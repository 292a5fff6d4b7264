#include <windows.h>

#include <vector>

#include "platform/lock_wait.h"
#include "platform/locked_file.h"
#include "platform/system_windows.h"
#include "vorlex/base/error.h"

namespace vorlex {

// The lock is LockFileEx() on one byte far past the end of any file: runs
// of the commands take turns, as with a lock on the whole file, while other
// programs may still read and write the file, as they may on POSIX. A lock
// over the content would shut every other reader out until it ends.
//
// A folder is held open without FILE_SHARE_DELETE from the moment it is
// found: Windows then lets no one rename or remove it, or any folder above
// it, so every later step finds the same folder by its path.

namespace {

constexpr int kMaxLockAttempts = 1000;
constexpr DWORD kLockOffsetLow = 0xFFFFFFFE;
constexpr DWORD kLockOffsetHigh = 0x7FFFFFFF;

constexpr char kSeparators[] = "/\\";

std::error_code TakeLock(HANDLE file, bool wait) {
  OVERLAPPED at = {};
  at.Offset = kLockOffsetLow;
  at.OffsetHigh = kLockOffsetHigh;
  const DWORD flags =
      LOCKFILE_EXCLUSIVE_LOCK | (wait ? 0 : LOCKFILE_FAIL_IMMEDIATELY);
  if (LockFileEx(file, flags, 0, 1, 0, &at)) return {};
  const DWORD code = GetLastError();
  if (code == ERROR_LOCK_VIOLATION || code == ERROR_IO_PENDING) {
    return std::make_error_code(std::errc::resource_unavailable_try_again);
  }
  // A file system without locks is no reason to refuse the rewrite.
  if (code == ERROR_NOT_SUPPORTED || code == ERROR_INVALID_FUNCTION) return {};
  return WindowsError(code);
}

// Open the folder `path` to hold it, following links only in its first
// `follow_up_to` bytes: each folder below them is opened without following
// a link, and one that is a link (or junction) fails the open. Store in
// `*folder` a descriptor of the last one.
std::error_code OpenFolder(const std::string& path, size_t follow_up_to,
                           UniqueFd* folder) {
  const DWORD kAccess = FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE;
  auto open_one = [&](const std::wstring& wide, bool follow,
                      HANDLE* handle) -> std::error_code {
    *handle = CreateFileW(
        wide.c_str(), kAccess, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
        OPEN_EXISTING,
        FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT),
        nullptr);
    if (*handle == INVALID_HANDLE_VALUE) return LastWindowsError();
    FILE_BASIC_INFO info;
    if (!GetFileInformationByHandleEx(*handle, FileBasicInfo, &info,
                                      sizeof info)) {
      return LastWindowsError();
    }
    if (!(info.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) ||
        (!follow && (info.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))) {
      return Error::kNotRegularFile;
    }
    return {};
  };
  std::string trusted =
      follow_up_to >= path.size() ? path : path.substr(0, follow_up_to);
  if (trusted.empty()) trusted = ".";
  // The folders on the way stay open until the last is, so that none of
  // them can be swapped meanwhile.
  std::vector<HANDLE> held;
  auto close_held = [&held] {
    for (HANDLE handle : held) CloseHandle(handle);
  };
  std::wstring wide = SystemPath(trusted);
  HANDLE handle;
  std::error_code error = open_one(wide, /*follow=*/true, &handle);
  if (handle != INVALID_HANDLE_VALUE) held.push_back(handle);
  for (size_t at = trusted.size(); !error && at < path.size();) {
    size_t end = path.find_first_of(kSeparators, at);
    if (end == std::string::npos) end = path.size();
    const std::string name = path.substr(at, end - at);
    at = end + 1;
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      error = Error::kNotRegularFile;
      break;
    }
    wide += L"\\" + Wide(name);
    error = open_one(wide, /*follow=*/false, &handle);
    if (handle != INVALID_HANDLE_VALUE) held.push_back(handle);
  }
  if (error) {
    close_held();
    return error;
  }
  HANDLE last = held.back();
  held.pop_back();
  close_held();
  return DescriptorOf(last, folder);
}


// Open `name` in `folder`, not following a link, for reading; a link, a
// folder or anything but a file on a disk is refused.
std::error_code OpenRegular(int folder, const std::string& name,
                            UniqueFd* fd) {
  std::wstring path;
  if (std::error_code error = PathIn(folder, name, &path)) return error;
  HANDLE handle =
      OpenHandle(path, GENERIC_READ, OPEN_EXISTING,
                 FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS);
  if (handle == INVALID_HANDLE_VALUE) return LastWindowsError();
  if (std::error_code error = DescriptorOf(handle, fd)) return error;
  FileFacts facts;
  if (std::error_code error = FactsOf(fd->get(), &facts)) return error;
  if (!facts.regular) {
    fd->reset();
    return Error::kNotRegularFile;
  }
  return {};
}

// Whether `path` is a link (or junction) to be resolved before its folder
// is found.
bool IsLink(const std::string& path) {
  const DWORD attributes = GetFileAttributesW(SystemPath(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES &&
         (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

}  // namespace

std::vector<std::string> ListTemporaryNames(int folder) {
  std::vector<std::string> names;
  std::wstring pattern;
  if (PathIn(folder, "*", &pattern)) return names;
  WIN32_FIND_DATAW found;
  HANDLE listing = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found,
                                    FindExSearchNameMatch, nullptr, 0);
  if (listing == INVALID_HANDLE_VALUE) return names;
  do {
    const std::string name = Narrow(found.cFileName);
    if (LooksTemporary(name.c_str())) names.push_back(name);
  } while (FindNextFileW(listing, &found));
  FindClose(listing);
  return names;
}

FileFacts LockedFile::facts() const { return facts_; }

std::error_code LockedFile::Open(const std::string& path,
                                 const OpenOptions& options) {
  Close();
  std::string resolved = path;
  if (options.followUpTo == std::string::npos && IsLink(path)) {
    // The link's target, in full: its folder is the one that counts.
    HANDLE target = OpenHandle(SystemPath(path), FILE_READ_ATTRIBUTES,
                               OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
    if (target == INVALID_HANDLE_VALUE) return LastWindowsError();
    std::wstring full;
    std::error_code error = PathOfHandle(target, &full);
    CloseHandle(target);
    if (error) return error;
    resolved = Narrow(full);
  }
  std::string folder_path;
  SplitPath(resolved, kSeparators, &folder_path, &name_);
  if (name_.empty() || name_ == "." || name_ == "..") {
    return Error::kNotRegularFile;
  }
  // NAME:STREAM names a stream of NAME, which a rewrite would not keep.
  if (name_.find(':') != std::string::npos) {
    return WindowsError(ERROR_INVALID_NAME);
  }
  std::error_code error = OpenIn(folder_path, options);
  if (error) Close();
  return error;
}

std::error_code LockedFile::OpenIn(const std::string& folder_path,
                                   const OpenOptions& options) {
  UniqueFd folder;
  if (std::error_code error =
          OpenFolder(folder_path, options.followUpTo, &folder)) {
    return error;
  }
  folder_ = folder.release();
  if (std::error_code error = FactsOf(folder_, &folder_facts_)) return error;
  // Windows syncs no folder by itself; see SyncFolder().
  folder_readable_ = true;
  for (int attempt = 0; attempt < kMaxLockAttempts; ++attempt) {
    UniqueFd file;
    std::error_code error = OpenRegular(folder_, name_, &file);
    if (error == std::errc::no_such_file_or_directory) {
      if (options.mayBeMissing) return {};
      return error;
    }
    if (error) return error;
    fd_ = file.release();
    if (std::error_code failed = FactsOf(fd_, &facts_)) return failed;
    const HANDLE handle = HandleOf(fd_);
    if (std::error_code failed = WaitForLock(
            [handle](bool wait) { return TakeLock(handle, wait); },
            options.wait, options.waiting)) {
      return failed;
    }
    // Another rewrite may have put a new file under the name while this
    // one waited for the lock; that new file is the one to work on.
    FileFacts named;
    if (!FactsAt(folder_, name_, &named) && SameFile(named, facts_)) {
      if (std::error_code failed = FactsOf(fd_, &facts_)) return failed;
      RemoveLeftovers(options.listing != nullptr
                          ? options.listing->In(folder_, folder_facts_)
                          : ListTemporaryNames(folder_));
      return {};
    }
    UniqueFd(fd_).reset();
    fd_ = -1;
  }
  return Error::kNameKeepsChanging;
}

void LockedFile::RemoveLeftovers(
    const std::vector<std::string>& candidates) const {
  for (const std::string& candidate : candidates) {
    std::wstring path;
    if (candidate.size() == name_.size() + kTemporarySuffixLength &&
        candidate.compare(0, name_.size(), name_) == 0 &&
        !PathIn(folder_, candidate, &path)) {
      DeleteFileW(path.c_str());
    }
  }
}

std::error_code OpenWalkedFile(const std::string& path, size_t followUpTo,
                               UniqueFd* fd) {
  std::string folder_path, name;
  SplitPath(path, kSeparators, &folder_path, &name);
  UniqueFd folder;
  if (std::error_code error = OpenFolder(folder_path, followUpTo, &folder)) {
    return error;
  }
  return OpenRegular(folder.get(), name, fd);
}

std::error_code MakeEmptyFile(int folder, const std::string& name,
                              FileFacts* facts) {
  std::wstring path;
  if (std::error_code error = PathIn(folder, name, &path)) return error;
  HANDLE handle = OpenHandle(path, GENERIC_READ | GENERIC_WRITE, CREATE_NEW,
                             FILE_FLAG_OPEN_REPARSE_POINT);
  if (handle == INVALID_HANDLE_VALUE) return LastWindowsError();
  UniqueFd fd;
  if (std::error_code error = DescriptorOf(handle, &fd)) return error;
  return FactsOf(fd.get(), facts);
}

std::error_code RemoveFileAt(int folder, const std::string& name) {
  std::wstring path;
  if (std::error_code error = PathIn(folder, name, &path)) return error;
  return DeleteFileW(path.c_str()) ? std::error_code() : LastWindowsError();
}

}  // namespace vorlex
