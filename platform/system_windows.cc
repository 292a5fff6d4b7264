#include "platform/system_windows.h"

#include <fcntl.h>
#include <io.h>
#include <sddl.h>

#include <cerrno>

namespace vorlex {

std::wstring Wide(const std::string& text) {
  if (text.empty()) return std::wstring();
  const int length = MultiByteToWideChar(CP_UTF8, 0, text.data(),
                                         static_cast<int>(text.size()),
                                         nullptr, 0);
  std::wstring wide(static_cast<size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                      &wide[0], length);
  return wide;
}

std::string Narrow(const std::wstring& text) {
  if (text.empty()) return std::string();
  const int length =
      WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                          nullptr, 0, nullptr, nullptr);
  std::string narrow(static_cast<size_t>(length), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                      &narrow[0], length, nullptr, nullptr);
  return narrow;
}

std::wstring SystemPath(const std::string& path) {
  std::wstring wide = Wide(path);
  for (wchar_t& c : wide) {
    if (c == L'/') c = L'\\';
  }
  if (wide.compare(0, 4, L"\\\\?\\") == 0 ||
      wide.compare(0, 4, L"\\\\.\\") == 0) {
    return wide;
  }
  // GetFullPathNameW() resolves "." and ".." as the \\?\ form will not.
  DWORD size = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  if (size == 0) return wide;
  std::wstring full(size, L'\0');
  size = GetFullPathNameW(wide.c_str(), size, &full[0], nullptr);
  if (size == 0 || size >= full.size()) return wide;
  full.resize(size);
  // \\server\share\... becomes \\?\UNC\server\share\...
  if (full.compare(0, 2, L"\\\\") == 0) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

std::wstring QuotedArgument(const std::wstring& argument) {
  std::wstring quoted = L"\"";
  size_t backslashes = 0;
  for (wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes stand for themselves unless a quote follows them.
    quoted.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
    quoted += c;
    backslashes = 0;
  }
  // The closing quote follows the last ones.
  quoted.append(2 * backslashes, L'\\');
  return quoted + L'"';
}

namespace {

// The std::errc that the Windows errors the library meets stand for, so
// that callers written against POSIX reasons compare them as such.
int PosixEquivalent(DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_FILE_READ_ONLY:
    case ERROR_WRITE_PROTECT:
    case ERROR_PRIVILEGE_NOT_HELD:
      return EACCES;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    case ERROR_DIRECTORY:
      return ENOTDIR;
    case ERROR_DIR_NOT_EMPTY:
      return ENOTEMPTY;
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_INVALID_PARAMETER:
      return EINVAL;
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
      return EPIPE;
    case ERROR_NOT_SAME_DEVICE:
      return EXDEV;
    case ERROR_TOO_MANY_OPEN_FILES:
      return EMFILE;
    case ERROR_NOT_SUPPORTED:
    case ERROR_INVALID_FUNCTION:
      return ENOTSUP;
    case ERROR_TOO_MANY_LINKS:
      return EMLINK;
    case ERROR_CANT_RESOLVE_FILENAME:
      return ELOOP;
    default:
      return EIO;
  }
}

class WindowsCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "windows"; }

  std::string message(int code) const override {
    wchar_t* text = nullptr;
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
            FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, static_cast<DWORD>(code), 0,
        reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    if (length == 0) return "Windows error " + std::to_string(code);
    std::wstring message(text, length);
    LocalFree(text);
    // The system's messages end with a line end, which a message of the
    // commands supplies itself.
    while (!message.empty() &&
           (message.back() == L'\n' || message.back() == L'\r' ||
            message.back() == L' ')) {
      message.pop_back();
    }
    return Narrow(message);
  }

  std::error_condition default_error_condition(
      int code) const noexcept override {
    return {PosixEquivalent(static_cast<DWORD>(code)),
            std::generic_category()};
  }
};

}  // namespace

std::error_code WindowsError(DWORD code) {
  static const WindowsCategory category;
  return {static_cast<int>(code), category};
}

std::error_code LastWindowsError() {
  const DWORD code = GetLastError();
  if (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS) {
    return std::make_error_code(std::errc::file_exists);
  }
  return WindowsError(code != ERROR_SUCCESS ? code : ERROR_GEN_FAILURE);
}

HANDLE HandleOf(int fd) {
  return reinterpret_cast<HANDLE>(_get_osfhandle(fd));
}

std::error_code DescriptorOf(HANDLE handle, UniqueFd* fd) {
  const int made =
      _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_BINARY);
  if (made < 0) {
    CloseHandle(handle);
    return std::make_error_code(std::errc::too_many_files_open);
  }
  fd->reset(made);
  return {};
}

HANDLE OpenHandle(const std::wstring& path, DWORD access, DWORD disposition,
                  DWORD flags) {
  return CreateFileW(path.c_str(), access,
                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                     nullptr, disposition, flags, nullptr);
}

std::error_code PathIn(int folder, const std::string& name,
                       std::wstring* path) {
  if (std::error_code error = PathOfHandle(HandleOf(folder), path)) {
    return error;
  }
  *path += L"\\" + Wide(name);
  return {};
}

std::error_code FindUser(ProcessUser* found) {
  HANDLE token;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
    return LastWindowsError();
  }
  DWORD size;
  std::error_code error;
  if (!GetTokenInformation(token, TokenUser, found, sizeof *found, &size)) {
    error = LastWindowsError();
  }
  CloseHandle(token);
  return error;
}

std::error_code UserOnlyDescriptor(PSID user, bool inherited,
                                   PSECURITY_DESCRIPTOR* descriptor) {
  wchar_t* sid;
  if (!ConvertSidToStringSidW(user, &sid)) return LastWindowsError();
  const std::wstring owner = sid;
  LocalFree(sid);
  // O: the owner; D:P a protected DACL; FA full access; OI and CI
  // inherited by files and folders made within.
  const std::wstring text = L"O:" + owner + L"D:P(A;" +
                            (inherited ? L"OICI" : L"") + L";FA;;;" + owner +
                            L")";
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(
          text.c_str(), SDDL_REVISION_1, descriptor, nullptr)) {
    return LastWindowsError();
  }
  return {};
}

std::error_code PathOfHandle(HANDLE handle, std::wstring* path) {
  DWORD size = GetFinalPathNameByHandleW(handle, nullptr, 0, 0);
  if (size == 0) return LastWindowsError();
  path->assign(size, L'\0');
  size = GetFinalPathNameByHandleW(handle, &(*path)[0], size, 0);
  if (size == 0 || size >= path->size()) return LastWindowsError();
  path->resize(size);
  return {};
}

}  // namespace vorlex
