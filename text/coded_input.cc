#include "text/coded_input.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "platform/file.h"
#include "platform/last_error.h"
#include "text/other_seed.h"
#include "vorlex/base/error.h"

namespace vorlex {

const std::string& HeaderLine() {
  static const std::string header = [] {
    char line[kLineBufferSize];
    std::snprintf(line, sizeof line, kHeaderPattern, kFormatVersion,
                  kFormatRevision);
    return std::string(line);
  }();
  return header;
}

Form FormOf(const CodedTextFile& reader) {
  if (reader.isEncoded) return Form::kEncoded;
  return reader.HasHeader() ? Form::kPlain : Form::kPlainWithoutHeader;
}

std::error_code OpenCodedInput(const std::string& path,
                               const KeystreamSeed& seed,
                               std::unique_ptr<CodedTextFile>* file,
                               Form* form) {
  UniqueFd fd;
  if (std::error_code error = OpenForReading(path, false, &fd)) return error;
  return OpenCodedDescriptor(fd.release(), seed, file, form);
}

std::error_code OpenCodedDescriptor(int fd, const KeystreamSeed& seed,
                                    std::unique_ptr<CodedTextFile>* file,
                                    Form* form) {
  UniqueFd owned(fd);
  FileFacts facts;
  if (!FactsOf(fd, &facts) && facts.folder) {
    return std::make_error_code(std::errc::is_a_directory);
  }
  FILE* stream;
  if (std::error_code error = StreamOf(&owned, "r", &stream)) return error;
  try {
    file->reset(
        new CodedTextFile(stream, "r", seed.state, seed.counter, false));
  } catch (const std::bad_alloc&) {
    // A reader that was never made, or whose making failed half way,
    // closes nothing: the stream, and any lock its descriptor shares, would
    // stay open.
    std::fclose(stream);
    throw;
  }
  if ((*file)->HasFailed()) return std::make_error_code(std::errc::io_error);
  (*file)->skipComments = false;
  *form = FormOf(**file);
  if (*form == Form::kPlainWithoutHeader) {
    bool other_seed;
    // A read that fails here fails the recognition, as one of the
    // reader's own does.
    if (JudgeOtherSeed(fileno((*file)->file), &other_seed)) {
      return std::make_error_code(std::errc::io_error);
    }
    if (other_seed) *form = Form::kOtherSeed;
  }
  return {};
}

namespace {

// `opened`, the result of opening a reader of `*form`, or Error::kOtherSeed
// for a file of that form.
std::error_code RefusingOtherSeed(std::error_code opened, const Form* form) {
  if (!opened && *form == Form::kOtherSeed) return Error::kOtherSeed;
  return opened;
}

}  // namespace

std::error_code OpenTextReader(const std::string& path,
                               const KeystreamSeed& seed,
                               std::unique_ptr<CodedTextFile>* file,
                               Form* form) {
  return RefusingOtherSeed(OpenCodedInput(path, seed, file, form), form);
}

std::error_code OpenTextReader(int fd, const KeystreamSeed& seed,
                               std::unique_ptr<CodedTextFile>* file,
                               Form* form) {
  return RefusingOtherSeed(OpenCodedDescriptor(fd, seed, file, form), form);
}

namespace {

// The length of the exact header line and its line end at the start of the
// file behind `fd`, or 0 if it does not begin with one.
std::error_code ExactHeaderLength(int fd, int64_t* length) {
  const std::string& header = HeaderLine();
  char start[kLineBufferSize];
  std::error_code error;
  const int64_t got = ReadAt(fd, start, header.size() + 2, 0, &error);
  if (got < 0) return error;
  *length = 0;
  if (static_cast<size_t>(got) <= header.size() ||
      std::memcmp(start, header.data(), header.size()) != 0) {
    return {};
  }
  const std::string_view end(start + header.size(), got - header.size());
  if (end.substr(0, 1) == "\n") {
    *length = static_cast<int64_t>(header.size() + 1);
  } else if (end.substr(0, 2) == "\r\n") {
    *length = static_cast<int64_t>(header.size() + 2);
  }
  return {};
}

}  // namespace

std::error_code FindTextStart(int fd, const KeystreamSeed& seed,
                              bool exactHeader, TextStart* start) {
  UniqueFd own;
  if (std::error_code error = Duplicate(fd, &own)) return error;
  // An earlier recognition may have left the shared offset anywhere.
  if (SeekToStart(own.get())) {
    return std::make_error_code(std::errc::io_error);
  }
  std::unique_ptr<CodedTextFile> reader;
  if (std::error_code error =
          OpenCodedDescriptor(own.release(), seed, &reader, &start->form)) {
    return error;
  }
  start->offset = 0;
  if (start->form == Form::kPlain && exactHeader) {
    if (ExactHeaderLength(fd, &start->offset)) {
      return std::make_error_code(std::errc::io_error);
    }
    if (start->offset == 0) start->form = Form::kPlainWithoutHeader;
  } else if (start->form == Form::kEncoded || start->form == Form::kPlain) {
    start->offset = reader->Tell();
    if (start->offset < 0) return std::make_error_code(std::errc::io_error);
    start->keystream = {reader->cipherState, reader->cipherCounter};
  }
  return {};
}

std::error_code ReadHead(SequentialReader* input, std::string* head,
                         UniqueFd* copy) {
  head->resize(kJudgedPrefixSize);
  std::error_code error;
  const int64_t got = input->Read(&(*head)[0], head->size(), &error);
  if (got < 0) return error;
  head->resize(static_cast<size_t>(got));
  return MemoryFileOf(*head, copy);
}

namespace {

// True if the file behind `stream` ends with a line feed. Line feeds are
// stored as they are in either form, so the last byte tells.
bool EndsWithLineFeed(FILE* stream) {
  FileFacts facts;
  char last;
  std::error_code error;
  return !FactsOf(fileno(stream), &facts) && facts.size > 0 &&
         ReadAt(fileno(stream), &last, 1, facts.size - 1, &error) == 1 &&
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
