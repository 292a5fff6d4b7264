#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/last_error.h"
#include "platform/lock_wait.h"
#include "platform/locked_file.h"
#include "platform/stat_posix.h"
#include "vorlex/base/error.h"

namespace vorlex {

namespace {

// How often the name may turn out to name another file once it is locked
// before the open gives up: each time means another rewrite replaced it,
// so only someone replacing it on purpose, over and over, reaches this.
constexpr int kMaxLockAttempts = 1000;


bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Take the exclusive lock on `fd`, waiting for it if `wait`. On success,
// return an empty code; on error, the reason:
// errc::resource_unavailable_try_again when another holds it and `wait`
// is false. A file system that has no locks (some network file systems) is
// no reason to refuse the rewrite.
std::error_code TakeLock(int fd, bool wait) {
  for (;;) {
    if (flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB)) == 0) return {};
    if (errno == EINTR) continue;
    if (errno == ENOLCK || errno == EOPNOTSUPP || errno == ENOSYS ||
        errno == EINVAL) {
      return {};
    }
    return LastError();
  }
}

// Open the folder `path`, following links only in its first `follow_up_to`
// bytes: below them, each folder is opened without following a link, so
// that a folder swapped for a link during a walk fails the open instead of
// leading elsewhere. Set `*readable` to whether it could be opened for
// reading (else it is opened only as a place to look things up). Return
// the descriptor, or -1 with errno set.
int OpenFolder(const std::string& path, size_t follow_up_to, bool* readable) {
  const int kRead = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  const int kLookUp = O_PATH | O_DIRECTORY | O_CLOEXEC;
  auto open_one = [&](int at, const std::string& name, int extra) {
    int fd = openat(at, name.c_str(), kRead | extra);
    *readable = fd >= 0;
    // A folder one may search but not read still holds files to rewrite;
    // it just cannot be synced by itself or searched for leftovers.
    if (fd < 0 && errno == EACCES)
      fd = openat(at, name.c_str(), kLookUp | extra);
    return fd;
  };
  if (follow_up_to >= path.size()) return open_one(AT_FDCWD, path, 0);
  std::string trusted = path.substr(0, follow_up_to);
  if (trusted.empty()) trusted = path[0] == '/' ? "/" : ".";
  int folder = open_one(AT_FDCWD, trusted, 0);
  for (size_t at = follow_up_to; folder >= 0 && at < path.size();) {
    size_t end = path.find('/', at);
    if (end == std::string::npos) end = path.size();
    std::string name = path.substr(at, end - at);
    at = end + 1;
    if (name.empty() || name == ".") continue;
    int next = open_one(folder, name, O_NOFOLLOW);
    int saved = errno;
    close(folder);
    errno = saved;
    folder = next;
  }
  return folder;
}

}  // namespace

std::vector<std::string> ListTemporaryNames(int folder) {
  std::vector<std::string> names;
  int listing = openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return names;
  DIR* entries = fdopendir(listing);
  if (entries == nullptr) {
    close(listing);
    return names;
  }
  while (const dirent* entry = readdir(entries)) {
    if (LooksTemporary(entry->d_name)) names.push_back(entry->d_name);
  }
  closedir(entries);
  return names;
}

FileFacts LockedFile::facts() const { return FactsFromStatus(status_); }

std::error_code LockedFile::Open(const std::string& path,
                                 const OpenOptions& options) {
  Close();
  // The link is resolved here, once: from now on the folder and the file
  // are held by descriptor and no name is looked up from the top again.
  // A file found in a walk is no link, and one that has become a link
  // since is not followed.
  std::string resolved = path;
  struct stat link;
  if (options.followUpTo == std::string::npos &&
      lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
    char* target = realpath(path.c_str(), nullptr);
    if (target == nullptr) return LastError();
    resolved = target;
    std::free(target);
  }
  std::string folder_path;
  SplitPath(resolved, "/", &folder_path, &name_);
  // "notes/", "." and ".." name folders.
  if (name_.empty() || name_ == "." || name_ == "..") {
    return Error::kNotRegularFile;
  }
  std::error_code error = OpenIn(folder_path, options);
  if (error) Close();
  return error;
}

