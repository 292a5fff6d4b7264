#include "vorlex/text/text_file.h"

#include <errno.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "base/out_of_memory.h"
#include "platform/file.h"
#include "platform/last_error.h"
#include "platform/locked_file.h"
#include "platform/replacement.h"
#include "text/coded_input.h"
#include "text/form_stream.h"
#include "text/locked_text.h"
#include "vorlex/linefile/coded_text_file.h"

namespace vorlex {

namespace {

// A new file under a name that was free may meet one made meanwhile; the
// write then starts over on that one, this many times at most.
constexpr int kWriteAttempts = 10;

}  // namespace

std::error_code WriteLockedText(const LockedFile& file, std::string_view text,
                                Form form, const KeystreamSeed& seed) {
  if (!IsWritableForm(form)) {
    return std::make_error_code(std::errc::invalid_argument);
  }
  Replacement replacement(file);
  FILE* stream;
  if (std::error_code error = replacement.Create(&stream)) return error;
  errno = 0;
  FormStream writer(stream, form, seed);
  const bool written = writer.Write(text);
  if (!writer.Close() || !written) return LastError();
  if (std::error_code error = replacement.Finish()) return error;
  if (std::error_code error = replacement.Sync()) return error;
  return replacement.Commit();
}

namespace {

// The text `file` holds from where it stands, in a string.
std::error_code TextOf(CodedTextFile* file, std::string* text) {
  MemoryStream memory;
  std::error_code error;
  if (memory.stream() != nullptr) error = CopyTextOf(file, memory.stream());
  std::error_code taken = memory.Take(text);
  return error ? error : taken;
}

}  // namespace

std::error_code ReadLockedText(const LockedFile& file,
                               const KeystreamSeed& seed, std::string* text,
                               Form* form) {
  return OutOfMemoryAsError([&]() -> std::error_code {
    UniqueFd fd;
    if (std::error_code error = Duplicate(file.fd(), &fd)) return error;
    std::unique_ptr<CodedTextFile> reader;
    if (std::error_code error =
            OpenTextReader(fd.release(), seed, &reader, form)) {
      return error;
    }
    return TextOf(reader.get(), text);
  });
}

std::error_code ReadText(const std::string& path, std::string* text,
                         const KeystreamSeed& seed) {
  return OutOfMemoryAsError([&]() -> std::error_code {
    text->clear();
    std::unique_ptr<CodedTextFile> file;
    Form form;
    if (std::error_code error = OpenTextReader(path, seed, &file, &form)) {
      return error;
    }
    return TextOf(file.get(), text);
  });
}

std::error_code CopyText(std::FILE* input, std::FILE* output,
                         const KeystreamSeed& seed) {
  return OutOfMemoryAsError([&]() -> std::error_code {
    UniqueFd fd;
    if (std::error_code error = Duplicate(fileno(input), &fd)) return error;
    std::unique_ptr<CodedTextFile> file;
    Form form;
    if (std::error_code error =
            OpenTextReader(fd.release(), seed, &file, &form)) {
      return error;
    }
    return CopyTextOf(file.get(), output);
  });
}

std::error_code WriteText(const std::string& path, std::string_view text,
                          Form form, const KeystreamSeed& seed) {
  return OutOfMemoryAsError([&]() -> std::error_code {
    for (int attempt = 0; attempt < kWriteAttempts; ++attempt) {
      LockedFile file;
      LockedFile::OpenOptions missing_is_new;
      missing_is_new.mayBeMissing = true;
      if (std::error_code error = file.Open(path, missing_is_new)) {
        return error;
      }
      std::error_code error = WriteLockedText(file, text, form, seed);
      // Someone made the file between the look and the rename: write
      // again, now over theirs, as a rewrite of it.
      if (error != std::errc::file_exists || file.exists()) return error;
    }
    return std::make_error_code(std::errc::file_exists);
  });
}

std::error_code DetectForm(const std::string& path, Form* form,
                           const KeystreamSeed& seed) {
  return OutOfMemoryAsError([&]() -> std::error_code {
    std::unique_ptr<CodedTextFile> file;
    return OpenCodedInput(path, seed, &file, form);
  });
}

std::error_code DetectForm(std::FILE* input, Form* form,
                           const KeystreamSeed& seed) {
  return OutOfMemoryAsError([&]() -> std::error_code {
    // Its own descriptor, with an offset of its own, leaves `input` where it
    // was.
    UniqueFd own;
    if (std::error_code error = Reopen(fileno(input), &own)) return error;
    std::unique_ptr<CodedTextFile> file;
    return OpenCodedDescriptor(own.release(), seed, &file, form);
  });
}

}  // namespace vorlex
