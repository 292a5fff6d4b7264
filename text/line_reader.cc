#include "vorlex/text/line_reader.h"

#include <new>

#include "base/out_of_memory.h"
#include "text/coded_input.h"
#include "vorlex/linefile/coded_text_file.h"

namespace vorlex {

LineReader::LineReader(const std::string& path, const ReadOptions& options)
    : options_(options) {
  error_ = OutOfMemoryAsError(
      [&] { return OpenTextReader(path, options.seed, &file_, &form_); });
  if (error_) file_.reset();
}

LineReader::~LineReader() = default;

bool LineReader::Next(std::string* line) {
  if (!file_) return false;
  try {
    return NextLine(line);
  } catch (const std::bad_alloc&) {
    error_ = std::make_error_code(std::errc::not_enough_memory);
    file_.reset();
    return false;
  }
}

bool LineReader::NextLine(std::string* line) {
  char piece[kLineBufferSize];
  for (;;) {
    line->clear();
    // A line longer than a buffer comes in full pieces without a line
    // end; the first shorter piece ends it.
    int32_t length;
    bool any = false;
    while ((length = file_->ReadLine(piece, sizeof piece)) >= 0) {
      any = true;
      line->append(piece, static_cast<size_t>(length));
      if (length < kLineBufferSize - 1) break;
    }
    if (file_->HasFailed()) {
      error_ = std::make_error_code(std::errc::io_error);
      file_.reset();
      return false;
    }
    if (!any) return false;
    if (!options_.keepCarriageReturns && !line->empty() &&
        line->back() == '\r') {
      line->pop_back();
    }
    if (options_.skipComments &&
        IsCommentOrBlank(line->data(), static_cast<int32_t>(line->size()))) {
      continue;
    }
    return true;
  }
}

}  // namespace vorlex
