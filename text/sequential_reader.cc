#include "text/sequential_reader.h"

#include "platform/file.h"

namespace vorlex {

int64_t SequentialReader::Read(void* data, size_t size,
                               std::error_code* error) {
  if (!crlf_) return ReadOn(fd_, data, size, error);
  char* bytes = static_cast<char*>(data);
  size_t filled = 0;
  while (filled < size && !ended_) {
    size_t end = filled;
    if (held_ >= 0) {
      bytes[end++] = static_cast<char>(held_);
      held_ = -1;
    }
    int64_t got = ReadOn(fd_, bytes + end, size - end, error);
    if (got < 0) return -1;
    ended_ = static_cast<size_t>(got) < size - end;
    end += static_cast<size_t>(got);
    // Each CR LF becomes LF in place: the bytes only move down.
    size_t out = filled;
    for (size_t in = filled; in < end; ++in) {
      if (bytes[in] == '\r' && in + 1 < end && bytes[in + 1] == '\n') continue;
      if (bytes[in] == '\r' && in + 1 == end && !ended_) {
        // The byte after the last CR decides; one that is no LF waits for
        // the next round.
        char next;
        got = ReadOn(fd_, &next, 1, error);
        if (got < 0) return -1;
        if (got == 1 && next == '\n') {
          bytes[out++] = '\n';
          continue;
        }
        if (got == 1) held_ = static_cast<unsigned char>(next);
        ended_ = got == 0;
      }
      bytes[out++] = bytes[in];
    }
    filled = out;
  }
  return static_cast<int64_t>(filled);
}

}  // namespace vorlex
