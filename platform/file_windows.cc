#include <fcntl.h>
#include <io.h>
#include <stdio.h>
#include <windows.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "platform/file.h"
#include "platform/last_error.h"
#include "platform/system_windows.h"
#include "vorlex/base/error.h"

namespace vorlex {

namespace {

// ReadFile() and WriteFile() take at most this many bytes a call.
constexpr size_t kMaxTransfer = 1u << 30;

std::error_code FactsOfHandle(HANDLE handle, FileFacts* facts) {
  *facts = FileFacts();
  const DWORD type = GetFileType(handle);
  if (type == FILE_TYPE_UNKNOWN && GetLastError() != NO_ERROR) {
    return LastWindowsError();
  }
  // A pipe or the console: neither regular nor a folder.
  if (type != FILE_TYPE_DISK) return {};
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(handle, &info)) return LastWindowsError();
  const bool link = info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT;
  const bool folder = info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY;
  facts->folder = folder && !link;
  facts->regular = !folder && !link;
  facts->size = (static_cast<int64_t>(info.nFileSizeHigh) << 32) |
                info.nFileSizeLow;
  facts->device = info.dwVolumeSerialNumber;
  facts->inode = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) |
                 info.nFileIndexLow;
  facts->links = info.nNumberOfLinks;
  return {};
}

// The position of `handle`'s file pointer, or -1.
int64_t PositionOf(HANDLE handle) {
  LARGE_INTEGER zero = {}, at;
  return SetFilePointerEx(handle, zero, &at, FILE_CURRENT) ? at.QuadPart : -1;
}

// Call `read_some(bytes, count, done, &got)`, which reads at most `count`
// bytes into `bytes` as ReadFile() does, until `size` bytes are in `data`
// or it reads nothing more. Return the number read, or -1 with the reason
// in `*error`. The end of a pipe whose writer has gone is its end.
template <typename ReadSome>
int64_t ReadUntilFull(void* data, size_t size, std::error_code* error,
                      ReadSome read_some) {
  char* bytes = static_cast<char*>(data);
  size_t done = 0;
  while (done < size) {
    DWORD got = 0;
    const DWORD count = static_cast<DWORD>(
        size - done < kMaxTransfer ? size - done : kMaxTransfer);
    if (!read_some(bytes + done, count, done, &got)) {
      if (GetLastError() == ERROR_BROKEN_PIPE ||
          GetLastError() == ERROR_HANDLE_EOF) {
        break;
      }
      *error = LastWindowsError();
      return -1;
    }
    if (got == 0) break;
    done += got;
  }
  return static_cast<int64_t>(done);
}

}  // namespace

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) _close(fd_);
  fd_ = fd;
}

std::error_code FactsOf(int fd, FileFacts* facts) {
  HANDLE handle = HandleOf(fd);
  if (handle == INVALID_HANDLE_VALUE) {
    return std::make_error_code(std::errc::bad_file_descriptor);
  }
  return FactsOfHandle(handle, facts);
}

std::error_code FactsAt(int folder, const std::string& name, FileFacts* facts) {
  std::wstring path;
  if (std::error_code error = PathIn(folder, name, &path)) return error;
  // A link is taken as itself, as lstat() takes it.
  HANDLE handle = OpenHandle(
      path, FILE_READ_ATTRIBUTES, OPEN_EXISTING,
      FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT);
  if (handle == INVALID_HANDLE_VALUE) return LastWindowsError();
  std::error_code error = FactsOfHandle(handle, facts);
  CloseHandle(handle);
  return error;
}

std::error_code OpenForReading(const std::string& path, bool regularOnly,
                               UniqueFd* fd) {
  fd->reset();
  // A folder opens too (FILE_FLAG_BACKUP_SEMANTICS), to be told apart.
  HANDLE handle = OpenHandle(SystemPath(path), GENERIC_READ, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS);
  if (handle == INVALID_HANDLE_VALUE) return LastWindowsError();
  if (std::error_code error = DescriptorOf(handle, fd)) return error;
  FileFacts facts;
  std::error_code error = FactsOf(fd->get(), &facts);
  if (!error && regularOnly && !facts.regular) {
    error = Error::kNotRegularFile;
  } else if (!error && facts.folder) {
    error = std::make_error_code(std::errc::is_a_directory);
  }
  if (error) fd->reset();
  return error;
}

std::error_code Reopen(int fd, UniqueFd* copy) {
  HANDLE handle = ReOpenFile(
      HandleOf(fd), GENERIC_READ,
      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, 0);
  if (handle == INVALID_HANDLE_VALUE) return LastWindowsError();
  return DescriptorOf(handle, copy);
}

std::error_code SeekToStart(int fd) {
  return _lseeki64(fd, 0, SEEK_SET) == 0 ? std::error_code() : LastError();
}

std::error_code Duplicate(int fd, UniqueFd* copy) {
  copy->reset(_dup(fd));
  return *copy ? std::error_code() : LastError();
}

std::error_code DuplicateStandardInput(UniqueFd* copy) {
  return Duplicate(_fileno(stdin), copy);
}

