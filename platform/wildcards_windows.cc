#include <windows.h>

#include <algorithm>
#include <string_view>

#include "platform/system_windows.h"
#include "platform/wildcards.h"

namespace vorlex {

namespace {

constexpr char kWildcards[] = "*?";

// Where the last component of `pattern` begins: after its last slash or
// backslash, or after the colon of a drive ("C:*.txt").
size_t LastComponentOf(const std::string& pattern) {
  const size_t separator = pattern.find_last_of("\\/");
  if (separator != std::string::npos) return separator + 1;
  return pattern.size() >= 2 && pattern[1] == ':' ? 2 : 0;
}

}  // namespace

std::error_code ExpandWildcards(const std::string& pattern,
                                std::vector<std::string>* names) {
  names->clear();
  const size_t last = LastComponentOf(pattern);
  if (pattern.find_first_of(kWildcards, last) == std::string::npos) {
    names->push_back(pattern);
    return {};
  }
  WIN32_FIND_DATAW entry;
  const HANDLE listing = FindFirstFileExW(
      SystemPath(pattern).c_str(), FindExInfoBasic, &entry,
      FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
  // ERROR_FILE_NOT_FOUND when nothing matches, ERROR_PATH_NOT_FOUND when
  // the folder is missing: both are missing files.
  if (listing == INVALID_HANDLE_VALUE) return LastWindowsError();
  const std::string folder = pattern.substr(0, last);
  std::error_code error;
  for (;;) {
    const std::wstring_view name = entry.cFileName;
    if (name != L"." && name != L"..") {
      names->push_back(folder + Narrow(entry.cFileName));
    }
    if (!FindNextFileW(listing, &entry)) {
      const DWORD code = GetLastError();
      if (code != ERROR_NO_MORE_FILES) error = WindowsError(code);
      break;
    }
  }
  FindClose(listing);
  // ".*" matches "." and ".." in every folder.
  if (!error && names->empty()) error = WindowsError(ERROR_FILE_NOT_FOUND);
  if (error) {
    names->clear();
    return error;
  }
  std::sort(names->begin(), names->end());
  return {};
}

}  // namespace vorlex
