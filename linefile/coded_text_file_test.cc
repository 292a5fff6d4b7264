#include "vorlex/linefile/coded_text_file.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "test/scoped_temp_dir.h"
#include "vorlex/cipher/keystream.h"

namespace vorlex {
namespace {

const std::string kHeader = "ZEB Version 2 Revision 13\n";

class CodedTextFileTest : public testing::Test {
 protected:
  // A reader on a file holding `content`, started from the default seed.
  CodedTextFile* OpenReader(const std::string& content) {
    WriteFileBytes(path_, content);
    reader_.reset(new CodedTextFile(path_.c_str(), "r", kDefaultSeed.state,
                                    kDefaultSeed.counter, false));
    return reader_.get();
  }

  CodedTextFile* OpenWriter(bool plainOutput) {
    writer_.reset(new CodedTextFile(path_.c_str(), "w", kDefaultSeed.state,
                                    kDefaultSeed.counter, plainOutput));
    return writer_.get();
  }

  // Every line `file` returns, as strings that keep any NUL bytes.
  static std::vector<std::string> ReadAll(CodedTextFile* file) {
    std::vector<std::string> lines;
    char buffer[kLineBufferSize];
    int32_t length;
    while ((length = file->ReadLine(buffer, sizeof buffer)) >= 0) {
      lines.emplace_back(buffer, length);
    }
    return lines;
  }

