// Any bytes converted as the tool converts them, to the encoded form and
// back, must come back whole: the lines read from the encoded and from the
// decoded file are the lines of the original, NULs, carriage returns, bytes
// 127 to 255 and long lines included, and both files have the same lines of
// the same lengths.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cipher/keystream.h"
#include "linefile/coded_text_file.h"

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

  const std::string encoded = Convert(original);
  reader = OpenReader(encoded);
  if (!reader->isEncoded || reader->version != 2 || reader->revision != 13 ||
      Pieces(reader) != lines) {
    std::abort();
  }
  delete reader;

  const std::string decoded = Convert(encoded);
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
