#include "text/text_file.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <new>

#include "linefile/coded_text_file.h"
#include "rewrite/locked_file.h"
#include "rewrite/replacement.h"
#include "text/coded_input.h"

namespace vorlex {

namespace {

// A new file under a name that was free may meet one made meanwhile; the
// write then starts over on that one, this many times at most.
constexpr int kWriteAttempts = 10;

// The reason the last failed call left in errno; EIO when it left none, so
// that a failure never reads as success.
std::error_code LastError() {
  return {errno != 0 ? errno : EIO, std::generic_category()};
}

// True if the file behind `stream` ends with a line feed. Line feeds are
// stored as they are in either form, so the last byte tells.
bool EndsWithLineFeed(FILE* stream) {
  struct stat status;
  char last;
  return fstat(fileno(stream), &status) == 0 && status.st_size > 0 &&
         pread(fileno(stream), &last, 1, status.st_size - 1) == 1 &&
         last == '\n';
}

// Write `text` to `stream` in `form`, the header line first unless
// kPlainWithoutHeader. Return true if the stream took every byte.
bool WriteForm(FILE* stream, std::string_view text, Form form,
               const KeystreamSeed& seed) {
  if (form == Form::kPlainWithoutHeader) {
    bool written =
        std::fwrite(text.data(), 1, text.size(), stream) == text.size();
    return (std::fclose(stream) == 0) && written;
  }
  CodedTextFile writer(stream, "w", seed.state, seed.counter,
                       form != Form::kEncoded);
  // The writer takes a line buffer at a time; the keystream runs on across
  // the cuts.
  for (size_t at = 0; at < text.size();) {
    int32_t piece = static_cast<int32_t>(
        std::min<size_t>(text.size() - at, kLineBufferSize - 1));
    if (writer.WriteText(text.data() + at, piece) != piece) break;
    at += static_cast<size_t>(piece);
  }
  return writer.Close();
}

std::error_code WriteLocked(const LockedFile& file, std::string_view text,
                            Form form, const KeystreamSeed& seed) {
  Replacement replacement(file);
  FILE* stream;
  if (std::error_code error = replacement.Create(&stream)) return error;
  errno = 0;
  if (!WriteForm(stream, text, form, seed)) return LastError();
  if (std::error_code error = replacement.Finish()) return error;
  return replacement.Commit();
}

}  // namespace

std::error_code ReadText(const std::string& path, std::string* text,
                         const KeystreamSeed& seed) {
  text->clear();
  std::unique_ptr<CodedTextFile> file;
  Form form;
  if (std::error_code error = OpenCodedInput(path, seed, &file, &form)) {
    return error;
  }
  char piece[kLineBufferSize];
  int32_t length;
  // Every piece that ended with a line feed had it removed; only a full
  // piece had none. The very last one had one if the file ends with it.
  bool line_end_taken = false;
  while ((length = file->ReadLine(piece, sizeof piece)) >= 0) {
    text->append(piece, static_cast<size_t>(length));
    line_end_taken = length < kLineBufferSize - 1;
    if (line_end_taken) text->push_back('\n');
  }
  if (file->HasFailed()) return std::make_error_code(std::errc::io_error);
  if (line_end_taken && !EndsWithLineFeed(file->file)) text->pop_back();
  return {};
}

std::error_code WriteText(const std::string& path, std::string_view text,
                          Form form, const KeystreamSeed& seed) {
  try {
    for (int attempt = 0; attempt < kWriteAttempts; ++attempt) {
      LockedFile file;
      if (std::error_code error = file.Open(path, /*mayBeMissing=*/true)) {
        return error;
      }
      std::error_code error = WriteLocked(file, text, form, seed);
      // Someone made the file between the look and the rename: write
      // again, now over theirs, as a rewrite of it.
      if (error != std::errc::file_exists || file.exists()) return error;
    }
    return std::make_error_code(std::errc::file_exists);
  } catch (const std::bad_alloc&) {
    return std::make_error_code(std::errc::not_enough_memory);
  }
}

std::error_code DetectForm(const std::string& path, Form* form,
                           const KeystreamSeed& seed) {
  std::unique_ptr<CodedTextFile> file;
  return OpenCodedInput(path, seed, &file, form);
}

}  // namespace vorlex
