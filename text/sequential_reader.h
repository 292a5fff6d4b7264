// Input read once, front to back: a pipe, or a file whose line ends are
// read as a system with CR LF text files reads them.

#ifndef VORLEX_TEXT_SEQUENTIAL_READER_H_
#define VORLEX_TEXT_SEQUENTIAL_READER_H_

#include <cstddef>
#include <cstdint>
#include <system_error>

namespace vorlex {

class SequentialReader {
 public:
  // Read `fd` from where it stands. With `crLfAsLf`, each CR LF pair is
  // delivered as one LF, as text mode reads a file where it stores line
  // ends so; a lone CR stays, and the byte 0x1A is a byte like any other.
  SequentialReader(int fd, bool crLfAsLf) : fd_(fd), crlf_(crLfAsLf) {}

  // Read until `size` bytes are in `data` or the input ends. Return the
  // number read, or -1 with the reason in `*error`.
  int64_t Read(void* data, size_t size, std::error_code* error);

 private:
  const int fd_;
  const bool crlf_;
  // A byte read to learn whether the CR before it ended a line, not yet
  // delivered; -1 for none.
  int held_ = -1;
  bool ended_ = false;
};

}  // namespace vorlex

#endif  // VORLEX_TEXT_SEQUENTIAL_READER_H_
