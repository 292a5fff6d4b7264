// End-to-end tests of the built Vorlex.exe, each in a fresh folder.

#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "test/scoped_temp_dir.h"
#include "test/tool_fixture.h"

namespace vorlex {
namespace {

const std::string kUsage =
    "Syntax: Vorlex.exe {filename} [-E]\n\n"
    "Command summary :\n"
    "-E\t Encode only, do nothing if file already encoded\n"
    "\n";
const std::string kHelloEncoded = "s@pEF/qH sxUZ<]S;}JD{i~%g\n$)-b{feGN3Qr+\n";

using VorlexTest = ToolTest;

TEST_F(VorlexTest, WrongCommandLinesPrintUsage) {
  WriteFileBytes(Path("notes.txt"), "text\n");
  const std::vector<std::vector<std::string>> command_lines = {
      {},
      {"notes.txt", "-E", "x"},
      {"notes.txt", "-e"},
      {"notes.txt", "-Ex"},
      {"-E", "notes.txt"},
      {"notes.txt", "notes.txt"},
  };
  for (const auto& args : command_lines) {
    ToolRun run = RunTool(args);
    EXPECT_EQ(run.status, 1) << args.size() << " arguments";
    EXPECT_EQ(run.output, kUsage);
  }
  EXPECT_EQ(Content("notes.txt"), "text\n");
  EXPECT_EQ(Names(), std::vector<std::string>{"notes.txt"});
}

TEST_F(VorlexTest, EncodesThenDecodesKeepingABackup) {
  WriteFileBytes(Path("notes.txt"), "Hello, World!\n");

  ToolRun encode = RunTool({"notes.txt"});
  EXPECT_EQ(encode.status, 0);
  EXPECT_EQ(encode.output, "");
  EXPECT_EQ(Content("notes.txt"), kHelloEncoded);
  EXPECT_EQ(Content("notes.txt.bak"), "Hello, World!\n");

  ToolRun decode = RunTool({"notes.txt"});
  EXPECT_EQ(decode.status, 0);
  EXPECT_EQ(decode.output, "");
  EXPECT_EQ(Content("notes.txt"), kHeader + "Hello, World!\n");
  EXPECT_EQ(Content("notes.txt.bak"), kHelloEncoded);
  EXPECT_EQ(Names(), (std::vector<std::string>{"notes.txt", "notes.txt.bak"}));
}

TEST_F(VorlexTest, ConvertingTwiceGivesBackEveryByte) {
  const std::string piece(1023, 'p');
  struct Case {
    const char* what;
    std::string content;
    std::string after_two_runs;
  } cases[] = {
      {"empty", "", kHeader},
      {"with header", kHeader + "a\n", kHeader + "a\n"},
      {"only a header", kHeader, kHeader},
      {"header with trailing blanks", "ZEB Version 2 Revision 13  \n", kHeader},
      {"header with text after it", "ZEB Version 2 Revision 13 x\n",
       kHeader + " x\n"},
      {"comments and blank lines", "# c\n\n  \n\t# d\nx\n",
       kHeader + "# c\n\n  \n\t# d\nx\n"},
      {"no final line end", "a\nb", kHeader + "a\nb\n"},
      {"CRLF line ends", "a\r\nb\r\n", kHeader + "a\r\nb\r\n"},
      {"NUL bytes", std::string("a\0b\n\0\n", 6),
       kHeader + std::string("a\0b\n\0\n", 6)},
      {"control and high bytes", "\x01\x7f\xe9\xff\r\n",
       kHeader + "\x01\x7f\xe9\xff\r\n"},
      {"long lines", piece + "\n" + piece + "q\n" + piece + piece + "\n",
       kHeader + piece + "\n" + piece + "q\n" + piece + piece + "\n"},
      {"last line of exactly one piece", "a\n" + piece,
       kHeader + "a\n" + piece},
      {"last line of two pieces", "a\n" + piece + piece,
       kHeader + "a\n" + piece + piece},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFileBytes(Path("notes.txt"), c.content);
    ASSERT_EQ(RunTool({"notes.txt"}).status, 0);
    std::string encoded = Content("notes.txt");
    EXPECT_EQ(Content("notes.txt.bak"), c.content);
    EXPECT_EQ(encoded.size(), c.after_two_runs.size());
    ASSERT_EQ(RunTool({"notes.txt"}).status, 0);
    EXPECT_EQ(Content("notes.txt"), c.after_two_runs);
    EXPECT_EQ(Content("notes.txt.bak"), encoded);
  }
}

TEST_F(VorlexTest, EncodeOnlyLeavesEncodedFilesAlone) {
  WriteFileBytes(Path("notes.txt"), "Hello, World!\n");
  ToolRun encode = RunTool({"notes.txt", "-E"});
  EXPECT_EQ(encode.status, 0);
  EXPECT_EQ(encode.output, "");
  EXPECT_EQ(Content("notes.txt"), kHelloEncoded);

  ASSERT_EQ(unlink(Path("notes.txt.bak").c_str()), 0);
  ToolRun again = RunTool({"notes.txt", "-E"});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.output, "");
  EXPECT_EQ(Content("notes.txt"), kHelloEncoded);
  EXPECT_EQ(Names(), std::vector<std::string>{"notes.txt"});
}

TEST_F(VorlexTest, KeepsPermissionBitsAndOwner) {
  for (mode_t mode : {0600, 0640, 0604, 0755, 0400, 04750}) {
    SCOPED_TRACE(testing::Message() << std::oct << mode);
    WriteFileBytes(Path("notes.txt"), "secret\n");
    ASSERT_EQ(chmod(Path("notes.txt").c_str(), mode), 0);
    ASSERT_EQ(RunTool({"notes.txt"}).status, 0);
    EXPECT_EQ(Mode("notes.txt"), mode);
    ASSERT_EQ(RunTool({"notes.txt"}).status, 0);
    EXPECT_EQ(Mode("notes.txt"), mode);
    EXPECT_EQ(Content("notes.txt"), kHeader + "secret\n");
  }

  if (geteuid() != 0) GTEST_SKIP() << "only root can give files away";
  WriteFileBytes(Path("owned.txt"), "secret\n");
  ASSERT_EQ(chown(Path("owned.txt").c_str(), 1234, 5678), 0);
  ASSERT_EQ(chmod(Path("owned.txt").c_str(), 02640), 0);
  ASSERT_EQ(RunTool({"owned.txt"}).status, 0);
  struct stat info;
  ASSERT_EQ(stat(Path("owned.txt").c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, 1234u);
  EXPECT_EQ(info.st_gid, 5678u);
  EXPECT_EQ(info.st_mode & 07777, 02640u);
}

TEST_F(VorlexTest, SeedComesFromTheEnvironment) {
  WriteFileBytes(Path("notes.txt"), "Hello, World!\n");
  ASSERT_EQ(RunTool({"notes.txt"}, RunOptions::Seed("")).status, 0);
  EXPECT_EQ(Content("notes.txt"), kHelloEncoded);
  ASSERT_EQ(RunTool({"notes.txt"}, RunOptions::Seed("0x1E3779B9,4093")).status,
            0);
  EXPECT_EQ(Content("notes.txt"), kHeader + "Hello, World!\n");

  ASSERT_EQ(RunTool({"notes.txt"}, RunOptions::Seed("12345,6")).status, 0);
  const std::string other_seed = Content("notes.txt");
  EXPECT_NE(other_seed, kHelloEncoded);
  EXPECT_EQ(other_seed.size(), kHelloEncoded.size());
  ASSERT_EQ(RunTool({"notes.txt"}, RunOptions::Seed("12345,6")).status, 0);
  EXPECT_EQ(Content("notes.txt"), kHeader + "Hello, World!\n");

  for (const char* seed : {"1", "1,2,3", " 1,2", "1,65521", "x,1"}) {
    ToolRun run = RunTool({"notes.txt"}, RunOptions::Seed(seed));
    EXPECT_EQ(run.status, 1) << seed;
    EXPECT_EQ(run.output, "...invalid keystream seed in VORLEX_SEED\n");
  }
  EXPECT_EQ(Content("notes.txt"), kHeader + "Hello, World!\n");
}

TEST_F(VorlexTest, NamesThatAreNoRegularFileAreRefused) {
  ASSERT_EQ(mkdir(Path("folder").c_str(), 0755), 0);
  ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0644), 0);
  ASSERT_EQ(symlink("missing", Path("dangling").c_str()), 0);
  for (std::string name : {"missing", "folder", "fifo", "dangling"}) {
    for (bool encode_only : {false, true}) {
      std::vector<std::string> args = {name};
      if (encode_only) args.push_back("-E");
      ToolRun run = RunTool(args);
      EXPECT_EQ(run.status, 1) << name;
      EXPECT_EQ(run.output, "...couldn't open " + name + " for read access\n");
    }
  }
  EXPECT_EQ(Names(), (std::vector<std::string>{"dangling", "fifo", "folder"}));
}

