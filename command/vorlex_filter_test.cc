// vorlex as a filter: input that never ends is converted as it comes,
// standard input is read from where it stands, and what is not a regular
// file is never waited on.

#include <sys/stat.h>

#include <string>

#include "test/scoped_temp_dir.h"
#include "test/vorlex_fixture.h"

namespace vorlex {
namespace {

class VorlexFilterTest : public VorlexTest {
 protected:
  // Run `script` under sh with $0 the vorlex command, in the test's folder,
  // ended after a minute if it hangs.
  ToolRun Shell(const std::string& script) {
    RunOptions options;
    options.wrapper = {"timeout", "60", "sh", "-c", script};
    return Vorlex({}, options);
  }
};

TEST_F(VorlexFilterTest, InputThatNeverEndsIsConvertedAsItComes) {
  // Gathering all input first would never print a byte of these.
  for (const std::string& pipeline :
       {std::string("yes | \"$0\" cat -"), std::string("yes | \"$0\" encode -"),
        std::string("\"$0\" cat /dev/zero")}) {
    SCOPED_TRACE(pipeline);
    ToolRun run = Shell(pipeline + " | head -c 20000000 | wc -c");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.output, "20000000\n");
  }
}

TEST_F(VorlexFilterTest, StandardInputIsReadFromWhereItStands) {
  WriteFileBytes(Path("notes"), "first line\n" + kHello);
  // The shell reads the first line; the rest is what the command gets, and
  // it leaves nothing for the next reader of the same input.
  ToolRun cat = Shell("{ read -r line; \"$0\" cat -; cat; } <notes");
  EXPECT_EQ(cat.output, kHello);
  ToolRun encode = Shell("{ read -r line; \"$0\" encode -; cat; } <notes");
  EXPECT_EQ(encode.output, kHelloEncoded);
  ToolRun whole = Shell("{ \"$0\" encode - >/dev/null; cat; } <notes");
  EXPECT_EQ(whole.output, "");
}

TEST_F(VorlexFilterTest, StatusOfWhatIsNotARegularFileSaysSo) {
  // A FIFO without a writer would block an open for reading forever.
  ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0600), 0);
  ToolRun run = Shell("\"$0\" status fifo /dev/null");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.output, "");
  EXPECT_EQ(run.errors,
            "vorlex: fifo: not a regular file\n"
            "vorlex: /dev/null: not a regular file\n");
}

TEST_F(VorlexFilterTest, AFilterNeverReadsWhatItWrites) {
  WriteFileBytes(Path("notes"), kHello);
  for (const std::string& command :
       {std::string("\"$0\" encode - <notes >>notes"),
        std::string("\"$0\" cat notes >>notes"),
        std::string("\"$0\" decode - <notes 1<>notes")}) {
    SCOPED_TRACE(command);
    ToolRun run = Shell(command);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.errors.find(": input file is output file\n"),
              std::string::npos)
        << run.errors;
    EXPECT_EQ(Content("notes"), kHello);
  }
}

TEST_F(VorlexFilterTest, NamesWithControlCharactersAreQuoted) {
  // Each name stays on its line, and no escape reaches the terminal.
  const std::string name = "a\nb\x1b[31m'";
  const std::string shown = "$'a\\nb\\033[31m\\''";
  WriteFileBytes(Path(name), kHello);
  ToolRun status = Vorlex({"status", name});
  EXPECT_EQ(status.output, shown + ": plain, no header\n");
  ToolRun missing = Vorlex({"cat", name + "x"});
  EXPECT_EQ(missing.errors,
            "vorlex: $'a\\nb\\033[31m\\'x': No such file or "
            "directory\n");
  ToolRun verbose = Vorlex({"encode", "-v", name});
  EXPECT_EQ(verbose.errors, shown + ": encoded\n");
}

}  // namespace
}  // namespace vorlex
