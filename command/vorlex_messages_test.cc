// What vorlex says beyond success and failure, and what it leaves alone
// for the user's sake: other hard links, -q and -v, a plain backup beside
// an encoded file, and a wait for another run.

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "test/scoped_temp_dir.h"
#include "test/vorlex_fixture.h"

namespace vorlex {
namespace {

class VorlexMessagesTest : public VorlexTest {};

TEST_F(VorlexMessagesTest, FilesWithOtherLinksAreSkippedUnlessForced) {
  struct Case {
    const char* what;
    std::string direction;
    std::string content;
    std::vector<std::string> links;
    std::string message;  // empty: converted
  } cases[] = {
      {"encode, one other link",
       "encode",
       kHello,
       {"other"},
       "vorlex: notes: has 1 other link, which would keep the old content "
       "(-f converts it anyway)\n"},
      {"decode, two other links",
       "decode",
       kHelloEncoded,
       {"a", "b"},
       "vorlex: notes: has 2 other links, which would keep the old content "
       "(-f converts it anyway)\n"},
      // The file's own backup, as Vorlex.exe's hard-linked backup is, and
      // a temporary name of a killed run are no other names.
      {"encode, a link as NAME.bak", "encode", kHello, {"notes.bak"}, ""},
      {"encode, a leftover temporary name",
       "encode",
       kHello,
       {"notes.vorlex-a1B2c3"},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const std::string& name : Names()) std::remove(Path(name).c_str());
    WriteFileBytes(Path("notes"), c.content);
    for (const std::string& link : c.links) {
      ASSERT_EQ(::link(Path("notes").c_str(), Path(link).c_str()), 0);
    }
    ToolRun run = Vorlex({c.direction, "notes"});
    if (c.message.empty()) {
      EXPECT_EQ(run.status, 0);
      EXPECT_EQ(run.errors, "");
      EXPECT_NE(Content("notes"), c.content);
      continue;
    }
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.errors, c.message);
    EXPECT_EQ(Content("notes"), c.content);
    // -f converts the file; its other names keep what it held.
    ToolRun forced = Vorlex({c.direction, "-f", "notes"});
    EXPECT_EQ(forced.status, 0) << forced.errors;
    EXPECT_NE(Content("notes"), c.content);
    for (const std::string& link : c.links) {
      EXPECT_EQ(Content(link), c.content);
    }
  }
}

TEST_F(VorlexMessagesTest, QuietDropsNotesAndVerboseSaysEachFile) {
  const std::string accented = "caf\xc3\xa9\n";
  const std::string note =
      "vorlex: accented: note: 2 bytes outside ASCII stay readable\n";
  WriteFileBytes(Path("accented"), accented);
  WriteFileBytes(Path("plain"), kHello);
  WriteFileBytes(Path("encoded"), kHelloEncoded);
  ToolRun noted = Vorlex({"encode", "accented"});
  EXPECT_EQ(noted.errors, note);

  WriteFileBytes(Path("accented"), accented);
  ToolRun quiet = Vorlex({"encode", "-q", "accented", "missing"});
  EXPECT_EQ(quiet.status, 1);
  // Failures are still said.
  EXPECT_EQ(quiet.errors, "vorlex: missing: No such file or directory\n");

  ToolRun verbose =
      Vorlex({"decode", "--verbose", "accented", "plain", "encoded"});
  EXPECT_EQ(verbose.status, 0);
  EXPECT_EQ(verbose.output, "");
  // Only what was converted; a file already plain is no news.
  EXPECT_EQ(verbose.errors, "accented: decoded\nencoded: decoded\n");

  // As a filter, standard output holds the converted text alone.
  ToolRun filter = Vorlex({"encode", "-v", "-"}, WithInput(kHello));
  EXPECT_EQ(filter.output, kHelloEncoded);
  EXPECT_EQ(filter.errors, "-: encoded\n");
}

TEST_F(VorlexMessagesTest, StatusSaysWhenTheBackupBesideIsPlain) {
  WriteFileBytes(Path("notes"), kHello);
  ASSERT_EQ(Vorlex({"encode", "-k", "notes"}).status, 0);
  WriteFileBytes(Path("other"), kHello);
  ASSERT_EQ(Vorlex({"encode", "other"}).status, 0);
  // An encoded backup, as decoding with -k leaves, is nothing to say.
  WriteFileBytes(Path("third"), kHelloEncoded);
  WriteFileBytes(Path("third.bak"), kHelloEncoded);
  ToolRun status = Vorlex({"status", "notes", "other", "third"});
  EXPECT_EQ(status.status, 0);
  EXPECT_EQ(status.output,
            "notes: encoded (notes.bak is plain)\n"
            "other: encoded\n"
            "third: encoded\n");

  // Through a link, the backup lies beside the file the link leads to.
  ASSERT_EQ(mkdir(Path("real").c_str(), 0755), 0);
  WriteFileBytes(Path("real/file"), kHello);
  ASSERT_EQ(symlink("real/file", Path("link").c_str()), 0);
  ASSERT_EQ(Vorlex({"encode", "-k", "link"}).status, 0);
  ToolRun linked = Vorlex({"status", "link"});
  EXPECT_EQ(linked.output,
            "link: encoded (" +
                std::filesystem::canonical(Path("real")).string() +
                "/file.bak is plain)\n");
}

// Read from `fd` until `text` has come, or the writer is gone; return all
// that was read.
std::string ReadUntil(int fd, const std::string& text) {
  std::string read;
  char block[256];
  while (read.find(text) == std::string::npos) {
    pollfd ready = {fd, POLLIN, 0};
    if (poll(&ready, 1, 60 * 1000) <= 0) break;
    ssize_t got = ::read(fd, block, sizeof block);
    if (got <= 0) break;
    read.append(block, static_cast<size_t>(got));
  }
  return read;
}

TEST_F(VorlexMessagesTest, AWaitForAnotherRunIsSaidOnce) {
  const std::string waiting =
      "vorlex: notes: waiting for another run on this file\n";
  RunOptions editor;
  editor.environment = {{"VISUAL", "printf 'Goodbye!\\n' >"},
                        {"TMPDIR", dir_.path()}};
  struct Case {
    std::vector<std::string> args;
    bool said;
    std::string after;  // the file's text once the run is done
    std::string status;
  } cases[] = {
      {{"encode", "notes"}, true, kHello, "notes: encoded\n"},
      {{"encode", "-q", "notes"}, false, kHello, "notes: encoded\n"},
      // An edit keeps the file's form.
      {{"edit", "notes"}, true, "Goodbye!\n", "notes: plain, no header\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + (c.said ? "" : " -q"));
    WriteFileBytes(Path("notes"), kHello);
    // The lock another run would hold.
    int held = open(Path("notes").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    StartedTool tool = StartVorlex(c.args, editor);
    std::string said;
    if (c.said) said = ReadUntil(tool.error_fd, waiting);
    EXPECT_EQ(Content("notes"), kHello) << "did not wait";
    close(held);
    ToolRun run = FinishTool(tool);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(said + run.errors, c.said ? waiting : "");
    ToolRun cat = Vorlex({"cat", "notes"});
    EXPECT_EQ(cat.output, c.after);
    EXPECT_EQ(Vorlex({"status", "notes"}).output, c.status);
  }
}

}  // namespace
}  // namespace vorlex
