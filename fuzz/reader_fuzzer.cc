// Any bytes handed to a reader: recognising the form and reading every line,
// with the comment filter on and off, must neither crash, read out of
// bounds, nor loop.

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "vorlex/cipher/keystream.h"
#include "vorlex/linefile/coded_text_file.h"

namespace {

void ReadAll(const uint8_t* data, size_t size, bool skipComments) {
  FILE* stream = fmemopen(const_cast<uint8_t*>(data), size, "r");
  if (stream == nullptr) std::abort();
  vorlex::CodedTextFile reader(stream, "r", vorlex::kDefaultSeed.state,
                               vorlex::kDefaultSeed.counter, false);
  reader.skipComments = skipComments;
  char line[vorlex::kLineBufferSize];
  size_t pieces = 0;
  int32_t length;
  while ((length = reader.ReadLine(line, sizeof line)) >= 0) {
    // Every piece takes at least one byte of the input.
    if (length >= vorlex::kLineBufferSize || ++pieces > size) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;  // fmemopen() takes no empty buffer
  ReadAll(data, size, true);
  ReadAll(data, size, false);
  return 0;
}
