#include "command/inputs.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <vector>

#include "platform/last_error.h"
#include "platform/locked_file.h"
#include "vorlex/convert/convert.h"
#include "vorlex/text/error.h"

namespace vorlex {

namespace {

// The names version-control systems give their own data: a folder, or a
// file that stands for one (the .git of a worktree or a submodule). A walk
// passes over them: what is in them is the system's, not the user's text,
// and converting it would break the working copy.
constexpr const char* kVersionControlNames[] = {".git", ".hg",    ".svn",
                                                ".bzr", "_darcs", "CVS"};

bool IsVersionControl(const char* name) {
  return std::any_of(
      std::begin(kVersionControlNames), std::end(kVersionControlNames),
      [&](const char* kept) { return std::strcmp(name, kept) == 0; });
}

// True for the names a rewrite leaves or keeps beside a file: backups and
// temporary files.
bool IsBesideAFile(const char* name) {
  const size_t length = std::strlen(name);
  const size_t suffix = sizeof kBackupSuffix - 1;
  return LooksTemporary(name) ||
         (length >= suffix &&
          std::strcmp(name + length - suffix, kBackupSuffix) == 0);
}

// The name of `entry` in the folder named `folder`.
std::string Below(const std::string& folder, const char* entry) {
  return folder.back() == '/' ? folder + entry : folder + '/' + entry;
}

// Whether the files in `folder` can be reached: a folder that may be read
// but not searched lists names whose files cannot be opened or examined
// (errc::permission_denied). Looking up "." needs the same right.
std::error_code CheckSearchable(int folder) {
  struct stat status;
  return fstatat(folder, ".", &status, 0) == 0 ? std::error_code()
                                               : LastError();
}

// Call `file` for each regular file below the open folder `folder`, named
// `path`, and `failed` for each entry below it that cannot be opened or
// examined; the rest of the walk goes on. Close `folder` when done. Each
// subfolder is opened through its parent's descriptor, never by a path from
// the top, and no link is followed: a subfolder swapped for a link during
// the walk fails to open instead of leading elsewhere.
void Walk(
    int folder, const std::string& path, size_t walked_from,
    const std::function<void(const std::string&, size_t)>& file,
    const std::function<void(const std::string&, std::error_code)>& failed) {
  DIR* listing = fdopendir(folder);
  if (listing == nullptr) {
    failed(path, LastError());
    close(folder);
    return;
  }
  std::vector<std::string> subfolders;
  const dirent* entry;
  // errno tells the end of the listing from a failure to read it.
  for (errno = 0; (entry = readdir(listing)) != nullptr; errno = 0) {
    const char* name = entry->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0 ||
        IsVersionControl(name)) {
      continue;
    }
    // Examined through the folder held open rather than taken from the
    // listing, which some file systems give without types: an entry that
    // cannot be examined is a failure, not passed over in silence.
    struct stat status;
    if (fstatat(folder, name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
      failed(Below(path, name), LastError());
    } else if (S_ISDIR(status.st_mode)) {
      subfolders.push_back(name);
    } else if (S_ISREG(status.st_mode) && !IsBesideAFile(name)) {
      file(Below(path, name), walked_from);
    }
  }
  if (errno != 0) failed(path, LastError());
  for (const std::string& name : subfolders) {
    const std::string subfolder_path = Below(path, name.c_str());
    int subfolder = openat(folder, name.c_str(),
                           O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (subfolder < 0) {
      failed(subfolder_path, LastError());
      continue;
    }
    // The files of a folder that may be read but not searched cannot be
    // reached: the folder fails as a whole, rather than each of its files
    // one by one, and never in silence, or they would stay as they are
    // while the run says all is done.
    if (std::error_code error = CheckSearchable(subfolder)) {
      close(subfolder);
      failed(subfolder_path, error);
      continue;
    }
    Walk(subfolder, subfolder_path, walked_from, file, failed);
  }
  closedir(listing);
}

}  // namespace

void ForEachFile(
    const std::string& argument, bool recursive,
    const std::function<void(const std::string&, size_t)>& file,
    const std::function<void(const std::string&, std::error_code)>& failed) {
  std::error_code error;
  if (argument == kStandardStream ||
      !std::filesystem::is_directory(argument, error)) {
    file(argument, std::string::npos);
    return;
  }
  if (!recursive) {
    failed(argument, std::make_error_code(std::errc::is_a_directory));
    return;
  }
  // The folder named is opened as named, through a link too; below it,
  // nothing is.
  int folder = open(argument.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) {
    failed(argument, LastError());
    return;
  }
  if ((error = CheckSearchable(folder))) {
    close(folder);
    failed(argument, error);
    return;
  }
  Walk(folder, argument, argument.size(), file, failed);
}

std::error_code OpenInput(const std::string& path, bool regularOnly,
                          std::FILE** stream, size_t walkedFrom) {
  if (walkedFrom != std::string::npos) {
    int fd;
    if (std::error_code error = OpenWalkedFile(path, walkedFrom, &fd)) {
      return error;
    }
    if ((*stream = fdopen(fd, "r")) != nullptr) return {};
    std::error_code error = LastError();
    close(fd);
    return error;
  }
  const bool standard = path == kStandardStream;
  const int flags =
      O_RDONLY | O_CLOEXEC | (regularOnly ? O_NONBLOCK | O_NOCTTY : 0);
  int fd = standard ? dup(STDIN_FILENO) : open(path.c_str(), flags);
  if (fd < 0) return LastError();
  struct stat status;
  std::error_code error;
  if (fstat(fd, &status) != 0) {
    error = LastError();
  } else if (S_ISDIR(status.st_mode)) {
    error = std::make_error_code(std::errc::is_a_directory);
  } else if (regularOnly && !standard && !S_ISREG(status.st_mode)) {
    error = Error::kNotRegularFile;
  } else if (regularOnly && !standard && fcntl(fd, F_SETFL, 0) != 0) {
    error = LastError();
  } else if ((*stream = fdopen(fd, "r")) == nullptr) {
    error = LastError();
  }
  if (error) close(fd);
  return error;
}

bool SameFile(int a, int b) {
  struct stat first, second;
  return fstat(a, &first) == 0 && fstat(b, &second) == 0 &&
         S_ISREG(first.st_mode) && first.st_dev == second.st_dev &&
         first.st_ino == second.st_ino;
}

}  // namespace vorlex