std::FILE* OpenStream(const std::string& path, const char* mode) {
  return _wfopen(SystemPath(path).c_str(), (Wide(mode) + L"b").c_str());
}

std::FILE* StreamOnDescriptor(int fd, const char* mode) {
  // Binary: every byte as it is, a 0x1A and a CR LF too.
  return _fdopen(fd, (std::string(mode) + "b").c_str());
}

int64_t ReadAt(int fd, void* data, size_t size, int64_t offset,
               std::error_code* error) {
  HANDLE handle = HandleOf(fd);
  // A read at an offset moves the file pointer on Windows; a stream that
  // reads the same file must find it where it left it.
  const int64_t position = PositionOf(handle);
  const int64_t got = ReadUntilFull(
      data, size, error, [&](char* bytes, DWORD count, size_t done, DWORD* n) {
        OVERLAPPED at = {};
        const uint64_t where = static_cast<uint64_t>(offset) + done;
        at.Offset = static_cast<DWORD>(where);
        at.OffsetHigh = static_cast<DWORD>(where >> 32);
        return ReadFile(handle, bytes, count, n, &at);
      });
  if (position >= 0) {
    LARGE_INTEGER back;
    back.QuadPart = position;
    SetFilePointerEx(handle, back, nullptr, FILE_BEGIN);
  }
  return got;
}

int64_t ReadOn(int fd, void* data, size_t size, std::error_code* error) {
  HANDLE handle = HandleOf(fd);
  return ReadUntilFull(
      data, size, error, [&](char* bytes, DWORD count, size_t, DWORD* n) {
        return ReadFile(handle, bytes, count, n, nullptr);
      });
}

std::error_code WriteAll(int fd, const void* data, size_t length) {
  HANDLE handle = HandleOf(fd);
  const char* bytes = static_cast<const char*>(data);
  while (length > 0) {
    DWORD wrote = 0;
    const DWORD count =
        static_cast<DWORD>(length < kMaxTransfer ? length : kMaxTransfer);
    if (!WriteFile(handle, bytes, count, &wrote, nullptr)) {
      return LastWindowsError();
    }
    bytes += wrote;
    length -= wrote;
  }
  return {};
}

// Windows has no request to start writing a file back; the cache manager
// writes on its own.
void StartWriteback(int) {}

std::error_code SyncFileSystem(int) {
  // Flushing a whole volume takes an administrator; callers sync each file
  // instead.
  return std::make_error_code(std::errc::operation_not_supported);
}

namespace {

// A file in the user's temporary folder that only this process can open
// and that goes when its last handle closes: Windows keeps no file in
// memory alone, but one marked temporary stays in the cache unless memory
// runs short.
std::error_code MakeScratchFile(UniqueFd* fd) {
  wchar_t folder[MAX_PATH + 1];
  wchar_t name[MAX_PATH + 1];
  if (GetTempPathW(MAX_PATH + 1, folder) == 0 ||
      GetTempFileNameW(folder, L"vlx", 0, name) == 0) {
    return LastWindowsError();
  }
  // GetTempFileNameW() made the file; it is opened again to go on close.
  HANDLE handle = CreateFileW(
      name, GENERIC_READ | GENERIC_WRITE | DELETE,
      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      TRUNCATE_EXISTING,
      FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    std::error_code error = LastWindowsError();
    DeleteFileW(name);
    return error;
  }
  return DescriptorOf(handle, fd);
}

}  // namespace

std::error_code MemoryFileOf(std::string_view bytes, UniqueFd* fd) {
  if (std::error_code error = MakeScratchFile(fd)) return error;
  std::error_code error = WriteAll(fd->get(), bytes.data(), bytes.size());
  // Readers take it from where the descriptor stands: its start.
  if (!error) error = SeekToStart(fd->get());
  if (error) fd->reset();
  return error;
}

MemoryStream::MemoryStream() {
  UniqueFd fd;
  error_ = MakeScratchFile(&fd);
  if (!error_) error_ = StreamOf(&fd, "w+", &stream_);
}

MemoryStream::~MemoryStream() {
  if (stream_ != nullptr) std::fclose(stream_);
}

std::error_code MemoryStream::Take(std::string* bytes) {
  if (stream_ == nullptr) return error_;
  std::error_code error;
  if (std::fflush(stream_) != 0) error = LastError();
  std::string read;
  if (!error) {
    const int64_t size = _filelengthi64(_fileno(stream_));
    read.resize(size > 0 ? static_cast<size_t>(size) : 0);
    const int64_t got =
        ReadAt(_fileno(stream_), &read[0], read.size(), 0, &error);
    if (got >= 0) read.resize(static_cast<size_t>(got));
  }
  if (std::fclose(stream_) != 0 && !error) error = LastError();
  stream_ = nullptr;
  if (error) return error;
  *bytes = std::move(read);
  return {};
}

size_t NameLength(const std::string& name) { return Wide(name).size(); }

bool IsTerminal(std::FILE* stream) { return _isatty(_fileno(stream)) != 0; }

size_t OpenFileLimit() {
  // The C runtime's table of descriptors; handles themselves are many more.
  return 2048;
}

}  // namespace vorlex
