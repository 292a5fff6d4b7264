// What every system's edit session agrees on: the names of an edit's
// private folder and of the markers in it, and how a copy read back block
// by block is compared with the text it started with.

#ifndef VORLEX_PLATFORM_EDIT_FOLDER_H_
#define VORLEX_PLATFORM_EDIT_FOLDER_H_

#include <charconv>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>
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

// Whether the blocks of a file, taken in order, are exactly `text`, with
// nothing allocated: so that a copy too large to read back into memory is
// still found changed.
class TextComparison {
 public:
  explicit TextComparison(const std::string& text) : text_(text) {}

  // Take the next block. Return false once the file is known to differ:
  // what follows need not be read.
  bool Take(std::string_view block) {
    same_ = same_ && block.size() <= text_.size() - at_ &&
            text_.compare(at_, block.size(), block) == 0;
    at_ += block.size();
    return same_;
  }
  // Whether the blocks taken, all of the file, are the text.
  bool Same() const { return same_ && at_ == text_.size(); }

 private:
  const std::string& text_;
  size_t at_ = 0;
  bool same_ = true;
};

}  // namespace vorlex

#endif  // VORLEX_PLATFORM_EDIT_FOLDER_H_
