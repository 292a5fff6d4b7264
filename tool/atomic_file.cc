#include "tool/atomic_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <utility>

namespace vorlex {

namespace {

// mkstemp() replaces the X's and creates the file with mode 0600.
constexpr char kTempSuffix[] = ".vorlex-XXXXXX";
constexpr mode_t kPermissionBits = 07777;
// The stream writes to the file 64 KiB at a time: few calls for a large file.
constexpr size_t kStreamBufferSize = 64 * 1024;

// Give the file behind `fd` the owner and group of `like`, or failing that
// (a user who is not root may only give a group of their own) the group.
// Return true if the group at least could be given.
bool CopyOwnership(int fd, const struct stat& like) {
  return fchown(fd, like.st_uid, like.st_gid) == 0 ||
         fchown(fd, static_cast<uid_t>(-1), like.st_gid) == 0;
}

}  // namespace

AtomicFile::AtomicFile(std::string path) : path_(std::move(path)) {}

AtomicFile::~AtomicFile() {
  if (fd_ >= 0) close(fd_);
  if (!temp_path_.empty() && !committed_) unlink(temp_path_.c_str());
}

FILE* AtomicFile::Create(const struct stat& like) {
  std::string temp_path = path_ + kTempSuffix;
  fd_ = mkstemp(&temp_path[0]);
  if (fd_ < 0) return nullptr;
  temp_path_ = std::move(temp_path);
  // Owner and group before the mode: changing the owner clears set-id bits.
  CopyOwnership(fd_, like);
  if (fchmod(fd_, like.st_mode & kPermissionBits) != 0) return nullptr;
  // The stream gets its own descriptor, so that fd_ stays open for the
  // fsync() in Commit() after the caller has closed the stream.
  int stream_fd = dup(fd_);
  if (stream_fd < 0) return nullptr;
  FILE* stream = fdopen(stream_fd, "w");
  if (stream == nullptr) {
    close(stream_fd);
    return nullptr;
  }
  // Given no buffer, the C library would take the file system's block size
  // (4 KiB here) and ignore the size asked for.
  stream_buffer_.reset(new char[kStreamBufferSize]);
  setvbuf(stream, stream_buffer_.get(), _IOFBF, kStreamBufferSize);
  return stream;
}

void AtomicFile::StartWriteback() {
  if (fd_ >= 0) sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
}

bool AtomicFile::Commit() {
  if (fd_ < 0) return false;
  bool synced = fsync(fd_) == 0;
  bool closed = close(fd_) == 0;
  fd_ = -1;
  if (!synced || !closed) return false;
  if (rename(temp_path_.c_str(), path_.c_str()) != 0) return false;
  committed_ = true;
  return true;
}

}  // namespace vorlex
