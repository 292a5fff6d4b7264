#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/file.h"
#include "platform/last_error.h"
#include "platform/stat_posix.h"
#include "vorlex/base/error.h"

namespace vorlex {

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) close(fd_);
  fd_ = fd;
}

std::error_code FactsOf(int fd, FileFacts* facts) {
  struct stat status;
  if (fstat(fd, &status) != 0) return LastError();
  *facts = FactsFromStatus(status);
  return {};
}

std::error_code FactsAt(int folder, const std::string& name, FileFacts* facts) {
  struct stat status;
  if (fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    return LastError();
  }
  *facts = FactsFromStatus(status);
  return {};
}

std::error_code RequireRegularFile(UniqueFd* fd) {
  FileFacts facts;
  std::error_code error = FactsOf(fd->get(), &facts);
  if (!error && !facts.regular) {
    error = Error::kNotRegularFile;
  } else if (!error && fcntl(fd->get(), F_SETFL, 0) != 0) {
    error = LastError();
  }
  if (error) fd->reset();
  return error;
}

std::error_code OpenForReading(const std::string& path, bool regularOnly,
                               UniqueFd* fd) {
  fd->reset(open(path.c_str(),
                 regularOnly ? kOpenWithoutWaiting : O_RDONLY | O_CLOEXEC));
  if (!*fd) return LastError();
  if (regularOnly) return RequireRegularFile(fd);
  FileFacts facts;
  std::error_code error = FactsOf(fd->get(), &facts);
  if (!error && facts.folder) {
    error = std::make_error_code(std::errc::is_a_directory);
  }
  if (error) fd->reset();
  return error;
}

std::error_code Reopen(int fd, UniqueFd* copy) {
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  copy->reset(open(self.c_str(), O_RDONLY | O_CLOEXEC));
  return *copy ? std::error_code() : LastError();
}

std::error_code SeekToStart(int fd) {
  return lseek(fd, 0, SEEK_SET) == 0 ? std::error_code() : LastError();
}

std::error_code Duplicate(int fd, UniqueFd* copy) {
  copy->reset(fcntl(fd, F_DUPFD_CLOEXEC, 0));
  return *copy ? std::error_code() : LastError();
}

std::error_code DuplicateStandardInput(UniqueFd* copy) {
  return Duplicate(STDIN_FILENO, copy);
}

std::FILE* OpenStream(const std::string& path, const char* mode) {
  return std::fopen(path.c_str(), mode);
}

std::FILE* StreamOnDescriptor(int fd, const char* mode) {
  return fdopen(fd, mode);
}

namespace {

// Call `read_some(bytes, count, done)`, which reads at most `count` bytes
// into `bytes` and returns what read() does, until `size` bytes are in
// `data` or it reads nothing more. Return the number read, or -1 with the
// reason in `*error`.
template <typename ReadSome>
int64_t ReadUntilFull(void* data, size_t size, std::error_code* error,
                      ReadSome read_some) {
  char* bytes = static_cast<char*>(data);
  size_t done = 0;
  while (done < size) {
    ssize_t got = read_some(bytes + done, size - done, done);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      *error = LastError();
      return -1;
    }
    if (got == 0) break;
    done += static_cast<size_t>(got);
  }
  return static_cast<int64_t>(done);
}

}  // namespace

int64_t ReadAt(int fd, void* data, size_t size, int64_t offset,
               std::error_code* error) {
  return ReadUntilFull(
      data, size, error, [&](char* bytes, size_t count, size_t done) {
        return pread(fd, bytes, count, static_cast<off_t>(offset + done));
      });
}

int64_t ReadOn(int fd, void* data, size_t size, std::error_code* error) {
  return ReadUntilFull(data, size, error,
                       [&](char* bytes, size_t count, size_t) {
                         return read(fd, bytes, count);
                       });
}

std::error_code WriteAll(int fd, const void* data, size_t length) {
  const char* bytes = static_cast<const char*>(data);
  while (length > 0) {
    ssize_t wrote = write(fd, bytes, length);
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return LastError();
    }
    bytes += wrote;
    length -= static_cast<size_t>(wrote);
  }
  return {};
}

void StartWriteback(int fd) {
  sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
}

std::error_code SyncFileSystem(int fd) {
  return syncfs(fd) == 0 ? std::error_code() : LastError();
}

std::error_code MemoryFileOf(std::string_view bytes, UniqueFd* fd) {
  fd->reset(memfd_create("vorlex-memory", MFD_CLOEXEC));
  if (!*fd) return LastError();
  std::error_code error = WriteAll(fd->get(), bytes.data(), bytes.size());
  // Readers take it from where the descriptor stands: its start.
  if (!error && lseek(fd->get(), 0, SEEK_SET) != 0) error = LastError();
  if (error) fd->reset();
  return error;
}

MemoryStream::MemoryStream() {
  stream_ = open_memstream(&data_, &size_);
  if (stream_ == nullptr) error_ = LastError();
}

MemoryStream::~MemoryStream() {
  if (stream_ != nullptr) std::fclose(stream_);
  std::free(data_);
}

std::error_code MemoryStream::Take(std::string* bytes) {
  if (stream_ == nullptr) return error_;
  const bool closed = std::fclose(stream_) == 0;
  stream_ = nullptr;
  if (!closed) return LastError();
  bytes->assign(data_, size_);
  return {};
}

size_t NameLength(const std::string& name) { return name.size(); }

bool IsTerminal(std::FILE* stream) { return isatty(fileno(stream)) == 1; }

size_t OpenFileLimit() {
  rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 ||
      limit.rlim_cur == RLIM_INFINITY) {
    return SIZE_MAX;
  }
  return static_cast<size_t>(limit.rlim_cur);
}

}  // namespace vorlex
