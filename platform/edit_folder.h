// What every system's edit session agrees on: the names of an edit's
// private folder and of the markers in it.

#ifndef VORLEX_PLATFORM_EDIT_FOLDER_H_
#define VORLEX_PLATFORM_EDIT_FOLDER_H_

#include <charconv>
#include <cstddef>
#include <cstring>
#include <string>
#include <system_error>

namespace vorlex {

// A private folder is named kEditFolderPrefix, the process's id, a dash and
// kEditFolderRandomLength letters and digits.
constexpr char kEditFolderPrefix[] = "vorlex-edit-";
constexpr size_t kEditFolderRandomLength = 6;
// Beside the copy, one line: the absolute path of the file edited. Written
// before the editor runs, while the folder's file system surely has room,
// and renamed to kKeptMarker, which needs none, when the edit is kept.
constexpr char kEditingMarker[] = ".vorlex-editing";
constexpr char kKeptMarker[] = ".vorlex-kept";

// Whether `name`, in the folder private folders are made in, has the name
// of one, and of which process: store its id in `*process`.
template <typename ProcessId>
bool IsEditFolderName(const char* name, ProcessId* process) {
  const size_t prefix = sizeof kEditFolderPrefix - 1;
  if (std::strncmp(name, kEditFolderPrefix, prefix) != 0) return false;
  const char* end = name + std::strlen(name);
  const auto [after, error] = std::from_chars(name + prefix, end, *process);
  return error == std::errc() && *process > 0 && *after == '-' &&
         static_cast<size_t>(end - (after + 1)) == kEditFolderRandomLength;
}

}  // namespace vorlex

#endif  // VORLEX_PLATFORM_EDIT_FOLDER_H_
