// End-to-end tests of vorlex cat and vorlex status, each in a fresh folder:
// the plain text byte for byte, one status line for each file, and nothing
// written, not even what a rewrite would tidy away.

#include <sys/stat.h>

#include <string>
#include <utility>
#include <vector>

#include "test/scoped_temp_dir.h"
#include "test/tool_fixture.h"
#include "test/vorlex_fixture.h"

namespace vorlex {
namespace {

class VorlexCatStatusTest : public VorlexTest {};

TEST_F(VorlexCatStatusTest, StatusSaysWhichFilesAreEncoded) {
  WriteFileBytes(Path("encoded.txt"), kHelloEncoded);
  WriteFileBytes(Path("plain.txt"), kHeader + kHello);
  WriteFileBytes(Path("header only.txt"), kHeader);
  WriteFileBytes(Path("no header.txt"), kHello);
  WriteFileBytes(Path("empty.txt"), "");
  WriteFileBytes(Path("binary.dat"), kBinary);
  MakeFolder("folder");
  const auto before = Snapshot();

  // One line for each FILE, in the order given; the failures on standard
  // error, and the others still said.
  ToolRun run =
      Vorlex({"status", "plain.txt", "missing.txt", "encoded.txt", "folder",
              "no header.txt", "header only.txt", "empty.txt", "binary.dat"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.output,
            "plain.txt: plain\n"
            "encoded.txt: encoded\n"
            "no header.txt: plain, no header\n"
            "header only.txt: plain\n"
            "empty.txt: plain, no header\n"
            "binary.dat: plain, no header\n");
  EXPECT_EQ(SortedLines(run.errors),
            (std::vector<std::string>{
                "vorlex: folder: Is a directory",
                "vorlex: missing.txt: No such file or directory"}));
  ExpectOnlyChanged(before, {});

  ToolRun all_there = Vorlex({"status", "encoded.txt", "./plain.txt"});
  EXPECT_EQ(all_there.status, 0);
  EXPECT_EQ(all_there.errors, "");
  EXPECT_EQ(all_there.output, "encoded.txt: encoded\n./plain.txt: plain\n");
}

TEST_F(VorlexCatStatusTest, CatPrintsThePlainTextByteForByte) {
  const std::string piece(1023, 'p');
  struct Case {
    const char* what;
    std::string text;
  } cases[] = {
      {"one line", kHello},
      {"empty", ""},
      {"no final line end", "a\nb"},
      {"CR and CRLF", "a\r\nb\rc\r\n\r\n"},
      {"NUL bytes", std::string("a\0b\n\0\n\0", 7)},
      {"control and high bytes", "\x01\x7f\xe9\xff\r\n\x1b[0m\n"},
      {"blank lines", "\n\n \n\t\n"},
      {"last line of exactly one piece", "a\n" + piece},
      {"last line of two pieces", "a\n" + piece + piece},
      {"megabytes of long lines", LongText(3 << 20)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Clear();
    WriteFileBytes(Path("plain"), c.text);
    WriteFileBytes(Path("with header"), kHeader + c.text);
    const std::string encoded = OtherForm(c.text);
    WriteFileBytes(Path("encoded"), encoded);
    // The encoded form may end its last line where the plain text did
    // not; the encoded file's text is what it holds.
    const std::string encoded_text = TextOf(encoded);
    const auto before = Snapshot();
    for (const auto& [name, expected] :
         std::vector<std::pair<std::string, std::string>>{
             {"plain", c.text},
             {"with header", c.text},
             {"encoded", encoded_text}}) {
      SCOPED_TRACE(name);
      ToolRun run = Vorlex({"cat", name});
      EXPECT_EQ(run.status, 0);
      EXPECT_EQ(run.errors, "");
      EXPECT_TRUE(run.output == expected)
          << run.output.size() << " bytes, not " << expected.size();
    }
    ToolRun all = Vorlex({"cat", "encoded", "plain", "-", "with header"},
                         WithInput(encoded));
    EXPECT_EQ(all.status, 0);
    EXPECT_TRUE(all.output == encoded_text + c.text + encoded_text + c.text);
    ExpectOnlyChanged(before, {});
  }
}

TEST_F(VorlexCatStatusTest, CatAndStatusWriteNothing) {
  // Not even the temporary files that a killed rewrite left: removing
  // those is a rewrite's business.
  MakeFolder("notes");
  MakeFolder("tmp");
  WriteFileBytes(Path("notes/encoded.txt"), kHelloEncoded);
  WriteFileBytes(Path("notes/plain.txt"), kHello);
  WriteFileBytes(Path("notes/encoded.txt.vorlex-Ab12Cd"), "half a file");
  ASSERT_EQ(chmod(Path("notes/encoded.txt").c_str(), 0400), 0);
  ASSERT_EQ(chmod(Path("notes").c_str(), 0555), 0);
  const auto before = Snapshot();
  RunOptions options;
  // ThreadSanitizer's runtime writes a file of its own into $TMPDIR.
  if (!kUnderThreadSanitizer) options.environment = {{"TMPDIR", Path("tmp")}};
  ToolRun cat =
      Vorlex({"cat", "notes/encoded.txt", "notes/plain.txt"}, options);
  EXPECT_EQ(cat.status, 0);
  EXPECT_EQ(cat.errors, "");
  EXPECT_EQ(cat.output, kHello + kHello);
  ToolRun status = Vorlex({"status", "-r", "notes"}, options);
  EXPECT_EQ(status.status, 0);
  EXPECT_EQ(status.errors, "");
  EXPECT_EQ(SortedLines(status.output),
            (std::vector<std::string>{"notes/encoded.txt: encoded",
                                      "notes/plain.txt: plain, no header"}));
  ExpectOnlyChanged(before, {});
}

}  // namespace
}  // namespace vorlex
