// Files as the operating system gives them: descriptors that close
// themselves, reads and writes that go on until done, what a file is, and
// memory that stands in for a file. Everything above platform/ reaches the
// system through here and the other headers of this folder.

#ifndef VORLEX_PLATFORM_FILE_H_
#define VORLEX_PLATFORM_FILE_H_

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <system_error>

namespace vorlex {

// The longest name a folder entry may have: NAME_MAX of POSIX, in bytes,
// and what NTFS takes, in UTF-16 units.
constexpr size_t kMaxNameLength = 255;

// The length of `name`, UTF-8, as the system counts it against
// kMaxNameLength.
size_t NameLength(const std::string& name);

// Whether `error` is `code` as every system's implementation in this
// folder returns the reasons its callers look for (a name taken, a lock
// held by another): in the generic category. Compared by value and
// address alone: no call on the category, which a process out of
// descriptors may not afford (the sanitizers' check of such a call needs a
// pipe).
inline bool IsGeneric(const std::error_code& error, std::errc code) {
  return error.value() == static_cast<int>(code) &&
         &error.category() == &std::generic_category();
}

// Whether the system's text mode stores a line end as CR LF, and reads the
// pair back as one LF: Windows.
#if defined(_WIN32)
constexpr bool kTextModeStoresCrLf = true;
#else
constexpr bool kTextModeStoresCrLf = false;
#endif

// On Windows, a descriptor is the C runtime's, over a handle that
// CreateFileW() opened (a folder's too); the system's calls take the handle
// behind it.

// An open file descriptor, closed when the object goes; -1 for none.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Give up the descriptor without closing it.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Close the descriptor held, if any, and hold `fd`.
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// What a file is, as far as the library asks.
struct FileFacts {
  bool regular = false;
  bool folder = false;
  int64_t size = 0;
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t links = 0;
  // Where the system has them: a folder's set-group-ID bit, which gives
  // new files in it its group, and the group.
  bool setGroupId = false;
  uint64_t group = 0;
};

// Store in `*facts` what the open file `fd` is. On success, return an
// empty code; on error, the system's reason.
std::error_code FactsOf(int fd, FileFacts* facts);

// The same for `name` in the open folder `folder`, a link taken as itself.
std::error_code FactsAt(int folder, const std::string& name, FileFacts* facts);

// Return true if `a` and `b` are descriptors of one regular file.
bool SameFile(int a, int b);

// Return true if `a` and `b` are the facts of one file.
inline bool SameFile(const FileFacts& a, const FileFacts& b) {
  return a.device == b.device && a.inode == b.inode;
}

// Open `path` for reading. A folder is refused (is_a_directory); with
// `regularOnly`, anything but a regular file, a folder too, is refused
// (Error::kNotRegularFile), found without waiting for the writer of a
// FIFO. On success, store the
// descriptor in `*fd` and return an empty code; on error, the reason.
std::error_code OpenForReading(const std::string& path, bool regularOnly,
                               UniqueFd* fd);

// A second descriptor of what `fd` is open on, with an offset of its own
// at the start, so that reading it leaves `fd` where it stands.
std::error_code Reopen(int fd, UniqueFd* copy);

// Move the offset of `fd` to its start. On success, return an empty code;
// on error, the reason.
std::error_code SeekToStart(int fd);

// A second descriptor of `fd`, which shares its offset.
std::error_code Duplicate(int fd, UniqueFd* copy);

// The descriptor of standard input, duplicated.
std::error_code DuplicateStandardInput(UniqueFd* copy);

// Open the file `path` as a stream with `mode` ("r" or "w"), as fopen()
// does, but with every byte read and written as it is (no line ends
// changed on Windows) and the name taken as UTF-8 on every system. Return
// the stream, or null with the reason in errno.
std::FILE* OpenStream(const std::string& path, const char* mode);

// A stream with `mode` ("r" or "w") over the descriptor `fd`, as fdopen()
// makes it, every byte read and written as it is. Return the stream, or
// null with the reason in errno.
std::FILE* StreamOnDescriptor(int fd, const char* mode);

// A stream with `mode` ("r" or "w") over `*fd`, which it takes over (on
// error too). On success, store it in `*stream` and return an empty code;
// on error, the reason.
std::error_code StreamOf(UniqueFd* fd, const char* mode, std::FILE** stream);

// Read from `fd` at `offset` until `size` bytes are in `data` or the file
// ends. Return the number read, or -1 with the reason in `*error`.
int64_t ReadAt(int fd, void* data, size_t size, int64_t offset,
               std::error_code* error);

// The same from where `fd` stands, moving it on: a pipe, read once.
int64_t ReadOn(int fd, void* data, size_t size, std::error_code* error);

// Write all `length` bytes at `data` to `fd`. On success, return an empty
// code; on error, the reason.
std::error_code WriteAll(int fd, const void* data, size_t length);

// Ask the system to start writing what `fd` holds to the disk, so that a
// sync later has less to wait for. Only a hint: errors show in the sync.
void StartWriteback(int fd);

// Wait until everything written to the file system that `fd` is on is on
// the disk. On success, return an empty code; on error, the reason
// (errc::operation_not_supported where kSyncsFileSystems is false).
std::error_code SyncFileSystem(int fd);

// Whether SyncFileSystem() can sync a whole file system: not on Windows,
// where that takes an administrator.
#if defined(_WIN32)
constexpr bool kSyncsFileSystems = false;
#else
constexpr bool kSyncsFileSystems = true;
#endif

// Memory that has no name on any disk, holding `bytes`, open for reading
// from its start. On success, store it in `*fd` and return an empty code;
// on error, the reason.
std::error_code MemoryFileOf(std::string_view bytes, UniqueFd* fd);

// A stream that writes into memory, taken out as a string at the end.
class MemoryStream {
 public:
  MemoryStream();
  ~MemoryStream();
  MemoryStream(const MemoryStream&) = delete;
  MemoryStream& operator=(const MemoryStream&) = delete;

  // The stream, or null if it could not be made (see Take()).
  std::FILE* stream() const { return stream_; }
  // Close the stream and store what was written to it in `*bytes`. On
  // success, return an empty code; on error, the reason.
  std::error_code Take(std::string* bytes);

 private:
  std::FILE* stream_ = nullptr;
  char* data_ = nullptr;
  size_t size_ = 0;
  std::error_code error_;
};

// Return true if `stream` is a terminal.
bool IsTerminal(std::FILE* stream);

// How many files a process may hold open at once, or SIZE_MAX when the
// system sets no limit it tells.
size_t OpenFileLimit();

}  // namespace vorlex

#endif  // VORLEX_PLATFORM_FILE_H_
