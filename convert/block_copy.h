// Moving the body of a file, after its header, through the keystream in
// large blocks, with reading ahead and writing behind on a second thread.

#ifndef VORLEX_CONVERT_BLOCK_COPY_H_
#define VORLEX_CONVERT_BLOCK_COPY_H_

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <system_error>

#include "text/sequential_reader.h"

namespace vorlex {

// 512 KiB blocks keep the calls few and the memory flat: 2 MiB in all.
constexpr size_t kBodyBlockSize = 512 * 1024;

struct BodyCopy {
  // Read with pread() from `inputOffset` to `inputEnd`, or to the end of
  // the file for -1: a file that another program keeps appending to is
  // taken as it was when the copy began.
  int input = -1;
  int64_t inputOffset = 0;
  int64_t inputEnd = -1;
  // Read from this instead, from where it stands to its end: a pipe, or a
  // file whose CR LF line ends are read as LF.
  SequentialReader* sequential = nullptr;
  // Bytes that come before what is read; only with `sequential`.
  std::string_view head;
  // Written with write() at its own offset: a file or a pipe.
  int output = -1;
  // The keystream the body goes through, advanced as it goes; null state
  // and counter copy the body as it is.
  int32_t* state = nullptr;
  int32_t* counter = nullptr;
  // When not null, a second keystream the body goes through after the
  // first: what the first deciphered is enciphered again, under another
  // seed.
  int32_t* reencipherState = nullptr;
  int32_t* reencipherCounter = nullptr;
  // Copy the body exactly, with no line end added after its last line.
  bool exact = false;
  // Write each LF as CR LF, as text mode writes where it stores line ends
  // so.
  bool crLfOutput = false;
  // When not null, the bytes of 128 and above are added to it.
  uint64_t* highBytes = nullptr;
  // Ask the system to start writing `output` to the disk as it grows, so
  // that a sync at the end has less to wait for (a file, not a pipe).
  bool startWriteback = false;
  // The size of the blocks, four of which are in memory at once. A body
  // that fits one block is copied without a second thread.
  size_t blockSize = kBodyBlockSize;
};

// The bytes of bodies copied so far in this process, all files together,
// for a report of how far a run has come.
uint64_t BodyBytesCopied();

// Copy the body as `copy` says. Unless `copy.exact`, the bytes written are
// exactly those that copying it line by line through CodedTextFile
// (ReadLine() on a reader that stands at `inputOffset`, CopyLine() to a
// writer) would write: the body, transformed, and a line end after a last
// line that lacks one, unless that line fills a whole number of line
// buffers (1,023 bytes each), as the line copy cuts them.
//
// On success, return an empty code. On error, return the reason and store
// in `*readFailed` whether reading failed (otherwise writing did).
std::error_code CopyBody(const BodyCopy& copy, bool* readFailed);

}  // namespace vorlex

#endif  // VORLEX_CONVERT_BLOCK_COPY_H_
