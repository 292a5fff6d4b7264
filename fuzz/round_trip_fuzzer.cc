// Any bytes converted as the tool converts them, to the encoded form and
// back, must come back whole: the lines read from the encoded and from the
// decoded file are the lines of the original, NULs, carriage returns, bytes
// 127 to 255 and long lines included, and both files have the same lines of
// the same lengths.
//
// The conversion moves a file's body through the cipher in blocks; copying
// it line by line through CodedTextFile is its definition. For every input,
// the two must give the same bytes, with blocks of the default size (one
// block, no second thread) and with blocks small enough that the body
// takes many (the second thread reading ahead and writing behind).

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "convert/block_copy.h"
#include "vorlex/cipher/keystream.h"
#include "vorlex/convert/convert.h"
#include "vorlex/linefile/coded_text_file.h"

namespace {

using vorlex::CodedTextFile;
using vorlex::kDefaultSeed;

FILE* OpenBytes(const std::string& bytes) {
  FILE* stream = fmemopen(const_cast<char*>(bytes.data()), bytes.size(), "r");
  if (stream == nullptr) std::abort();
  return stream;
}

CodedTextFile* OpenReader(const std::string& bytes) {
  return new CodedTextFile(OpenBytes(bytes), "r", kDefaultSeed.state,
                           kDefaultSeed.counter, false);
}

// The pieces a reader returns, the comment filter off.
std::vector<std::string> Pieces(CodedTextFile* reader) {
  reader->skipComments = false;
  std::vector<std::string> pieces;
  char line[vorlex::kLineBufferSize];
  int32_t length;
  while ((length = reader->ReadLine(line, sizeof line)) >= 0) {
    pieces.emplace_back(line, length);
  }
  return pieces;
}

// Convert `bytes` as the tool does: the opposite form, header first.
std::string Convert(const std::string& bytes) {
  CodedTextFile* reader = OpenReader(bytes);
  char* buffer = nullptr;
  size_t size = 0;
  FILE* stream = open_memstream(&buffer, &size);
  if (stream == nullptr) std::abort();
  CodedTextFile writer(stream, "w", kDefaultSeed.state, kDefaultSeed.counter,
                       reader->isEncoded);
  reader->skipComments = false;
  char line[vorlex::kLineBufferSize];
  while (vorlex::CopyLine(reader, &writer, line) >= 0) {
  }
  delete reader;
  if (!writer.Close()) std::abort();
  std::string converted(buffer, size);
  std::free(buffer);
  return converted;
}

// A file in memory, with no name, holding `bytes`, read from its start.
FILE* MemoryFile(const std::string& bytes, const char* mode) {
  int fd = memfd_create("round-trip", MFD_CLOEXEC);
  if (fd < 0 ||
      write(fd, bytes.data(), bytes.size()) !=
          static_cast<ssize_t>(bytes.size()) ||
      lseek(fd, 0, SEEK_SET) != 0) {
    std::abort();
  }
  FILE* stream = fdopen(fd, mode);
  if (stream == nullptr) std::abort();
  return stream;
}

std::string ContentOf(int fd) {
  std::string content;
  char block[4096];
  ssize_t got;
  for (off_t at = 0; (got = pread(fd, block, sizeof block, at)) > 0;
       at += got) {
    content.append(block, static_cast<size_t>(got));
  }
  if (got < 0) std::abort();
  return content;
}

// Convert `bytes` through the library's whole-stream conversion.
std::string ConvertStream(const std::string& bytes) {
  FILE* input = MemoryFile(bytes, "r");
  FILE* output = MemoryFile("", "w");
  if (vorlex::ConvertStream(input, output, vorlex::ConvertOptions()) ||
      std::fflush(output) != 0) {
    std::abort();
  }
  std::string converted = ContentOf(fileno(output));
  std::fclose(input);
  std::fclose(output);
  return converted;
}

// Convert `bytes` with the body in blocks of `block_size` bytes.
std::string ConvertInBlocks(const std::string& bytes, size_t block_size) {
  FILE* input = MemoryFile(bytes, "r");
  CodedTextFile reader(input, "r", kDefaultSeed.state, kDefaultSeed.counter,
                       false);
  FILE* output = MemoryFile("", "w");
  int output_fd = dup(fileno(output));
  CodedTextFile writer(output, "w", kDefaultSeed.state, kDefaultSeed.counter,
                       reader.isEncoded);
  if (std::fflush(output) != 0) std::abort();
  vorlex::BodyCopy copy;
  copy.input = fileno(input);
  copy.inputOffset = reader.Tell();
  copy.output = fileno(output);
  CodedTextFile* keystream = reader.isEncoded ? &reader : &writer;
  copy.state = &keystream->cipherState;
  copy.counter = &keystream->cipherCounter;
  copy.blockSize = block_size;
  bool read_failed;
  if (copy.inputOffset < 0 || vorlex::CopyBody(copy, &read_failed) ||
      !writer.Close()) {
    std::abort();
  }
  std::string converted = ContentOf(output_fd);
  close(output_fd);
  return converted;
}

// Convert `bytes` each way; all must agree with the line copy.
std::string ConvertAllWays(const std::string& bytes, size_t block_size) {
  std::string by_lines = Convert(bytes);
  if (ConvertStream(bytes) != by_lines ||
      ConvertInBlocks(bytes, block_size) != by_lines) {
    std::abort();
  }
  return by_lines;
}

bool IsPrintable(char c) { return c >= 32 && c <= 126; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;  // fmemopen() takes no empty buffer
  const std::string original(reinterpret_cast<const char*>(data), size);
  CodedTextFile* reader = OpenReader(original);
  // An input that reads as encoded would be decoded, not encoded.
  bool encoded_already = reader->isEncoded;
  std::vector<std::string> lines = Pieces(reader);
  delete reader;
  if (encoded_already) return 0;

  // Blocks from 1 to 1,100 bytes: around a line piece's 1,023 and far
  // below it.
  const size_t block_size = 1 + (data[0] * 256u + data[size - 1]) % 1100;
  const std::string encoded = ConvertAllWays(original, block_size);
  reader = OpenReader(encoded);
  if (!reader->isEncoded || reader->version != 2 || reader->revision != 13 ||
      Pieces(reader) != lines) {
    std::abort();
  }
  delete reader;

  const std::string decoded = ConvertAllWays(encoded, block_size);
  reader = OpenReader(decoded);
  if (reader->isEncoded || reader->version != 2 || reader->revision != 13 ||
      Pieces(reader) != lines) {
    std::abort();
  }
  delete reader;

  // The encoded form differs from the plain one only where a byte is
  // printable.
  if (encoded.size() != decoded.size()) std::abort();
  for (size_t i = 0; i < encoded.size(); ++i) {
    if (IsPrintable(encoded[i]) != IsPrintable(decoded[i])) std::abort();
    if (!IsPrintable(encoded[i]) && encoded[i] != decoded[i]) std::abort();
  }
  return 0;
}