TEST_F(VorlexTest, SymbolicLinkBecomesTheBackup) {
  WriteFileBytes(Path("target.txt"), "Hello, World!\n");
  ASSERT_EQ(symlink("target.txt", Path("link.txt").c_str()), 0);
  ASSERT_EQ(RunTool({"link.txt"}).status, 0);
  EXPECT_EQ(Content("link.txt"), kHelloEncoded);
  EXPECT_EQ(Content("target.txt"), "Hello, World!\n");
  char target[64] = {};
  EXPECT_GT(readlink(Path("link.txt.bak").c_str(), target, sizeof target), 0);
  EXPECT_STREQ(target, "target.txt");
}

TEST_F(VorlexTest, BackupNameTakenByAFolderIsRefused) {
  WriteFileBytes(Path("notes.txt"), "text\n");
  ASSERT_EQ(mkdir(Path("notes.txt.bak").c_str(), 0755), 0);
  ToolRun run = RunTool({"notes.txt"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.output, "...couldn't open notes.txt for read access\n");
  EXPECT_EQ(Content("notes.txt"), "text\n");
  EXPECT_EQ(Names(), (std::vector<std::string>{"notes.txt", "notes.txt.bak"}));
}

// Undo the C escapes (\n \r \t \\ \xHH) of a test vector.
std::string Unescape(const std::string& text) {
  std::string bytes;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      bytes += text[i];
      continue;
    }
    char kind = text[++i];
    if (kind == 'n') {
      bytes += '\n';
    } else if (kind == 'r') {
      bytes += '\r';
    } else if (kind == 't') {
      bytes += '\t';
    } else if (kind == 'x' && i + 2 < text.size()) {
      bytes += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      bytes += kind;
    }
  }
  return bytes;
}

