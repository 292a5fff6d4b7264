// CodedTextFile: a text file read or written line by line, in plain or
// encoded form.
//
// The converted-file format: a text file of lines whose first line is the
// header "ZEB Version 2 Revision 13". In the plain form every line is
// readable text. In the encoded form every byte of value 32 to 126, from the
// header's first byte to the end of the file, is replaced through the
// keystream cipher (cipher/keystream.h), one keystream running on across line
// ends from the seed; all other bytes, line ends included, are stored
// unchanged, so the encoded file has the same lines as the plain one. A plain
// file without a header line is accepted as plain input.
//
// A reader recognises the file's form when it is constructed and deciphers
// what it reads; a writer writes the header line when it is constructed and
// enciphers what it writes. With `skipComments` on, comment lines (first
// non-blank character "#") and blank lines are passed over on reading and
// dropped on writing.
//
// Applications are better served by vorlex.h (LineReader, ReadText,
// WriteText), which gives whole lines as strings and says why a call failed.
// Direct use, reading settings whatever their form:
//
//   vorlex::CodedTextFile settings("app.conf", "r", vorlex::kDefaultSeed.state,
//                                  vorlex::kDefaultSeed.counter, false);
//   if (!settings.isOpen) ...;
//   char line[vorlex::kLineBufferSize];
//   while (settings.ReadLine(line, sizeof line) >= 0) ...;

#ifndef VORLEX_LINEFILE_CODED_TEXT_FILE_H_
#define VORLEX_LINEFILE_CODED_TEXT_FILE_H_

#include <cstdint>
#include <cstdio>
#include <memory>

#include "vorlex/export.h"

namespace vorlex {

// The size of a line buffer: lines come and go in pieces of at most
// kLineBufferSize - 1 bytes.
constexpr int32_t kLineBufferSize = 1024;

// The header line's pattern, and the version and revision this system
// writes.
constexpr const char kHeaderPattern[] = "ZEB Version %d Revision %d";
constexpr int32_t kFormatVersion = 2;
constexpr int32_t kFormatRevision = 13;

class VORLEX_EXPORT CodedTextFile {
 public:
  // Open `path` with the stream mode `mode` and settle the file's form.
  // With mode "w", a writer: it writes the header line, enciphered from the
  // keystream's start unless `plainOutput` is true. With mode "r", a
  // reader: it recognises a plain header, an enciphered header or no header,
  // and stands ready to read the first line after the header. The keystream
  // starts at `initialState` and `initialCounter`. If the file cannot be
  // opened, or `mode` is neither "r" nor "w" (the file is then not even
  // opened, so "w+" truncates nothing), `isOpen` is false and the object
  // reads and writes nothing.
  CodedTextFile(const char* path, const char* mode, int32_t initialState,
                int32_t initialCounter, bool plainOutput);

  // The same on a stream the caller has already opened with `mode`; the
  // object takes it over and closes it. A null `stream`, or a `mode` other
  // than "r" and "w" (the stream is then closed at once), leaves the object
  // not open.
  CodedTextFile(FILE* stream, const char* mode, int32_t initialState,
                int32_t initialCounter, bool plainOutput);

  // Close the file if it is open; a failure to close is not reported (call
  // Close() to learn of it).
  ~CodedTextFile();

  CodedTextFile(const CodedTextFile&) = delete;
  CodedTextFile& operator=(const CodedTextFile&) = delete;

  // Read the next line, deciphered when `isEncoded`, into `buffer` of `size`
  // bytes (at least 2) and put a NUL after it. With `skipComments` on,
  // comment and blank lines are passed over. A line longer than `size` - 2
  // bytes comes in pieces of at most `size` - 1 bytes; only the last piece
  // of a line has its line feed removed. NUL bytes inside a line are part of
  // it. On success, return the number of bytes now in `buffer` before the
  // added NUL; at the end of the file, on a read error (see HasFailed()) or
  // when not open, return -1.
  int32_t ReadLine(char* buffer, int32_t size);

