#include "text/coded_input.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "text/last_error.h"

namespace vorlex {

Form FormOf(const CodedTextFile& reader) {
  if (reader.isEncoded) return Form::kEncoded;
  return reader.HasHeader() ? Form::kPlain : Form::kPlainWithoutHeader;
}

std::error_code OpenCodedInput(const std::string& path,
                               const KeystreamSeed& seed,
                               std::unique_ptr<CodedTextFile>* file,
                               Form* form) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return LastError();
  return OpenCodedDescriptor(fd, seed, file, form);
}

std::error_code OpenCodedDescriptor(int fd, const KeystreamSeed& seed,
                                    std::unique_ptr<CodedTextFile>* file,
                                    Form* form) {
  struct stat status;
  if (fstat(fd, &status) == 0 && S_ISDIR(status.st_mode)) {
    close(fd);
    return std::make_error_code(std::errc::is_a_directory);
  }
  FILE* stream = fdopen(fd, "r");
  if (stream == nullptr) {
    std::error_code error = LastError();
    close(fd);
    return error;
  }
  file->reset(new CodedTextFile(stream, "r", seed.state, seed.counter, false));
  if ((*file)->HasFailed()) return std::make_error_code(std::errc::io_error);
  (*file)->skipComments = false;
  *form = FormOf(**file);
  return {};
}

namespace {

// True if the file behind `stream` ends with a line feed. Line feeds are
// stored as they are in either form, so the last byte tells.
bool EndsWithLineFeed(FILE* stream) {
  struct stat status;
  char last;
  return fstat(fileno(stream), &status) == 0 && status.st_size > 0 &&
         pread(fileno(stream), &last, 1, status.st_size - 1) == 1 &&
         last == '\n';
}

}  // namespace

std::error_code CopyTextOf(CodedTextFile* file, FILE* output) {
  char piece[kLineBufferSize];
  int32_t length;
  // Every piece that ended with a line feed had it removed; only a full
  // piece had none. The very last one had one if the file ends with it, so
  // a line end is held back until the next piece shows it was there.
  bool line_end_held = false;
  while ((length = file->ReadLine(piece, sizeof piece)) >= 0) {
    if (line_end_held && std::fputc('\n', output) == EOF) break;
    if (std::fwrite(piece, 1, static_cast<size_t>(length), output) !=
        static_cast<size_t>(length)) {
      break;
    }
    line_end_held = length < kLineBufferSize - 1;
  }
  if (file->HasFailed()) return std::make_error_code(std::errc::io_error);
  if (line_end_held && EndsWithLineFeed(file->file)) std::fputc('\n', output);
  if (std::ferror(output)) return LastError();
  return {};
}

}  // namespace vorlex
