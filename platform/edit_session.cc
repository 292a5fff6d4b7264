#include "platform/edit_session.h"

#include <string_view>

#include "platform/file.h"
#include "platform/locked_file.h"

namespace vorlex {

namespace {

// Read the regular file `path` a block at a time, passing each to `take`
// until it returns false. A link, a folder or a FIFO that the editor put in
// its place is refused, not followed or waited on. On success, return an
// empty code; on error, the reason.
template <typename Take>
std::error_code ReadBlocks(const std::string& path, Take take) {
  UniqueFd file;
  if (std::error_code error =
          OpenWalkedFile(path, std::string::npos, &file)) {
    return error;
  }
  char block[64 * 1024];
  std::error_code error;
  int64_t got;
  while ((got = ReadOn(file.get(), block, sizeof block, &error)) > 0) {
    if (!take(std::string_view(block, static_cast<size_t>(got)))) break;
  }
  return got < 0 ? error : std::error_code();
}

// Whether the blocks of a file, taken in order, are exactly `text`, with
// nothing allocated.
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

}  // namespace

std::error_code ReadWholeFile(const std::string& path, std::string* text) {
  text->clear();
  return ReadBlocks(path, [text](std::string_view block) {
    text->append(block);
    return true;
  });
}

std::error_code HoldsText(const std::string& path, const std::string& text,
                          bool* same) {
  TextComparison comparison(text);
  std::error_code error = ReadBlocks(
      path, [&](std::string_view block) { return comparison.Take(block); });
  *same = comparison.Same();
  return error;
}

}  // namespace vorlex
