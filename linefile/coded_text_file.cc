#include "vorlex/linefile/coded_text_file.h"

#include <algorithm>
#include <cstdarg>
#include <cstring>

#include "platform/file.h"
#include "vorlex/cipher/keystream.h"

namespace vorlex {

namespace {

// The stream calls where the C libraries differ: an offset past 2 GiB,
// which `long` does not hold on Windows, and writing without taking the
// stream's lock, which an object used by one thread does not need (the
// Windows C library has no such call in every version).
#if defined(_WIN32)
int64_t StreamPosition(FILE* file) { return _ftelli64(file); }
size_t WriteUnlocked(const char* text, size_t length, FILE* file) {
  return std::fwrite(text, 1, length, file);
}
bool FailedUnlocked(FILE* file) { return std::ferror(file) != 0; }
#else
int64_t StreamPosition(FILE* file) { return ftello(file); }
size_t WriteUnlocked(const char* text, size_t length, FILE* file) {
  return fwrite_unlocked(text, 1, length, file);
}
bool FailedUnlocked(FILE* file) { return ferror_unlocked(file) != 0; }
#endif

constexpr const char kReaderMode[] = "r";
constexpr const char kWriterMode[] = "w";
// Big blocks keep the system calls of a large file few.
constexpr size_t kBlockSize = 64 * 1024;

// White space as the C locale has it; no byte of 128 or above is.
bool IsWhiteSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' ||
         c == '\r';
}

bool IsLineEndSpace(int c) { return c != '\n' && IsWhiteSpace(c); }

// Any other mode would open the file in a way the object does not handle:
// "w+" or "wb" would truncate it and then read nothing.
bool IsSupportedMode(const char* mode) {
  return std::strcmp(mode, kReaderMode) == 0 ||
         std::strcmp(mode, kWriterMode) == 0;
}

FILE* StreamInSupportedMode(FILE* stream, const char* mode) {
  if (stream != nullptr && !IsSupportedMode(mode)) {
    std::fclose(stream);
    return nullptr;
  }
  return stream;
}

}  // namespace

char SkipSpace(const char* text, const char** rest) {
  while (IsWhiteSpace(*text)) ++text;
  *rest = text;
  return *text;
}

bool IsCommentOrBlank(const char* text, int32_t length) {
  int32_t i = 0;
  while (i < length && IsWhiteSpace(text[i])) ++i;
  return i == length || text[i] == '#';
}

int32_t CopyLine(CodedTextFile* reader, CodedTextFile* writer,
                 char (&buffer)[kLineBufferSize]) {
  int32_t length = reader->ReadLine(buffer, kLineBufferSize);
  if (length < 0) return -1;
  buffer[length] = '\n';
  return writer->WriteText(buffer, length + 1);
}

CodedTextFile::CodedTextFile(const char* path, const char* mode,
                             int32_t initialState, int32_t initialCounter,
                             bool plainOutput)
    : CodedTextFile(IsSupportedMode(mode) ? OpenStream(path, mode) : nullptr,
                    mode, initialState, initialCounter, plainOutput) {}

CodedTextFile::CodedTextFile(FILE* stream, const char* mode,
                             int32_t initialState, int32_t initialCounter,
                             bool plainOutput)
    : file(StreamInSupportedMode(stream, mode)),
      cipherState(initialState),
      cipherCounter(initialCounter),
      isEncoded(false),
      lineCount(0),
      revision(-1),
      version(-1),
      isOpen(file != nullptr),
      skipComments(true) {
  if (isOpen) SettleForm(mode, plainOutput);
}

CodedTextFile::~CodedTextFile() {
  if (isOpen) std::fclose(file);
}

void CodedTextFile::SettleForm(const char* mode, bool plainOutput) {
  if (std::strcmp(mode, kWriterMode) == 0) {
    isEncoded = !plainOutput;
    skipComments = false;
    revision = kFormatRevision;
    version = kFormatVersion;
    char header[kLineBufferSize];
    std::snprintf(header, sizeof header, kHeaderPattern, kFormatVersion,
                  kFormatRevision);
    WriteLine("%s\n", header);
    return;
  }
  hasHeader_ = true;
  if (ReadPlainHeader()) return;
  Rewind();
  isEncoded = true;
  if (ReadEncipheredHeader()) return;
  Rewind();
  isEncoded = false;
  hasHeader_ = false;
}

// Back to the file's start for another try at the form. A seek that fails
// leaves the stream where it was, and reading on from there would take the
// middle of the file for its start: it fails the recognition as a failed
// read does.
void CodedTextFile::Rewind() {
  if (std::ferror(file) || std::fseek(file, 0, SEEK_SET) != 0) {
    recognitionFailed_ = true;
  }
  std::clearerr(file);
  readStart_ = readEnd_ = 0;
}