std::error_code LockedFile::OpenIn(const std::string& folder_path,
                                   const OpenOptions& options) {
  folder_ = OpenFolder(folder_path, options.followUpTo, &folder_readable_);
  if (folder_ < 0) {
    return errno == ELOOP || errno == ENOTDIR
               ? make_error_code(Error::kNotRegularFile)
               : LastError();
  }
  if (std::error_code error = FactsOf(folder_, &folder_facts_)) return error;
  const bool mayBeMissing = options.mayBeMissing;
  LeftoverListing* listing = options.listing;

  for (int attempt = 0; attempt < kMaxLockAttempts; ++attempt) {
    struct stat named;
    if (fstatat(folder_, name_.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT && mayBeMissing) return {};
      return LastError();
    }
    // Checked before the open too: opening a device or a FIFO may do
    // something of its own.
    if (!S_ISREG(named.st_mode)) return Error::kNotRegularFile;
    int fd = openat(folder_, name_.c_str(),
                    O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT) continue;  // replaced in between: look again
      return errno == ELOOP ? make_error_code(Error::kNotRegularFile)
                            : LastError();
    }
    fd_ = fd;
    if (fstat(fd_, &status_) != 0) return LastError();
    if (!S_ISREG(status_.st_mode)) return Error::kNotRegularFile;
    if (fcntl(fd_, F_SETFL, 0) != 0) return LastError();
    // Taken at once, as most are, the file is as fstat() saw it.
    std::error_code error = TakeLock(fd_, /*wait=*/false);
    const bool waited =
        IsGeneric(error, std::errc::resource_unavailable_try_again);
    if (waited) {
      error = WaitForLock([this](bool wait) { return TakeLock(fd_, wait); },
                          options.wait, options.waiting);
    }
    if (error) return error;
    // Another rewrite may have put a new file under the name while this
    // one waited for the lock; that new file is the one to work on.
    if (fstatat(folder_, name_.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        SameFile(named, status_)) {
      // The mode or owner may have changed while this run waited.
      if (waited && fstat(fd_, &status_) != 0) return LastError();
      RemoveLeftovers(listing != nullptr
                          ? listing->In(folder_, folder_facts_)
                          : ListTemporaryNames(folder_));
      return {};
    }
    close(fd_);
    fd_ = -1;
  }
  return Error::kNameKeepsChanging;
}

// Only the holder of the lock makes temporary files for this name, so any
// found now were left by a run that was killed. The `candidates`, all of
// the temporary pattern, are this name's if they start with it and have
// room for nothing but the suffix after it.
void LockedFile::RemoveLeftovers(
    const std::vector<std::string>& candidates) const {
  for (const std::string& candidate : candidates) {
    if (candidate.size() == name_.size() + kTemporarySuffixLength &&
        candidate.compare(0, name_.size(), name_) == 0) {
      unlinkat(folder_, candidate.c_str(), 0);
    }
  }
}

std::error_code OpenWalkedFile(const std::string& path, size_t followUpTo,
                               UniqueFd* fd) {
  std::string folder_path, name;
  SplitPath(path, "/", &folder_path, &name);
  bool readable;
  UniqueFd folder(OpenFolder(folder_path, followUpTo, &readable));
  if (!folder) {
    // A folder below the walk's start swapped for a link, or for a file.
    return errno == ELOOP || errno == ENOTDIR
               ? make_error_code(Error::kNotRegularFile)
               : LastError();
  }
  fd->reset(
      openat(folder.get(), name.c_str(), kOpenWithoutWaiting | O_NOFOLLOW));
  if (!*fd) {
    return errno == ELOOP ? make_error_code(Error::kNotRegularFile)
                          : LastError();
  }
  return RequireRegularFile(fd);
}

namespace {

constexpr mode_t kNewFileMode = 0600;

}  // namespace

std::error_code MakeEmptyFile(int folder, const std::string& name,
                              FileFacts* facts) {
  UniqueFd fd(openat(folder, name.c_str(),
                     O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                     kNewFileMode));
  if (!fd) return LastError();
  return FactsOf(fd.get(), facts);
}

std::error_code RemoveFileAt(int folder, const std::string& name) {
  return unlinkat(folder, name.c_str(), 0) == 0 ? std::error_code()
                                                 : LastError();
}

}  // namespace vorlex