// The test vectors of the format document hold for the built tool.
TEST_F(VorlexTest, FormatDocumentVectorsHold) {
  struct Vector {
    std::string seed;
    std::string plain;
    std::string encoded;
  };
  std::vector<Vector> vectors;
  std::istringstream document(
      ReadFileBytes(std::string(VORLEX_SOURCE_DIR) + "/doc/FORMAT.md"));
  Vector next;
  for (std::string line; std::getline(document, line);) {
    auto value = [&line](const std::string& label) {
      size_t start = line.find_first_not_of(' ', label.size());
      return start == std::string::npos ? std::string() : line.substr(start);
    };
    if (line.rfind("seed:", 0) == 0) {
      next.seed = value("seed:");
    } else if (line.rfind("plain file:", 0) == 0) {
      next.plain = Unescape(value("plain file:"));
    } else if (line.rfind("encoded file:", 0) == 0) {
      next.encoded = Unescape(value("encoded file:"));
      vectors.push_back(next);
      next = Vector();
    }
  }
  ASSERT_FALSE(vectors.empty());
  for (const Vector& vector : vectors) {
    SCOPED_TRACE(vector.encoded);
    RunOptions options;
    if (!vector.seed.empty()) options = RunOptions::Seed(vector.seed);
    WriteFileBytes(Path("vector.txt"), vector.plain);
    ASSERT_EQ(RunTool({"vector.txt"}, options).status, 0);
    EXPECT_EQ(Content("vector.txt"), vector.encoded);
    ASSERT_EQ(RunTool({"vector.txt"}, options).status, 0);
    EXPECT_EQ(Content("vector.txt"), kHeader + vector.plain);
  }
}

}  // namespace
}  // namespace vorlex