// A plain header is parsed straight from the stream, so it may run across
// line ends. What follows the revision number up to the line end is taken
// with the header when it is only white space, so that converting a file
// back and forth does not add an empty line; other text there is left to be
// read as the first line.
bool CodedTextFile::ReadPlainHeader() {
  if (std::fscanf(file, kHeaderPattern, &version, &revision) != 2) {
    return false;
  }
  const int64_t after_number = StreamPosition(file);
  int c;
  do {
    c = std::getc(file);
  } while (IsLineEndSpace(c));
  // Text follows on the header's line: back to where it starts. A stream
  // that cannot tell that place, or go back to it, would lose it.
  if (after_number < 0 || (c != '\n' && c != EOF &&
                           std::fseek(file, static_cast<long>(after_number),
                                      SEEK_SET) != 0)) {
    recognitionFailed_ = true;
  }
  return true;
}

// An enciphered header is the first line that does not decipher to a
// comment or blank line; the keystream runs on over those passed over.
bool CodedTextFile::ReadEncipheredHeader() {
  char line[kLineBufferSize];
  return ReadLine(line, sizeof line) >= 0 &&
         std::sscanf(line, kHeaderPattern, &version, &revision) == 2;
}

bool CodedTextFile::FillReadAhead() {
  if (!readAhead_) readAhead_.reset(new char[kBlockSize]);
  readStart_ = 0;
  readEnd_ = std::fread(readAhead_.get(), 1, kBlockSize, file);
  return readEnd_ > 0;
}

// Read up to and including the next line feed, at most `size` - 1 bytes,
// deciphered when `isEncoded`, and put a NUL after them. Return the number
// of bytes read.
int32_t CodedTextFile::ReadPiece(char* buffer, int32_t size) {
  size_t length = 0;
  size_t room = static_cast<size_t>(size) - 1;
  while (length < room) {
    if (readStart_ == readEnd_ && !FillReadAhead()) break;
    const char* start = readAhead_.get() + readStart_;
    size_t available = std::min(readEnd_ - readStart_, room - length);
    const void* line_feed = std::memchr(start, '\n', available);
    size_t taken = line_feed != nullptr
                       ? static_cast<const char*>(line_feed) - start + 1
                       : available;
    if (isEncoded) {
      TransformKeystream(start, buffer + length, taken, &cipherState,
                         &cipherCounter);
    } else {
      std::memcpy(buffer + length, start, taken);
    }
    length += taken;
    readStart_ += taken;
    if (line_feed != nullptr) break;
  }
  buffer[length] = '\0';
  return static_cast<int32_t>(length);
}

int32_t CodedTextFile::ReadLine(char* buffer, int32_t size) {
  if (!isOpen) return -1;
  for (;;) {
    int32_t length = ReadPiece(buffer, size);
    if (length == 0) return -1;
    CountLine();
    if (skipComments && IsCommentOrBlank(buffer, length)) continue;
    if (buffer[length - 1] == '\n') buffer[--length] = '\0';
    return length;
  }
}

int32_t CodedTextFile::WriteLine(const char* format, ...) {
  char text[kLineBufferSize];
  va_list args;
  va_start(args, format);
  int formatted = std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (formatted < 0) return 0;
  return WriteText(text, formatted);
}

int32_t CodedTextFile::WriteText(const char* text, int32_t length) {
  if (length > kLineBufferSize - 1) length = kLineBufferSize - 1;
  if (!isOpen) return 0;
  if (skipComments && IsCommentOrBlank(text, length)) return 0;
  CountLine();
  char enciphered[kLineBufferSize];
  if (isEncoded) {
    TransformKeystream(text, enciphered, static_cast<size_t>(length),
                       &cipherState, &cipherCounter);
    text = enciphered;
  }
  return static_cast<int32_t>(
      WriteUnlocked(text, static_cast<size_t>(length), file));
}

int64_t CodedTextFile::Tell() const {
  if (!isOpen) return -1;
  const int64_t position = StreamPosition(file);
  if (position < 0) return -1;
  // The stream stands after the block read ahead; part of it is not
  // handed out yet.
  return static_cast<int64_t>(position) -
         static_cast<int64_t>(readEnd_ - readStart_);
}

void CodedTextFile::CountLine() {
  if (lineCount < INT32_MAX) ++lineCount;
}

bool CodedTextFile::HasFailed() const {
  return isOpen && (recognitionFailed_ || FailedUnlocked(file));
}

bool CodedTextFile::Close() {
  if (!isOpen) return false;
  bool failed = std::ferror(file) != 0;
  failed |= std::fclose(file) != 0;
  file = nullptr;
  isOpen = false;
  return !failed;
}

void CodedTextFile::Transform(char* buffer, int32_t length) {
  TransformKeystream(buffer, static_cast<size_t>(length), &cipherState,
                     &cipherCounter);
}

int32_t CodedTextFile::ReduceMod95(int32_t value) {
  return vorlex::ReduceMod95(value);
}

}  // namespace vorlex
