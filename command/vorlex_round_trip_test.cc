// vorlex gives back every byte: encoding and then decoding a file, in place
// or as a filter, restores it exactly, and vorlex and Vorlex.exe read each
// other's files.

#include <string>
#include <vector>

#include "test/scoped_temp_dir.h"
#include "test/vorlex_fixture.h"

namespace vorlex {
namespace {

// The header line enciphered from the default seed, as every encoded file
// begins.
const std::string kEncipheredHeader = "s@pEF/qH sxUZ<]S;}JD{i~%g\n";

std::string HighBytes() {
  std::string bytes;
  for (int c = 128; c < 256; ++c) bytes += static_cast<char>(c);
  return bytes;
}

struct Text {
  const char* what;
  std::string bytes;
};

// Texts a line copy would not give back as they are.
const std::vector<Text>& Texts() {
  static const std::vector<Text> texts = {
      {"empty", ""},
      {"one line", kHello},
      {"no final line end", "{\"key\": [1, 2]}"},
      {"CRLF line ends", "a\r\nb\r\n"},
      {"NUL bytes", std::string("a\0b\n\0\n\0", 7)},
      {"bytes 128 to 255", HighBytes() + "\n" + HighBytes()},
      {"a last line of 1,023 bytes", "a\n" + std::string(1023, 'p')},
      {"a line of 5,000 bytes", std::string(5000, 'q') + "\nr\n"},
      {"a script", "#!/bin/sh\necho hi\n"},
      {"a header line with a blank after it",
       "ZEB Version 2 Revision 13 \nx\n"},
      {"a header line without its line end", "ZEB Version 2 Revision 13"},
      {"a header line with two blanks", "ZEB Version  2 Revision 13\nx\n"},
      {"a comment and blank lines", "# note\n\n \n\tx\n"},
  };
  return texts;
}

class VorlexRoundTripTest : public VorlexTest {};

TEST_F(VorlexRoundTripTest, EncodeThenDecodeGivesBackEveryByte) {
  for (const Text& text : Texts()) {
    SCOPED_TRACE(text.what);
    WriteFileBytes(Path("file"), text.bytes);
    // -f: some of the texts look binary.
    ToolRun encode = Vorlex({"encode", "-f", "file"});
    EXPECT_EQ(encode.status, 0) << encode.errors;
    const std::string encoded = Content("file");
    EXPECT_EQ(encoded.rfind(kEncipheredHeader, 0), 0u) << "no header";
    EXPECT_EQ(encoded.size(), kEncipheredHeader.size() + text.bytes.size());

    ToolRun cat = Vorlex({"cat", "file"});
    EXPECT_EQ(cat.status, 0) << cat.errors;
    EXPECT_TRUE(cat.output == text.bytes) << "cat";

    ToolRun decode = Vorlex({"decode", "-f", "file"});
    EXPECT_EQ(decode.status, 0) << decode.errors;
    EXPECT_TRUE(Content("file") == text.bytes) << "decoded in place";

    // As filters, the same bytes.
    ToolRun encode_filter =
        Vorlex({"encode", "-f", "-"}, WithInput(text.bytes));
    EXPECT_EQ(encode_filter.status, 0) << encode_filter.errors;
    EXPECT_TRUE(encode_filter.output == encoded) << "encode -";
    ToolRun decode_filter = Vorlex({"decode", "-f", "-"}, WithInput(encoded));
    EXPECT_EQ(decode_filter.status, 0) << decode_filter.errors;
    EXPECT_TRUE(decode_filter.output == text.bytes) << "decode -";
  }
}

TEST_F(VorlexRoundTripTest, EncodedBytesAreVorlexExeOnesForTextEndingALine) {
  // Vorlex.exe copies lines, and its tests hold it to the format: for a
  // text whose last line ends, both commands write the same bytes.
  for (const Text& text : Texts()) {
    if (text.bytes.empty() || text.bytes.back() != '\n' ||
        text.bytes.rfind("ZEB", 0) == 0) {
      continue;
    }
    SCOPED_TRACE(text.what);
    WriteFileBytes(Path("by vorlex"), text.bytes);
    WriteFileBytes(Path("by Vorlex.exe"), text.bytes);
    ASSERT_EQ(Vorlex({"encode", "-f", "by vorlex"}).status, 0);
    ASSERT_EQ(Exe({Path("by Vorlex.exe")}).status, 0);
    EXPECT_TRUE(Content("by vorlex") == Content("by Vorlex.exe"));
  }
  WriteFileBytes(Path("hello"), kHello);
  ASSERT_EQ(Vorlex({"encode", "hello"}).status, 0);
  EXPECT_EQ(Content("hello"), kHelloEncoded);
}

TEST_F(VorlexRoundTripTest, TheExactPlainHeaderLineBelongsToTheFormat) {
  // A file in the format's plain form, as Vorlex.exe writes it: its text
  // is what follows the header line, which encoding and decoding drop.
  for (const std::string line_end : {"\n", "\r\n"}) {
    SCOPED_TRACE(line_end == "\n" ? "LF" : "CR LF");
    const std::string plain = "ZEB Version 2 Revision 13" + line_end + kHello;
    WriteFileBytes(Path("notes"), plain);
    ToolRun status = Vorlex({"status", "notes"});
    EXPECT_EQ(status.output, "notes: plain\n");
    ToolRun cat = Vorlex({"cat", "notes"});
    EXPECT_EQ(cat.output, kHello);
    ASSERT_EQ(Vorlex({"encode", "notes"}).status, 0);
    EXPECT_EQ(Content("notes"), kHelloEncoded) << "header not doubled";

    WriteFileBytes(Path("notes"), plain);
    ToolRun decode = Vorlex({"decode", "-v", "notes"});
    EXPECT_EQ(decode.status, 0);
    EXPECT_EQ(decode.errors, "notes: decoded\n");
    EXPECT_EQ(Content("notes"), kHello);
  }
}

TEST_F(VorlexRoundTripTest, BothCommandsReadEachOthersFiles) {
  const std::string text = "line one\n# two\n\nthree\n";
  // vorlex's encoded file is the header line and the text, enciphered:
  // Vorlex.exe sees it as encoded and decodes it to the header and text.
  WriteFileBytes(Path("notes"), text);
  ASSERT_EQ(Vorlex({"encode", "notes"}).status, 0);
  ToolRun encode_only = Exe({Path("notes"), "-E"});
  EXPECT_EQ(encode_only.status, 1);
  EXPECT_EQ(encode_only.output, "");
  ASSERT_EQ(Exe({Path("notes")}).status, 0);
  EXPECT_EQ(Content("notes"), kHeader + text);

  // Vorlex.exe's plain file (the header line first) and its encoded file
  // both decode to the text alone.
  ToolRun decode_plain = Vorlex({"decode", "notes"});
  EXPECT_EQ(decode_plain.status, 0);
  EXPECT_EQ(Content("notes"), text);
  ASSERT_EQ(Exe({Path("notes")}).status, 0);
  // Vorlex.exe keeps the text it encoded beside the file.
  EXPECT_EQ(Vorlex({"status", "notes"}).output,
            "notes: encoded (notes.bak is plain)\n");
  ASSERT_EQ(Vorlex({"decode", "notes"}).status, 0);
  EXPECT_EQ(Content("notes"), text);
}

}  // namespace
}  // namespace vorlex
