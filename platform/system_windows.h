// What the Windows implementations of this folder share: names in UTF-16 at
// the system's boundary, the system's error codes with its own messages,
// and the handle behind a C runtime descriptor.

#ifndef VORLEX_PLATFORM_SYSTEM_WINDOWS_H_
#define VORLEX_PLATFORM_SYSTEM_WINDOWS_H_

#include <windows.h>

#include <string>
#include <system_error>

#include "platform/file.h"

namespace vorlex {

// `text`, UTF-8, as UTF-16; bytes that are not UTF-8 become U+FFFD.
std::wstring Wide(const std::string& text);

// `text`, UTF-16, as UTF-8.
std::string Narrow(const std::wstring& text);

// `path` as the wide calls take it: absolute, with the \\?\ prefix that
// lifts the limit of 260 characters, and backslashes. On error (the
// current folder cannot be had), return the path as it is.
std::wstring SystemPath(const std::string& path);

// `argument` as one argument of a command line, as CommandLineToArgvW()
// and the C runtime split it: in double quotes, with each quote, and the
// backslashes just before a quote, escaped.
std::wstring QuotedArgument(const std::wstring& argument);

// The Windows error `code` as an error code whose message is the system's
// own (FormatMessageW) and which compares equal to the std::errc it means
// (ERROR_FILE_NOT_FOUND to errc::no_such_file_or_directory, ...).
std::error_code WindowsError(DWORD code);

// WindowsError(GetLastError()), or ERROR_GEN_FAILURE where the failed call
// left no code, so that a failure never reads as success; a name that is
// taken is errc::file_exists (IsGeneric()).
std::error_code LastWindowsError();

// The handle behind the descriptor `fd`, or INVALID_HANDLE_VALUE.
HANDLE HandleOf(int fd);

// A descriptor over `handle`, which it takes over (closing it on error
// too). On success, store it in `*fd` and return an empty code; on error,
// the reason.
std::error_code DescriptorOf(HANDLE handle, UniqueFd* fd);

// Open `path` (SystemPath() form) with CreateFileW() and the sharing that
// lets other programs read, write, rename and delete meanwhile, as POSIX
// does; with `folder`, a folder (FILE_FLAG_BACKUP_SEMANTICS). Links are
// followed unless `flags` holds FILE_FLAG_OPEN_REPARSE_POINT.
HANDLE OpenHandle(const std::wstring& path, DWORD access, DWORD disposition,
                  DWORD flags);

// The full path of the open file or folder `handle`, in SystemPath() form.
std::error_code PathOfHandle(HANDLE handle, std::wstring* path);

// The full path of `name` in the open folder `folder`, a descriptor.
std::error_code PathIn(int folder, const std::string& name,
                       std::wstring* path);

// The user this process runs as, from its token.
struct ProcessUser {
  TOKEN_USER user;
  // Room for the SID that `user` points into.
  unsigned char sid[SECURITY_MAX_SID_SIZE];
};

// Store the user this process runs as in `*found`. On success, return an
// empty code; on error, the reason.
std::error_code FindUser(ProcessUser* found);

// A security descriptor that makes `user` the owner and grants it alone
// full access, and nothing inherited from the folder above (a protected
// DACL); with `inherited`, what is made within a folder that has it
// inherits the same. On success, store it in `*descriptor`, to be freed
// with LocalFree(), and return an empty code; on error, the reason.
std::error_code UserOnlyDescriptor(PSID user, bool inherited,
                                   PSECURITY_DESCRIPTOR* descriptor);

}  // namespace vorlex

#endif  // VORLEX_PLATFORM_SYSTEM_WINDOWS_H_
