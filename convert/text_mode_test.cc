#include "convert/text_mode.h"

#include <gtest/gtest.h>

#include <string>

#include "test/scoped_temp_dir.h"

namespace vorlex {
namespace {

std::string WithCrLf(const std::string& text) {
  std::string bytes;
  for (char c : text) {
    if (c == '\n') bytes += '\r';
    bytes += c;
  }
  return bytes;
}

std::string WithoutCrLf(const std::string& bytes) {
  std::string text;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] != '\r' || i + 1 == bytes.size() || bytes[i + 1] != '\n') {
      text += bytes[i];
    }
  }
  return text;
}

// The file that converting `bytes` in place gives, with CR LF line ends or
// without.
std::string Converted(const std::string& bytes, bool crLfLineEnds) {
  ScopedTempDir dir;
  const std::string path = dir.Path("notes.txt");
  WriteFileBytes(path, bytes);
  EXPECT_FALSE(ConvertFileInTextMode(path, ConvertOptions(), crLfLineEnds, nullptr))
      << "input " << testing::PrintToString(bytes);
  EXPECT_EQ(ReadFileBytes(path + kBackupSuffix), bytes)
      << "backup of " << testing::PrintToString(bytes);
  return ReadFileBytes(path);
}

TEST(TextModeTest, CrLfLineEndsKnownAnswer) {
  const bool crlf = true;
  const std::string encoded =
      "s@pEF/qH sxUZ<]S;}JD{i~%g\r\n$)-b{feGN3Qr+\r\n";
  EXPECT_EQ(Converted("Hello, World!\r\n", crlf), encoded);
  EXPECT_EQ(Converted(encoded, crlf),
            "ZEB Version 2 Revision 13\r\nHello, World!\r\n");
}

// A file read with CR LF line ends converts as the same text with LF line
// ends does, every LF of the result then written as CR LF: both ways, and
// across the blocks a large file is read in.
TEST(TextModeTest, CrLfLineEndsAreTheLfConversionWithCrLf) {
  std::string long_lines;
  while (long_lines.size() < 1500 * 1024) {
    long_lines += "a line of some length, for the blocks to cut\r\n\r\n";
  }
  const std::string cases[] = {
      "Hello, World!\r\n",
      "no line end at the end",
      "a lone\rCR, and\r\n\r\nempty lines\r\n",
      "stop\x1a here?\r\nno, go on: 0x1A is a byte like any other\r\n",
      "CR at the end\r",
      "LF alone\nthen CR LF\r\n",
      "ZEB Version 2 Revision 13\r\nplain, with its header\r\n",
      long_lines,
  };
  const bool lf = false, crlf = true;
  for (const std::string& bytes : cases) {
    const std::string as_lf = Converted(WithoutCrLf(bytes), lf);
    const std::string encoded = Converted(bytes, crlf);
    EXPECT_EQ(encoded, WithCrLf(as_lf))
        << "input " << testing::PrintToString(bytes.substr(0, 80));
    EXPECT_EQ(Converted(encoded, crlf), WithCrLf(Converted(as_lf, lf)))
        << "decoding the encoded form of "
        << testing::PrintToString(bytes.substr(0, 80));
  }
}

}  // namespace
}  // namespace vorlex
