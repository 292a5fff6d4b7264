// End-to-end tests of the built Vorlex.exe, each in a fresh folder.

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <utility>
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

  // A refused run keeps the backup of the last conversion as it is.
  ToolRun again = RunTool({"notes.txt", "-E"});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.output, "");
  EXPECT_EQ(Content("notes.txt"), kHelloEncoded);
  EXPECT_EQ(Content("notes.txt.bak"), "Hello, World!\n");
  EXPECT_EQ(Names(), (std::vector<std::string>{"notes.txt", "notes.txt.bak"}));
}

TEST_F(VorlexTest, KeepsPermissionBitsAndOwner) {
  for (mode_t mode : {0600, 0640, 0604, 0755, 0400, 04750}) {
    SCOPED_TRACE(testing::Message() << std::oct << mode);
    // A file made new each time: one left read-only by the case before
    // could not be written by a user who is not root.
    unlink(Path("notes.txt").c_str());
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
  ASSERT_EQ(symlink("loop", Path("loop").c_str()), 0);
  ASSERT_EQ(symlink("folder", Path("to-folder").c_str()), 0);
  ASSERT_EQ(symlink("fifo", Path("to-fifo").c_str()), 0);
  WriteFileBytes(Path("plain.txt"), "text\n");
  const std::vector<std::string> names = Names();
  for (std::string name :
       {"missing", "folder", "fifo", "dangling", "loop", "to-folder", "to-fifo",
        ".", "..", "folder/", "plain.txt/", "folder/.."}) {
    for (bool encode_only : {false, true}) {
      std::vector<std::string> args = {name};
      if (encode_only) args.push_back("-E");
      ToolRun run = RunTool(args);
      EXPECT_EQ(run.status, 1) << name;
      EXPECT_EQ(run.output, "...couldn't open " + name + " for read access\n");
    }
  }
  EXPECT_EQ(Names(), names);
  EXPECT_EQ(Content("plain.txt"), "text\n");
}

// The names under `folder`, a path inside the test's folder, and in every
// folder below it, as paths relative to `folder`; symbolic links are listed,
// not followed.
std::vector<std::string> Tree(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry :
       std::filesystem::recursive_directory_iterator(folder)) {
    names.push_back(
        std::filesystem::relative(entry.path(), folder).lexically_normal());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The text of the symbolic link `path`; empty if it is none.
std::string LinkText(const std::string& path) {
  char text[4096];
  ssize_t length = readlink(path.c_str(), text, sizeof text);
  return length < 0 ? std::string() : std::string(text, length);
}

TEST_F(VorlexTest, SymbolicLinkIsKeptAndItsTargetConverted) {
  // The file a link leads to is converted where it lies, its backup named
  // after it; the link stays a link, so whatever reads the file through it
  // still finds the current content.
  const std::string hello = "Hello, World!\n";
  struct Case {
    const char* what;
    std::vector<std::string> folders;
    // Name and text; "{case}" in a text stands for the case's folder, as
    // an absolute path.
    std::vector<std::pair<std::string, std::string>> links;
    std::string name;    // the name given to the tool
    std::string target;  // the file that must be converted
  };
  const std::vector<Case> cases = {
      {"in the same folder",
       {},
       {{"notes.txt", "target.txt"}},
       "notes.txt",
       "target.txt"},
      {"into another folder",
       {"other"},
       {{"notes.txt", "other/target.txt"}},
       "notes.txt",
       "other/target.txt"},
      {"up and across",
       {"links", "other"},
       {{"links/notes.txt", "../other/target.txt"}},
       "links/notes.txt",
       "other/target.txt"},
      {"by an absolute path",
       {"other"},
       {{"notes.txt", "{case}/other/target.txt"}},
       "notes.txt",
       "other/target.txt"},
      {"through a chain of two",
       {"other"},
       {{"notes.txt", "second.txt"}, {"second.txt", "other/target.txt"}},
       "notes.txt",
       "other/target.txt"},
      {"through a linked folder",
       {"other"},
       {{"folder", "other"}},
       "folder/target.txt",
       "other/target.txt"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    const std::string folder = "case " + std::to_string(i);
    ASSERT_EQ(mkdir(Path(folder).c_str(), 0755), 0);
    for (const std::string& inner : c.folders) {
      ASSERT_EQ(mkdir(Path(folder + "/" + inner).c_str(), 0755), 0);
    }
    std::vector<std::pair<std::string, std::string>> links = c.links;
    for (auto& [name, text] : links) {
      if (text.rfind("{case}", 0) == 0) text.replace(0, 6, Path(folder));
      ASSERT_EQ(symlink(text.c_str(), Path(folder + "/" + name).c_str()), 0);
    }
    const std::string target = folder + "/" + c.target;
    WriteFileBytes(Path(target), hello);
    std::vector<std::string> expected_names = Tree(Path(folder));
    expected_names.push_back(c.target + ".bak");
    std::sort(expected_names.begin(), expected_names.end());

    ToolRun encode = RunTool({folder + "/" + c.name});
    EXPECT_EQ(encode.status, 0);
    EXPECT_EQ(encode.output, "");
    EXPECT_EQ(Content(target), kHelloEncoded);
    EXPECT_EQ(Content(target + ".bak"), hello);
    ToolRun decode = RunTool({folder + "/" + c.name});
    EXPECT_EQ(decode.status, 0);
    EXPECT_EQ(Content(target), kHeader + hello);
    EXPECT_EQ(Content(target + ".bak"), kHelloEncoded);
    for (const auto& [name, text] : links) {
      EXPECT_EQ(LinkText(Path(folder + "/" + name)), text) << name;
    }
    EXPECT_EQ(Tree(Path(folder)), expected_names);
  }
}

TEST_F(VorlexTest, FailureThroughALinkNamesTheLinkAndKeepsAll) {
  ASSERT_EQ(mkdir(Path("other").c_str(), 0755), 0);
  WriteFileBytes(Path("other/target.txt"), "Hello, World!\n");
  WriteFileBytes(Path("other/target.txt.bak"), "an older backup\n");
  ASSERT_EQ(symlink("other/target.txt", Path("notes.txt").c_str()), 0);
  const std::vector<std::string> names = Tree(dir_.path());

  // Too little room for the header line: the write fails.
  ToolRun run = RunTool({"notes.txt"}, RunOptions::FileSizeLimit(10));
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.output, "...couldn't write notes.txt\n");
  EXPECT_EQ(Content("other/target.txt"), "Hello, World!\n");
  EXPECT_EQ(Content("other/target.txt.bak"), "an older backup\n");
  EXPECT_EQ(LinkText(Path("notes.txt")), "other/target.txt");
  EXPECT_EQ(Tree(dir_.path()), names);
}

TEST_F(VorlexTest, HardLinksKeepTheOldContent) {
  // The new content is a new file: another name for the old one still
  // leads to the old content.
  WriteFileBytes(Path("notes.txt"), "Hello, World!\n");
  ASSERT_EQ(link(Path("notes.txt").c_str(), Path("other.txt").c_str()), 0);
  ASSERT_EQ(RunTool({"notes.txt"}).status, 0);
  EXPECT_EQ(Content("notes.txt"), kHelloEncoded);
  EXPECT_EQ(Content("notes.txt.bak"), "Hello, World!\n");
  EXPECT_EQ(Content("other.txt"), "Hello, World!\n");
  EXPECT_EQ(Names(), (std::vector<std::string>{"notes.txt", "notes.txt.bak",
                                               "other.txt"}));
}

TEST_F(VorlexTest, NextRunRemovesTemporaryFilesLeftForItsName) {
  // A killed run may leave NAME.vorlex-XXXXXX behind; the next run on that
  // name removes those, and only those: names that merely look alike
  // belong to someone else.
  struct Case {
    std::string name;
    std::vector<std::string> left;  // the run must remove these
    std::vector<std::string> kept;  // and keep these
  };
  const std::vector<Case> cases = {
      {"notes.txt",
       {"notes.txt.vorlex-a1B2c3"},
       {"notes.txt.vorlex-abcde", "notes.txt.vorlex-abcdefg",
        "notes.txt.vorlex-______", "notes.txt.vorlex",
        "other.txt.vorlex-a1B2c3", "notes.txt.bak.vorlex-a1B2c3",
        "xnotes.txt.vorlex-a1B2c3"}},
      {"a*b?.txt",
       {"a*b?.txt.vorlex-Zz09xy"},
       {"aXbY.txt.vorlex-Zz09xy", "ab?.txt.vorlex-Zz09xy"}},
      {"[n].txt", {"[n].txt.vorlex-qwerty"}, {"n.txt.vorlex-qwerty"}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string folder = "case " + std::to_string(i);
    ASSERT_EQ(mkdir(Path(folder).c_str(), 0755), 0);
    WriteFileBytes(Path(folder + "/" + c.name), "Hello, World!\n");
    for (const auto& names : {c.left, c.kept}) {
      for (const std::string& name : names) {
        WriteFileBytes(Path(folder + "/" + name), "half a file");
      }
    }
    ToolRun run = RunTool({folder + "/" + c.name});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(Content(folder + "/" + c.name), kHelloEncoded);
    std::vector<std::string> expected = c.kept;
    expected.push_back(c.name);
    expected.push_back(c.name + ".bak");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(NamesIn(folder), expected);
  }
}

TEST_F(VorlexTest, KeepsAccessControlLists) {
  for (const char* program : {"setfacl", "getfacl"}) {
    if (!HaveProgram(program)) {
      GTEST_SKIP() << program << " is not installed (Debian's package acl)";
    }
  }
  WriteFileBytes(Path("probe"), "");
  if (RunProgram({"setfacl", "-m", "u:nobody:r", "probe"}).status != 0) {
    GTEST_SKIP() << "the file system under " << dir_.path()
                 << " keeps no access control lists";
  }
  ASSERT_EQ(unlink(Path("probe").c_str()), 0);

  // The new file must end up with the old one's list, nothing more and
  // nothing less, whatever the folder would hand a new file by default.
  struct Case {
    const char* what;
    std::string folder_default;  // setfacl -m entries for the folder
    std::string file_entries;    // setfacl -m entries for the file
  } cases[] = {
      {"a reader added to a private file", "", "u:nobody:r"},
      {"a writer added with the group kept out", "", "u:nobody:rw,g::-"},
      {"no list in a folder that hands one out", "d:u:nobody:rw", ""},
      {"a list of its own in a folder that hands out another",
       "d:u:nobody:rwx,d:g::rwx", "u:nobody:r"},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string folder = "case " + std::to_string(index++);
    const std::string name = folder + "/notes.txt";
    ASSERT_EQ(mkdir(Path(folder).c_str(), 0700), 0);
    if (!c.folder_default.empty()) {
      ASSERT_EQ(RunProgram({"setfacl", "-m", c.folder_default, folder}).status,
                0);
    }
    WriteFileBytes(Path(name), "secret\n");
    // A file made in the folder got its default list; take it off.
    ASSERT_EQ(RunProgram({"setfacl", "-b", name}).status, 0);
    ASSERT_EQ(chmod(Path(name).c_str(), 0600), 0);
    if (!c.file_entries.empty()) {
      ASSERT_EQ(RunProgram({"setfacl", "-m", c.file_entries, name}).status, 0);
    }
    const ToolRun before = RunProgram({"getfacl", "--omit-header", name});
    ASSERT_EQ(before.status, 0);
    // The group is kept out of the file, whatever else is in its list.
    ASSERT_NE(before.output.find("group::---\n"), std::string::npos)
        << before.output;
    const mode_t mode = Mode(name);
    for (int run = 0; run < 2; ++run) {
      ASSERT_EQ(RunTool({name}).status, 0);
      EXPECT_EQ(RunProgram({"getfacl", "--omit-header", name}).output,
                before.output)
          << "after run " << run + 1;
      EXPECT_EQ(Mode(name), mode);
    }
    EXPECT_EQ(Content(name), kHeader + "secret\n");
  }
}

TEST_F(VorlexTest, KeepsExtendedAttributes) {
  for (const char* program : {"setfattr", "getfattr"}) {
    if (!HaveProgram(program)) {
      GTEST_SKIP() << program << " is not installed (Debian's package attr)";
    }
  }
  WriteFileBytes(Path("probe"), "");
  if (RunProgram({"setfattr", "-n", "user.probe", "-v", "1", "probe"}).status !=
      0) {
    GTEST_SKIP() << "the file system under " << dir_.path()
                 << " keeps no user.* extended attributes";
  }
  ASSERT_EQ(unlink(Path("probe").c_str()), 0);

  WriteFileBytes(Path("notes.txt"), "Hello, World!\n");
  for (const std::vector<std::string>& attribute :
       std::vector<std::vector<std::string>>{
           {"-n", "user.origin", "-v", "the notes of a test"},
           {"-n", "user.bytes", "-v", "0x00ff0a0d"},
           {"-n", "user.empty"},
       }) {
    std::vector<std::string> command = {"setfattr"};
    command.insert(command.end(), attribute.begin(), attribute.end());
    command.push_back("notes.txt");
    ASSERT_EQ(RunProgram(command).status, 0) << attribute[1];
  }
  const std::vector<std::string> dump = {
      "getfattr", "-d", "-m", "^user\\.", "-e", "hex", "notes.txt"};
  const ToolRun before = RunProgram(dump);
  ASSERT_EQ(before.status, 0);
  ASSERT_NE(before.output.find("user.origin="), std::string::npos)
      << before.output;
  for (int run = 0; run < 2; ++run) {
    ASSERT_EQ(RunTool({"notes.txt"}).status, 0);
    EXPECT_EQ(RunProgram(dump).output, before.output)
        << "after run " << run + 1;
  }
}

TEST_F(VorlexTest, KeepsSetIdBitsForAnOwnerWhoIsNotRoot) {
  // The system clears the set-user-id and set-group-id bits of a file that
  // someone without the right to set them writes to: the tool must give
  // the new file its mode after the last write.
  if (geteuid() != 0) {
    GTEST_SKIP() << "only root can run the tool as another user (nobody)";
  }
  if (!HaveProgram("setpriv")) GTEST_SKIP() << "setpriv is not installed";
  const passwd* nobody = getpwnam("nobody");
  if (nobody == nullptr) GTEST_SKIP() << "this system has no user nobody";
  const uid_t uid = nobody->pw_uid;
  const gid_t gid = nobody->pw_gid;
  const RunOptions as_nobody =
      RunOptions::Under({"setpriv", "--reuid=" + std::to_string(uid),
                         "--regid=" + std::to_string(gid), "--clear-groups"});
  // nobody passes through the test's folder into a folder of its own.
  ASSERT_EQ(chmod(dir_.path().c_str(), 0711), 0);
  ASSERT_EQ(mkdir(Path("own").c_str(), 0755), 0);
  ASSERT_EQ(chown(Path("own").c_str(), uid, gid), 0);

  for (mode_t mode : {04755, 02755, 06750, 04711, 02710}) {
    SCOPED_TRACE(testing::Message() << std::oct << mode);
    WriteFileBytes(Path("own/notes.txt"), "Hello, World!\n");
    ASSERT_EQ(chown(Path("own/notes.txt").c_str(), uid, gid), 0);
    ASSERT_EQ(chmod(Path("own/notes.txt").c_str(), mode), 0);
    for (int run = 0; run < 2; ++run) {
      ToolRun converted = RunTool({"own/notes.txt"}, as_nobody);
      ASSERT_EQ(converted.status, 0) << converted.output;
      struct stat info;
      ASSERT_EQ(stat(Path("own/notes.txt").c_str(), &info), 0);
      EXPECT_EQ(info.st_uid, uid);
      EXPECT_EQ(info.st_gid, gid);
      EXPECT_EQ(info.st_mode & 07777, mode) << "after run " << run + 1;
    }
    EXPECT_EQ(Content("own/notes.txt"), kHeader + "Hello, World!\n");
  }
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
