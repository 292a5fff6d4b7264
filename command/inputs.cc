#include "command/inputs.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <vector>

#include "convert/convert.h"
#include "rewrite/locked_file.h"
#include "text/error.h"
#include "text/last_error.h"

namespace vorlex {

namespace {

// True for the names a rewrite leaves or keeps beside a file: backups and
// temporary files.
bool IsBesideAFile(const std::string& name) {
  const size_t suffix = sizeof kBackupSuffix - 1;
  return LooksTemporary(name.c_str()) ||
         (name.size() >= suffix &&
          name.compare(name.size() - suffix, suffix, kBackupSuffix) == 0);
}

}  // namespace

namespace {

// Call `file` for each regular file below `folder`, and `failed` for each
// folder below it that cannot be read; the rest of the walk goes on. Links
// are not followed, to folders or to files.
void Walk(
    const std::string& folder, size_t walked_from,
    const std::function<void(const std::string&, size_t)>& file,
    const std::function<void(const std::string&, std::error_code)>& failed) {
  namespace fs = std::filesystem;
  std::error_code error;
  fs::directory_iterator entries(folder, error);
  std::vector<std::string> subfolders;
  for (; !error && entries != fs::directory_iterator();
       entries.increment(error)) {
    const fs::directory_entry& entry = *entries;
    std::error_code type_error;
    fs::file_status status = entry.symlink_status(type_error);
    if (fs::is_directory(status)) {
      subfolders.push_back(entry.path().string());
    } else if (fs::is_regular_file(status) &&
               !IsBesideAFile(entry.path().filename().string())) {
      file(entry.path().string(), walked_from);
    }
  }
  if (error) failed(folder, error);
  for (const std::string& subfolder : subfolders) {
    Walk(subfolder, walked_from, file, failed);
  }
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
  Walk(argument, argument.size(), file, failed);
}

std::error_code OpenInput(const std::string& path, bool regularOnly,
                          std::FILE** stream) {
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

}  // namespace vorlex
