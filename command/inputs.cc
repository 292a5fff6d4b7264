#include "command/inputs.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <vector>

#include "convert/convert.h"
#include "rewrite/locked_file.h"
#include "text/last_error.h"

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
    // reached, whatever the walk does: they are not this user's to
    // convert, and are passed over rather than failed one by one.
    std::error_code error = CheckSearchable(subfolder);
    if (error) {
      close(subfolder);
      if (error != std::errc::permission_denied) failed(subfolder_path, error);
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

std::error_code OpenSeekable(const std::string& path, std::FILE** stream) {
  int fd = path == kStandardStream ? dup(STDIN_FILENO)
                                   : open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return LastError();
  struct stat status;
  if (fstat(fd, &status) != 0) {
    std::error_code error = LastError();
    close(fd);
    return error;
  }
  if (S_ISDIR(status.st_mode)) {
    close(fd);
    return std::make_error_code(std::errc::is_a_directory);
  }
  // Standard input redirected from a file may stand after its start (a
  // script read part of it): what follows is what is meant.
  const bool read_part = path == kStandardStream && lseek(fd, 0, SEEK_CUR) > 0;
  if (!S_ISREG(status.st_mode) || read_part) {
    // Copied into anonymous memory, the content can be read again.
    int memory = memfd_create("vorlex-input", MFD_CLOEXEC);
    if (memory < 0) {
      std::error_code error = LastError();
      close(fd);
      return error;
    }
    char block[64 * 1024];
    ssize_t got;
    while ((got = read(fd, block, sizeof block)) != 0) {
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 || write(memory, block, static_cast<size_t>(got)) != got) {
        std::error_code error = LastError();
        close(fd);
        close(memory);
        return error;
      }
    }
    close(fd);
    fd = memory;
    lseek(fd, 0, SEEK_SET);
  }
  *stream = fdopen(fd, "r");
  if (*stream == nullptr) {
    std::error_code error = LastError();
    close(fd);
    return error;
  }
  return {};
}

}  // namespace vorlex
