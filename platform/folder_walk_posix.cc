#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/folder_walk.h"
#include "platform/last_error.h"

namespace vorlex {

namespace {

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

// Walk the open folder `folder`, named `path`, and close it when done.
void Walk(int folder, const std::string& path, const WalkVisitor& visit,
          const WalkFailure& failed) {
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
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    // Examined through the folder held open rather than taken from the
    // listing, which some file systems give without types: an entry that
    // cannot be examined is a failure, not passed over in silence.
    struct stat status;
    if (fstatat(folder, name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
      failed(Below(path, name), LastError());
      continue;
    }
    const EntryKind kind = S_ISDIR(status.st_mode)   ? EntryKind::kFolder
                           : S_ISREG(status.st_mode) ? EntryKind::kRegularFile
                                                     : EntryKind::kOther;
    if (visit(Below(path, name), name, kind) && kind == EntryKind::kFolder) {
      subfolders.push_back(name);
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
    Walk(subfolder, subfolder_path, visit, failed);
  }
  closedir(listing);
}

}  // namespace

void WalkFolder(const std::string& path, const WalkVisitor& visit,
                const WalkFailure& failed) {
  int folder = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) {
    failed(path, LastError());
    return;
  }
  if (std::error_code error = CheckSearchable(folder)) {
    close(folder);
    failed(path, error);
    return;
  }
  Walk(folder, path, visit, failed);
}

}  // namespace vorlex
