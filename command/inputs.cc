#include "command/inputs.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <vector>

#include "convert/convert.h"
#include "rewrite/locked_file.h"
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
