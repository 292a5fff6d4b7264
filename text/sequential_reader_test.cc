#include "text/sequential_reader.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/file.h"

namespace vorlex {
namespace {

// What text mode on a CR LF system reads from `bytes`, written the plain
// way: each CR directly followed by LF is dropped.
std::string CollapsedByDefinition(const std::string& bytes) {
  std::string text;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') {
      continue;
    }
    text += bytes[i];
  }
  return text;
}

// Everything a reader with `crLfAsLf` delivers from `bytes`, asked for
// `chunk` bytes at a time.
std::string ReadInChunks(const std::string& bytes, bool crLfAsLf,
                         size_t chunk) {
  UniqueFd fd;
  EXPECT_FALSE(MemoryFileOf(bytes, &fd));
  SequentialReader reader(fd.get(), crLfAsLf);
  std::string read;
  std::string buffer(chunk, '\0');
  for (;;) {
    std::error_code error;
    const int64_t got = reader.Read(&buffer[0], chunk, &error);
    EXPECT_GE(got, 0) << error.message();
    if (got <= 0) break;
    read.append(buffer, 0, static_cast<size_t>(got));
    // A short read is the end.
    if (static_cast<size_t>(got) < chunk) break;
  }
  return read;
}

TEST(SequentialReaderTest, ReadsCrLfAsLfAcrossEveryCut) {
  const std::string cases[] = {
      "Hello, World!\r\n",
      "a\rb\r\n",            // a lone CR stays
      "a\r\r\nb",            // CR, then a CR LF
      "end with CR\r",       // a CR at the very end stays
      "\r\n\r\n\r\n",
      "stop\x1a here?\r\nno, go on\r\n",  // 0x1A is a byte like any other
      "\n\r",
      std::string(700, '\r') + "\n" + std::string(3, '\r'),
  };
  for (const std::string& bytes : cases) {
    for (size_t chunk : {1, 2, 3, 5, 64, 4096}) {
      EXPECT_EQ(ReadInChunks(bytes, /*crLfAsLf=*/true, chunk),
                CollapsedByDefinition(bytes))
          << "input " << testing::PrintToString(bytes) << ", chunks of "
          << chunk;
    }
    EXPECT_EQ(ReadInChunks(bytes, /*crLfAsLf=*/false, 3), bytes)
        << "input " << testing::PrintToString(bytes) << " read as it is";
  }
}

}  // namespace
}  // namespace vorlex