  // Format the arguments printf-style, cut the result to at most
  // kLineBufferSize - 1 characters and write it as WriteText() does. No line
  // end is added: the format supplies it. Return what WriteText() returns.
  int32_t WriteLine(const char* format, ...)
      __attribute__((format(printf, 2, 3)));

  // Write the `length` bytes at `text`, NUL bytes included, cut to at most
  // kLineBufferSize - 1 bytes and enciphered when `isEncoded`. With
  // `skipComments` on, a comment or blank text is dropped and does not
  // advance the keystream. Return the number of bytes the stream took, which
  // is less than asked on a write error; 0 when not open or dropped.
  int32_t WriteText(const char* text, int32_t length);

  // Return true if a read or write on the file has failed, the reads that
  // recognised the form included.
  bool HasFailed() const;

  // Return true if a reader found a header line, plain or enciphered.
  bool HasHeader() const { return hasHeader_; }

  // Return the offset in the file of the next byte a reader's ReadLine()
  // would read, or -1 if the stream cannot tell (it is not a file). A
  // caller that takes the rest of the file from there, through the
  // keystream in `cipherState` and `cipherCounter`, reads what ReadLine()
  // would have.
  int64_t Tell() const;

  // Write out pending output and close the file. On success, return true;
  // on error (an earlier read or write failed, or the close did), false.
  // Either way the object is no longer open.
  bool Close();

  // Transform the first `length` bytes of `buffer` in place through this
  // object's keystream, advancing `cipherState` and `cipherCounter`.
  void Transform(char* buffer, int32_t length);

  // Return the floored remainder of `value` modulo 95, in 0 to 94.
  static int32_t ReduceMod95(int32_t value);

  // The open file; null when opening failed or after Close().
  FILE* file;
  // The keystream's state and position counter; the stream runs on across
  // every line this object transforms.
  int32_t cipherState;
  int32_t cipherCounter;
  // True: ReadLine() deciphers and WriteText() enciphers.
  bool isEncoded;
  // One more for every piece ReadLine() reads (those passed over included)
  // and every text written (the header line included); it stops at
  // INT32_MAX.
  int32_t lineCount;
  // The header's numbers: -1 until a header is parsed or written.
  int32_t revision;
  int32_t version;
  bool isOpen;
  // Pass over comment and blank lines on reading, drop them on writing.
  // True after a reader's construction, false after a writer's.
  bool skipComments;

 private:
  void SettleForm(const char* mode, bool plainOutput);
  bool ReadPlainHeader();
  bool ReadEncipheredHeader();
  void Rewind();
  void CountLine();
  bool FillReadAhead();
  int32_t ReadPiece(char* buffer, int32_t size);

  // Lines are cut from blocks read ahead of them, readAhead_[readStart_] to
  // readAhead_[readEnd_ - 1] not yet handed out.
  std::unique_ptr<char[]> readAhead_;
  size_t readStart_ = 0;
  size_t readEnd_ = 0;
  bool hasHeader_ = false;
  // A read or a seek failed while the form was recognised; the rewinds that
  // follow would forget it.
  bool recognitionFailed_ = false;
};

// Copy the next line that `reader` returns to `writer` through `buffer`,
// with its line end put back. A piece that filled the buffer goes on without
// one (the cut in WriteText() drops it), so a long line goes on whole and
// the copy keeps every byte. On success, return what WriteText() returned;
// when `reader` has no more lines, return -1.
VORLEX_EXPORT int32_t CopyLine(CodedTextFile* reader, CodedTextFile* writer,
                               char (&buffer)[kLineBufferSize]);

// Skip the white space at the start of the NUL-terminated `text`, store in
// `*rest` a pointer to the first other character (or to the terminating NUL)
// and return that character, or 0 when `text` is all white space.
VORLEX_EXPORT char SkipSpace(const char* text, const char** rest);

// Return true if the `length` bytes at `text` form a comment line (the first
// byte that is not white space is "#") or a blank line (all white space).
// A NUL byte is not white space.
VORLEX_EXPORT bool IsCommentOrBlank(const char* text, int32_t length);

}  // namespace vorlex

#endif  // VORLEX_LINEFILE_CODED_TEXT_FILE_H_