  ScopedTempDir dir_;
  std::string path_ = dir_.Path("file.txt");
  std::unique_ptr<CodedTextFile> reader_;
  std::unique_ptr<CodedTextFile> writer_;
};

TEST_F(CodedTextFileTest, RecognisesPlainForms) {
  struct Case {
    std::string content;
    bool has_header;
    int32_t version;
    int32_t revision;
    std::vector<std::string> lines;  // read with the comment filter off
  } cases[] = {
      {"", false, -1, -1, {}},
      {kHeader, true, 2, 13, {}},
      {"ZEB Version 2 Revision 13", true, 2, 13, {}},
      {kHeader + "next\n", true, 2, 13, {"next"}},
      {"ZEB Version 2 Revision 13 \t\r\nnext\n", true, 2, 13, {"next"}},
      {"ZEB Version 2 Revision 13 extra\nnext\n",
       true,
       2,
       13,
       {" extra", "next"}},
      {"ZEB Version 7 Revision 99\n", true, 7, 99, {}},
      {"ZEBVersion2Revision13\nx\n", true, 2, 13, {"x"}},
      {"ZEB  Version  2  Revision  13\nx\n", true, 2, 13, {"x"}},
      {"ZEB Version +2 Revision +13\nx\n", true, 2, 13, {"x"}},
      {"ZEB\nVersion\n2\nRevision\n13\nx\n", true, 2, 13, {"x"}},
      {" ZEB Version 2 Revision 13\n",
       false,
       -1,
       -1,
       {" ZEB Version 2 Revision 13"}},
      {"ZEB version 2 Revision 13\n",
       false,
       -1,
       -1,
       {"ZEB version 2 Revision 13"}},
      {"ZEB Version 2 Revision x\n",
       false,
       2,
       -1,
       {"ZEB Version 2 Revision x"}},
      {"# settings\nkey = value\n",
       false,
       -1,
       -1,
       {"# settings", "key = value"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "content: \"" << c.content << "\"");
    CodedTextFile* reader = OpenReader(c.content);
    ASSERT_TRUE(reader->isOpen);
    EXPECT_FALSE(reader->isEncoded);
    EXPECT_EQ(reader->version, c.version);
    EXPECT_EQ(reader->revision, c.revision);
    reader->skipComments = false;
    EXPECT_EQ(ReadAll(reader), c.lines);
  }
}

TEST_F(CodedTextFileTest, WritersWriteTheHeaderFirst) {
  CodedTextFile* encoded = OpenWriter(false);
  EXPECT_TRUE(encoded->isEncoded);
  EXPECT_FALSE(encoded->skipComments);
  EXPECT_EQ(encoded->version, 2);
  EXPECT_EQ(encoded->revision, 13);
  EXPECT_EQ(encoded->WriteLine("%s\n", "Hello, World!"), 14);
  EXPECT_TRUE(encoded->Close());
  EXPECT_EQ(ReadFileBytes(path_), "s@pEF/qH sxUZ<]S;}JD{i~%g\n$)-b{feGN3Qr+\n");

  CodedTextFile* plain = OpenWriter(true);
  EXPECT_FALSE(plain->isEncoded);
  EXPECT_EQ(plain->WriteLine("%s\n", "Hello, World!"), 14);
  EXPECT_TRUE(plain->Close());
  EXPECT_EQ(ReadFileBytes(path_), kHeader + "Hello, World!\n");
}

TEST_F(CodedTextFileTest, ReadsBackWhatAnEncipheringWriterWrote) {
  const std::vector<std::string> lines = {"# a comment", "", "  ",
                                          "key = value", "\t\x01\x7f\xe9"};
  CodedTextFile* writer = OpenWriter(false);
  for (const std::string& line : lines) writer->WriteLine("%s\n", line.c_str());
  ASSERT_TRUE(writer->Close());

  CodedTextFile* reader = OpenReader(ReadFileBytes(path_));
  EXPECT_TRUE(reader->isEncoded);
  EXPECT_EQ(reader->version, 2);
  EXPECT_EQ(reader->revision, 13);
  reader->skipComments = false;
  EXPECT_EQ(ReadAll(reader), lines);

  // With the filter on, an application sees only the meaningful lines.
  reader = OpenReader(ReadFileBytes(path_));
  EXPECT_EQ(ReadAll(reader),
            (std::vector<std::string>{"key = value", "\t\x01\x7f\xe9"}));
}

TEST_F(CodedTextFileTest, EncipheredHeaderMayFollowCommentLines) {
  std::string content = "# note\n\n   \n" + kHeader + "body\n";
  int32_t state = kDefaultSeed.state;
  int32_t counter = kDefaultSeed.counter;
  TransformKeystream(&content[0], content.size(), &state, &counter);

  CodedTextFile* reader = OpenReader(content);
  EXPECT_TRUE(reader->isEncoded);
  EXPECT_EQ(reader->version, 2);
  EXPECT_EQ(reader->revision, 13);
  reader->skipComments = false;
  EXPECT_EQ(ReadAll(reader), std::vector<std::string>{"body"});
}

TEST_F(CodedTextFileTest, LongLinesComeInPiecesThatRejoin) {
  struct Case {
    size_t length;
    bool line_feed;
    std::vector<size_t> pieces;
  } cases[] = {
      {1022, true, {1022}},          {1023, true, {1023, 0}},
      {1024, true, {1023, 1}},       {2046, true, {1023, 1023, 0}},
      {2047, true, {1023, 1023, 1}}, {1023, false, {1023}},
      {1024, false, {1023, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.length << " bytes, line feed " << c.line_feed);
    std::string line(c.length, 'x');
    CodedTextFile* reader = OpenReader(line + (c.line_feed ? "\n" : ""));
    reader->skipComments = false;
    std::vector<std::string> pieces = ReadAll(reader);
    ASSERT_EQ(pieces.size(), c.pieces.size());
    std::string rejoined;
    for (size_t i = 0; i < pieces.size(); ++i) {
      EXPECT_EQ(pieces[i].size(), c.pieces[i]) << "piece " << i;
      rejoined += pieces[i];
    }
    EXPECT_EQ(rejoined, line);
  }
}

TEST_F(CodedTextFileTest, CommentFilterPassesOverCommentAndBlankLines) {
  CodedTextFile* reader =
      OpenReader("   \n# word\n\n\t\n a #b\n\r\n \f\v# x\n");
  EXPECT_EQ(ReadAll(reader), std::vector<std::string>{" a #b"});

  // A NUL byte is not white space: such a line is text.
  reader = OpenReader(std::string("\0# x\n", 5));
  EXPECT_EQ(ReadAll(reader), std::vector<std::string>{std::string("\0# x", 4)});

  CodedTextFile* writer = OpenWriter(true);
  writer->skipComments = true;
  EXPECT_EQ(writer->WriteLine("%s\n", "  # dropped"), 0);
  EXPECT_EQ(writer->WriteLine("\t\n"), 0);
  EXPECT_EQ(writer->WriteLine("%s\n", "kept"), 5);
  ASSERT_TRUE(writer->Close());
  EXPECT_EQ(ReadFileBytes(path_), kHeader + "kept\n");
}

TEST_F(CodedTextFileTest, NulBytesAreKept) {
  const std::string line("a\0b\0\0c", 6);
  CodedTextFile* reader = OpenReader(kHeader + line + "\n" + "d\n");
  reader->skipComments = false;
  EXPECT_EQ(ReadAll(reader), (std::vector<std::string>{line, "d"}));

  CodedTextFile* writer = OpenWriter(false);
  EXPECT_EQ(writer->WriteText((line + "\n").data(), 7), 7);
  ASSERT_TRUE(writer->Close());
  reader = OpenReader(ReadFileBytes(path_));
  EXPECT_TRUE(reader->isEncoded);
  reader->skipComments = false;
  EXPECT_EQ(ReadAll(reader), std::vector<std::string>{line});
}

TEST_F(CodedTextFileTest, WrittenTextIsCutTo1023Characters) {
  CodedTextFile* writer = OpenWriter(true);
  const std::string full(1023, 'y');
  EXPECT_EQ(writer->WriteLine("%s\n", full.c_str()), 1023);
  EXPECT_EQ(writer->WriteLine("%s\n", "next"), 5);
  EXPECT_EQ(writer->WriteText((full + "zz").data(), 1025), 1023);
  ASSERT_TRUE(writer->Close());
  EXPECT_EQ(ReadFileBytes(path_), kHeader + full + "next\n" + full);
}

TEST_F(CodedTextFileTest, AFileThatCannotBeOpenedReadsAndWritesNothing) {
  const std::string missing = dir_.Path("no/such/file");
  CodedTextFile reader(missing.c_str(), "r", 1, 2, false);
  CodedTextFile writer(missing.c_str(), "w", 1, 2, false);
  for (CodedTextFile* file : {&reader, &writer}) {
    EXPECT_FALSE(file->isOpen);
    EXPECT_FALSE(file->isEncoded);
    EXPECT_EQ(file->version, -1);
    char buffer[kLineBufferSize];
    EXPECT_EQ(file->ReadLine(buffer, sizeof buffer), -1);
    EXPECT_EQ(file->WriteLine("%s\n", "text"), 0);
    EXPECT_FALSE(file->Close());
  }
  EXPECT_FALSE(NameExists(missing));
}

TEST(SkipSpaceTest, FindsTheFirstCharacterThatIsNotWhiteSpace) {
  const char* rest = nullptr;
  const char text[] = " \t\r\n\v\fkey";
  EXPECT_EQ(SkipSpace(text, &rest), 'k');
  EXPECT_EQ(rest, text + 6);
  const char blank[] = " \t\n";
  EXPECT_EQ(SkipSpace(blank, &rest), 0);
  EXPECT_EQ(rest, blank + 3);
  EXPECT_EQ(SkipSpace("\xa0x", &rest), '\xa0');
}

// A mode the class does not handle opens nothing, so it cannot truncate or
// write over the file the way the stream library would take that mode.
TEST_F(CodedTextFileTest, OtherModesOpenNothing) {
  for (const char* mode : {"w+", "wb", "a", "r+", "rb", "x", ""}) {
    SCOPED_TRACE(mode);
    WriteFileBytes(path_, kHeader + "kept\n");
    CodedTextFile file(path_.c_str(), mode, kDefaultSeed.state,
                       kDefaultSeed.counter, true);
    EXPECT_FALSE(file.isOpen);
    EXPECT_EQ(file.WriteLine("%s\n", "written"), 0);
    EXPECT_EQ(ReadFileBytes(path_), kHeader + "kept\n");

    CodedTextFile adopted(std::fopen(path_.c_str(), "r"), mode,
                          kDefaultSeed.state, kDefaultSeed.counter, true);
    EXPECT_FALSE(adopted.isOpen);
  }
}

// The line counter is a signed 32-bit number: on a file of more than 2^31
// lines it stays at its largest value rather than overflowing.
TEST_F(CodedTextFileTest, LineCountStopsAtItsLargestValue) {
  CodedTextFile* reader = OpenReader("a\nb\n");
  CodedTextFile writer_file(dir_.Path("written.txt").c_str(), "w",
                            kDefaultSeed.state, kDefaultSeed.counter, true);
  CodedTextFile* writer = &writer_file;
  reader->skipComments = false;
  const int32_t largest = std::numeric_limits<int32_t>::max();
  reader->lineCount = largest - 1;
  writer->lineCount = largest;
  EXPECT_EQ(ReadAll(reader), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(reader->lineCount, largest);
  EXPECT_EQ(writer->WriteLine("%s\n", "c"), 2);
  EXPECT_EQ(writer->lineCount, largest);
}

}  // namespace
}  // namespace vorlex
