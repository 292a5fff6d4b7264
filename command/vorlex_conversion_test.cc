// End-to-end tests of vorlex encode and decode, each in a fresh folder:
// what they do to a batch of files, what they say and with which exit
// status, what they leave on the disk (backups, modes, owners), and
// standard input converted to standard output.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <regex>
#include <string>
#include <tuple>
#include <vector>

#include "test/scoped_temp_dir.h"
#include "test/tool_fixture.h"
#include "test/vorlex_fixture.h"

namespace vorlex {
namespace {

// The number of bytes of 128 and above in `text`.
size_t HighBytes(const std::string& text) {
  return static_cast<size_t>(std::count_if(
      text.begin(), text.end(),
      [](char c) { return static_cast<unsigned char>(c) >= 128; }));
}

class VorlexConversionTest : public VorlexTest {
 protected:
  // The files of a mixed batch: one plain, one encoded, one that looks
  // binary in each form, a folder with one of each form; missing.txt does
  // not exist.
  void WriteMixedBatch() {
    WriteFileBytes(Path("plain.txt"), kHello);
    WriteFileBytes(Path("encoded.txt"), kHelloEncoded);
    WriteFileBytes(Path("binary.dat"), kBinary);
    WriteFileBytes(Path("binary.enc"), OtherForm(kBinary));
    MakeFolder("folder");
    WriteFileBytes(Path("folder/plain.txt"), kHello);
    WriteFileBytes(Path("folder/encoded.txt"), kHelloEncoded);
  }
};

TEST_F(VorlexConversionTest, ConvertsWhatIsNotInTheAskedFormAndSaysWhyNot) {
  // Each batch goes on past the files it cannot do; only those are named,
  // with the system's reason, and they make the exit status 1.
  // Decoding gives back exactly the text that encoding took.
  const std::string decoded = kHello;
  const std::string missing = "vorlex: missing.txt: No such file or directory";
  const std::string folder = "vorlex: folder: Is a directory";
  // The reason for a binary file is the command's own.
  const std::string binary = "vorlex: binary.dat: ";
  const std::string encoded_binary = "vorlex: binary.enc: ";
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int status;
    std::map<std::string, std::string> changed;
    std::vector<std::string> messages;  // sorted; "...: " a prefix only
  };
  const std::vector<Case> cases = {
      {"encode, all done",
       {"encode", "plain.txt", "encoded.txt"},
       0,
       {{"plain.txt", kHelloEncoded}},
       {}},
      {"decode, all done",
       {"decode", "plain.txt", "encoded.txt"},
       0,
       {{"encoded.txt", decoded}},
       {}},
      {"encode, only files already encoded",
       {"encode", "encoded.txt", "folder/encoded.txt"},
       0,
       {},
       {}},
      {"decode, only files already plain",
       {"decode", "plain.txt", "folder/plain.txt"},
       0,
       {},
       {}},
      {"encode, a mixed batch",
       {"encode", "plain.txt", "missing.txt", "binary.dat", "folder",
        "encoded.txt"},
       1,
       {{"plain.txt", kHelloEncoded}},
       {binary, folder, missing}},
      {"decode, a mixed batch",
       {"decode", "missing.txt", "encoded.txt", "folder", "binary.enc",
        "plain.txt"},
       1,
       {{"encoded.txt", decoded}},
       {encoded_binary, folder, missing}},
      {"encode, a mixed batch with -r",
       {"encode", "-r", "binary.dat", "folder", "missing.txt", "plain.txt"},
       1,
       {{"plain.txt", kHelloEncoded}, {"folder/plain.txt", kHelloEncoded}},
       {binary, missing}},
      {"decode, a mixed batch with -r",
       {"decode", "folder", "binary.enc", "--recursive", "encoded.txt"},
       1,
       {{"encoded.txt", decoded}, {"folder/encoded.txt", decoded}},
       {encoded_binary}},
      {"encode, a folder with -r and files",
       {"encode", "-r", "folder", "plain.txt", "encoded.txt"},
       0,
       {{"plain.txt", kHelloEncoded}, {"folder/plain.txt", kHelloEncoded}},
       {}},
      {"status of a mixed batch",
       {"status", "missing.txt", "folder", "plain.txt"},
       1,
       {},
       {folder, missing}},
      {"cat of a mixed batch",
       {"cat", "missing.txt", "folder", "plain.txt"},
       1,
       {},
       {folder, missing}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Clear();
    WriteMixedBatch();
    const auto before = Snapshot();
    ToolRun run = Vorlex(c.args);
    EXPECT_EQ(run.status, c.status);
    if (c.args[0] == "encode" || c.args[0] == "decode") {
      EXPECT_EQ(run.output, "");
    }
    const std::vector<std::string> messages = SortedLines(run.errors);
    ASSERT_EQ(messages.size(), c.messages.size()) << run.errors;
    for (size_t i = 0; i < messages.size(); ++i) {
      if (c.messages[i].back() == ' ') {
        EXPECT_EQ(messages[i].rfind(c.messages[i], 0), 0u) << messages[i];
        EXPECT_GT(messages[i].size(), c.messages[i].size()) << "no reason";
      } else {
        EXPECT_EQ(messages[i], c.messages[i]);
      }
    }
    ExpectOnlyChanged(before, c.changed);
  }
}

TEST_F(VorlexConversionTest, KeepBackupKeepsThePreviousContent) {
  const std::string older = "an older backup\n";
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::map<std::string, std::string> changed;
  };
  const std::vector<Case> cases = {
      {"encode -k",
       {"encode", "-k", "plain.txt", "encoded.txt"},
       {{"plain.txt", kHelloEncoded}, {"plain.txt.bak", kHello}}},
      {"encode --keep-backup over an older backup",
       {"encode", "--keep-backup", "old.txt"},
       {{"old.txt", kHelloEncoded}, {"old.txt.bak", kHello}}},
      {"decode -k",
       {"decode", "-k", "plain.txt", "encoded.txt"},
       {{"encoded.txt", kHello}, {"encoded.txt.bak", kHelloEncoded}}},
      // Without -k, encoding leaves no plain copy behind, and an older
      // backup is someone else's to remove.
      {"encode without -k",
       {"encode", "plain.txt", "old.txt"},
       {{"plain.txt", kHelloEncoded}, {"old.txt", kHelloEncoded}}},
      {"decode without -k",
       {"decode", "encoded.txt"},
       {{"encoded.txt", kHello}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Clear();
    WriteFileBytes(Path("plain.txt"), kHello);
    WriteFileBytes(Path("encoded.txt"), kHelloEncoded);
    WriteFileBytes(Path("old.txt"), kHello);
    WriteFileBytes(Path("old.txt.bak"), older);
    const auto before = Snapshot();
    ToolRun run = Vorlex(c.args);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.output, "");
    EXPECT_EQ(run.errors, "");
    ExpectOnlyChanged(before, c.changed);
  }
}

TEST_F(VorlexConversionTest, ForceConvertsFilesThatLookBinary) {
  // A NUL byte within the first 8 KiB makes a file look binary; one past
  // them does not.
  const std::string line(8191, 'a');
  struct Case {
    const char* what;
    std::string direction;
    std::string content;
    bool looks_binary;
  } cases[] = {
      {"NUL first", "encode", kBinary, true},
      {"NUL as the last byte looked at", "encode", line + '\0' + "\nb\n", true},
      {"NUL just past the bytes looked at", "encode",
       line + "a" + '\0' + "\nb\n", false},
      {"NUL in an encoded file", "decode", OtherForm(kBinary), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const std::string force : {"-f", "--force", ""}) {
      SCOPED_TRACE(force);
      Clear();
      WriteFileBytes(Path("file"), c.content);
      std::vector<std::string> args = {c.direction, "file"};
      std::vector<std::string> piped_args = {c.direction, "-"};
      if (!force.empty()) {
        args.push_back(force);
        piped_args.push_back(force);
      }
      const auto before = Snapshot();
      ToolRun run = Vorlex(args);
      ToolRun piped = Vorlex(piped_args, WithInput(c.content));
      EXPECT_EQ(run.output, "");
      if (c.looks_binary && force.empty()) {
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.errors.rfind("vorlex: file: ", 0), 0u) << run.errors;
        EXPECT_EQ(piped.status, 1);
        EXPECT_EQ(piped.output, "");
        EXPECT_EQ(piped.errors.rfind("vorlex: -: ", 0), 0u) << piped.errors;
        ExpectOnlyChanged(before, {});
        continue;
      }
      // Decoding gives the text alone, without the header line.
      const std::string converted =
          c.direction == "decode" ? TextOf(c.content) : OtherForm(c.content);
      EXPECT_EQ(run.status, 0);
      EXPECT_EQ(run.errors, "");
      EXPECT_EQ(piped.status, 0);
      EXPECT_EQ(piped.errors, "");
      EXPECT_TRUE(piped.output == converted);
      ExpectOnlyChanged(before, {{"file", converted}});
    }
  }
}

TEST_F(VorlexConversionTest, BinaryFileInTheAskedFormCountsAsDone) {
  // A file already in the asked form is left alone and counts as done, so
  // a NUL byte in it has nothing to keep from harm; a run over a folder of
  // pictures and text must not fail for the pictures. A file and the same
  // bytes on standard input must fare alike.
  struct Case {
    const char* what;
    std::string direction;
    std::string content;
  } cases[] = {
      {"decode, plain", "decode", kBinary},
      {"encode, encoded", "encode", OtherForm(kBinary)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Clear();
    WriteFileBytes(Path("file"), c.content);
    const auto before = Snapshot();
    ToolRun run = Vorlex({c.direction, "file"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.errors, "");
    ToolRun piped = Vorlex({c.direction, "-"}, WithInput(c.content));
    EXPECT_EQ(piped.status, 0);
    EXPECT_EQ(piped.errors, "");
    EXPECT_TRUE(piped.output == c.content);
    ExpectOnlyChanged(before, {});
  }
}

TEST_F(VorlexConversionTest, RecursiveTakesEveryRegularFileBelowAFolder) {
  MakeFolder("tree");
  MakeFolder("tree/sub");
  MakeFolder("tree/sub/deeper");
  MakeFolder("outside");
  WriteFileBytes(Path("tree/a.txt"), kHello);
  WriteFileBytes(Path("tree/sub/b.txt"), kHello);
  WriteFileBytes(Path("tree/sub/deeper/c.txt"), kHelloEncoded);
  // Backups and the temporary files of an interrupted rewrite are passed
  // over, and so is anything but a regular file: a FIFO would block the
  // walk if it were opened.
  WriteFileBytes(Path("tree/a.txt.bak"), kHello);
  WriteFileBytes(Path("tree/sub/gone.txt.vorlex-Ab12Cd"), kHello);
  ASSERT_EQ(mkfifo(Path("tree/sub/fifo").c_str(), 0644), 0);
  // A link to a folder is not followed, out of the tree or back into it.
  WriteFileBytes(Path("outside/o.txt"), kHello);
  ASSERT_EQ(symlink("../../outside", Path("tree/sub/out").c_str()), 0);
  ASSERT_EQ(symlink("..", Path("tree/sub/up").c_str()), 0);

  const auto before = Snapshot();
  ToolRun status = Vorlex({"status", "-r", "tree"});
  EXPECT_EQ(status.status, 0);
  EXPECT_EQ(status.errors, "");
  EXPECT_EQ(SortedLines(status.output),
            (std::vector<std::string>{"tree/a.txt: plain, no header",
                                      "tree/sub/b.txt: plain, no header",
                                      "tree/sub/deeper/c.txt: encoded"}));
  ExpectOnlyChanged(before, {});

  ToolRun encode = Vorlex({"encode", "-r", "tree"});
  EXPECT_EQ(encode.status, 0);
  EXPECT_EQ(encode.output, "");
  EXPECT_EQ(encode.errors, "");
  ExpectOnlyChanged(before, {{"tree/a.txt", kHelloEncoded},
                             {"tree/sub/b.txt", kHelloEncoded}});

  ToolRun decode = Vorlex({"decode", "--recursive", "tree"});
  EXPECT_EQ(decode.status, 0);
  EXPECT_EQ(decode.errors, "");
  ExpectOnlyChanged(before, {{"tree/a.txt", kHello},
                             {"tree/sub/b.txt", kHello},
                             {"tree/sub/deeper/c.txt", kHello}});

  // -r on a file is just the file.
  ToolRun file = Vorlex({"encode", "-r", "tree/a.txt"});
  EXPECT_EQ(file.status, 0);
  EXPECT_EQ(Content("tree/a.txt"), kHelloEncoded);
}

TEST_F(VorlexConversionTest, StandardInputGoesOutConvertedAsAFileWouldBe) {
  const std::string piece(1023, 'p');
  struct Case {
    const char* what;
    std::string content;
  } cases[] = {
      {"plain", kHello},
      {"plain with a header", kHeader + kHello},
      {"encoded", kHelloEncoded},
      {"empty", ""},
      {"no final line end", "a\nb"},
      {"CRLF line ends", "a\r\nb\r\n"},
      {"last line of exactly one piece", "a\n" + piece},
      {"outside ASCII", "caf\xc3\xa9 na\xc3\xafve\n\xff\n"},
      {"megabytes of long lines", LongText(3 << 20)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const std::string direction : {"encode", "decode"}) {
      SCOPED_TRACE(direction);
      Clear();
      WriteFileBytes(Path("file.txt"), c.content);
      ASSERT_EQ(Vorlex({direction, "file.txt"}).status, 0);
      const std::string expected = Content("file.txt");
      WriteFileBytes(Path("input.txt"), c.content);
      const auto before = Snapshot();

      ToolRun piped = Vorlex({direction, "-"}, WithInput(c.content));
      EXPECT_EQ(piped.status, 0) << piped.errors;
      EXPECT_TRUE(piped.output == expected) << "from a pipe";
      // Redirected from a file, the input is a file that can be read
      // twice, not a pipe.
      RunOptions redirected =
          RunOptions::Under({"sh", "-c", "exec \"$0\" \"$@\" <input.txt"});
      ToolRun from_file = Vorlex({direction, "-"}, redirected);
      EXPECT_EQ(from_file.status, 0) << from_file.errors;
      EXPECT_TRUE(from_file.output == expected) << "from a file";
      if (HighBytes(c.content) == 0) {
        EXPECT_EQ(piped.errors, "");
        EXPECT_EQ(from_file.errors, "");
      }
      ExpectOnlyChanged(before, {});
    }
  }
}

TEST_F(VorlexConversionTest, StandardInputAmongFiles) {
  WriteFileBytes(Path("a.txt"), kHello);
  WriteFileBytes(Path("b.txt"), kHelloEncoded);
  ToolRun encode =
      Vorlex({"encode", "a.txt", "-", "b.txt"}, WithInput(kHeader + kHello));
  EXPECT_EQ(encode.status, 0);
  EXPECT_EQ(encode.errors, "");
  EXPECT_EQ(encode.output, kHelloEncoded);
  EXPECT_EQ(Content("a.txt"), kHelloEncoded);

  ToolRun cat =
      Vorlex({"cat", "a.txt", "-", "b.txt"}, WithInput(kHelloEncoded));
  EXPECT_EQ(cat.status, 0);
  EXPECT_EQ(cat.errors, "");
  EXPECT_EQ(cat.output, kHello + kHello + kHello);
  EXPECT_EQ(Names(), (std::vector<std::string>{"a.txt", "b.txt"}));

  ToolRun status =
      Vorlex({"status", "a.txt", "-"}, WithInput(kHeader + kHello));
  EXPECT_EQ(status.status, 0);
  EXPECT_EQ(status.output, "a.txt: encoded\n-: plain\n");

  // Standard input has no place to be written back to.
  ToolRun edit = Vorlex({"edit", "-"}, WithInput(kHello));
  EXPECT_EQ(edit.status, 2);
  EXPECT_EQ(Names(), (std::vector<std::string>{"a.txt", "b.txt"}));
}

TEST_F(VorlexConversionTest, BytesOutsideAsciiGetANoteWhenEncoding) {
  // The note goes with the encoding, not instead of it, and only to
  // standard error: it must never mix with converted text on standard
  // output.
  std::string large = LongText(2 << 20);
  for (size_t at = 17; at < large.size(); at += 997) {
    if (large[at] != '\n' && large[at] != '\r') large[at] = '\xe9';
  }
  const std::string accents = "na\xc3\xafve caf\xc3\xa9 \xe2\x82\xac\n";
  WriteFileBytes(Path("accents.txt"), accents);
  WriteFileBytes(Path("large.txt"), large);
  WriteFileBytes(Path("ascii.txt"), kHello);
  const std::map<std::string, std::string> encoded = {
      {"accents.txt", OtherForm(accents)},
      {"large.txt", OtherForm(large)},
      {"ascii.txt", kHelloEncoded}};

  ToolRun run = Vorlex({"encode", "accents.txt", "ascii.txt", "large.txt"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.output, "");
  for (const auto& [name, content] : encoded) {
    EXPECT_TRUE(Content(name) == content) << name;
  }
  // One note for each file with such bytes, saying how many.
  std::vector<std::string> notes = SortedLines(run.errors);
  EXPECT_EQ(notes.size(), 2u) << run.errors;
  notes.resize(2);
  for (const auto& [note, name, count] :
       {std::make_tuple(notes[0], "accents.txt", HighBytes(accents)),
        std::make_tuple(notes[1], "large.txt", HighBytes(large))}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(note.rfind(std::string("vorlex: ") + name + ": ", 0), 0u) << note;
    EXPECT_TRUE(std::regex_search(
        note, std::regex("(^|[^0-9])" + std::to_string(count) + "([^0-9]|$)")))
        << note << " does not say " << count;
  }

  // Decoding hides nothing, and so has nothing to say.
  ToolRun decode = Vorlex({"decode", "accents.txt", "large.txt"});
  EXPECT_EQ(decode.status, 0);
  EXPECT_EQ(decode.errors, "");

  ToolRun piped = Vorlex({"encode", "-"}, WithInput(accents));
  EXPECT_EQ(piped.status, 0);
  EXPECT_EQ(piped.output, encoded.at("accents.txt"));
}

TEST_F(VorlexConversionTest, FailuresGiveTheSystemsReason) {
  if (geteuid() == 0) {
    GTEST_SKIP() << "root reads and writes whatever the access rights say";
  }
  MakeFolder("locked");
  WriteFileBytes(Path("locked/notes.txt"), kHello);
  WriteFileBytes(Path("unreadable.txt"), kHelloEncoded);
  WriteFileBytes(Path("plain.txt"), kHello);
  ASSERT_EQ(chmod(Path("unreadable.txt").c_str(), 0), 0);
  ASSERT_EQ(chmod(Path("locked").c_str(), 0555), 0);
  const std::string denied = ": Permission denied";
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> messages;
    std::map<std::string, std::string> changed;
  };
  const std::vector<Case> cases = {
      {{"encode", "locked/notes.txt", "plain.txt"},
       {"vorlex: locked/notes.txt" + denied},
       {{"plain.txt", kHelloEncoded}}},
      {{"decode", "unreadable.txt"}, {"vorlex: unreadable.txt" + denied}, {}},
      {{"cat", "unreadable.txt"}, {"vorlex: unreadable.txt" + denied}, {}},
      {{"status", "unreadable.txt"}, {"vorlex: unreadable.txt" + denied}, {}},
      {{"edit", "unreadable.txt"}, {"vorlex: unreadable.txt" + denied}, {}},
      {{"edit", "locked/new.txt"}, {"vorlex: locked/new.txt" + denied}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    const auto before = Snapshot();
    // An editor that changes the text, so that there is something to write.
    ToolRun run =
        Vorlex(c.args, WithEnvironment({{"VISUAL", "printf 'x\\n' >"}}));
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(SortedLines(run.errors), c.messages);
    ExpectOnlyChanged(before, c.changed);
  }
}

TEST_F(VorlexConversionTest, KeepsModeAndOwner) {
  MakeFolder("tmp");
  for (mode_t mode : {0600, 0640, 0604, 0755, 0400, 02750}) {
    SCOPED_TRACE(testing::Message() << std::oct << mode);
    unlink(Path("notes.txt").c_str());
    WriteFileBytes(Path("notes.txt"), kHello);
    ASSERT_EQ(chmod(Path("notes.txt").c_str(), mode), 0);
    ASSERT_EQ(Vorlex({"encode", "notes.txt"}).status, 0);
    EXPECT_EQ(Mode("notes.txt"), mode);
    ToolRun edit = Vorlex({"edit", "notes.txt"},
                          WithEnvironment({{"VISUAL", "printf 'Goodbye!\\n' >"},
                                           {"TMPDIR", Path("tmp")}}));
    EXPECT_EQ(edit.status, 0) << edit.errors;
    EXPECT_EQ(Mode("notes.txt"), mode);
    ASSERT_EQ(Vorlex({"decode", "notes.txt"}).status, 0);
    EXPECT_EQ(Mode("notes.txt"), mode);
    EXPECT_EQ(Content("notes.txt"), "Goodbye!\n");
  }

  if (geteuid() != 0) GTEST_SKIP() << "only root can give files away";
  WriteFileBytes(Path("owned.txt"), kHello);
  ASSERT_EQ(chown(Path("owned.txt").c_str(), 1234, 5678), 0);
  ASSERT_EQ(chmod(Path("owned.txt").c_str(), 0640), 0);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"encode", "owned.txt"},
        std::vector<std::string>{"edit", "owned.txt"},
        std::vector<std::string>{"decode", "owned.txt"}}) {
    SCOPED_TRACE(args[0]);
    ToolRun run = Vorlex(args, WithEnvironment({{"VISUAL", "printf 'x\\n' >"},
                                                {"TMPDIR", Path("tmp")}}));
    ASSERT_EQ(run.status, 0) << run.errors;
    struct stat info;
    ASSERT_EQ(stat(Path("owned.txt").c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, 1234u);
    EXPECT_EQ(info.st_gid, 5678u);
    EXPECT_EQ(info.st_mode & 07777, 0640u);
  }
}

}  // namespace
}  // namespace vorlex
