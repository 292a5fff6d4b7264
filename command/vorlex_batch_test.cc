// vorlex over many files at once, at the edge of what the machine allows.

#include <unistd.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "test/scoped_temp_dir.h"
#include "test/tool_fixture.h"
#include "test/vorlex_fixture.h"

namespace vorlex {
namespace {

class VorlexBatchTest : public VorlexTest {};

TEST_F(VorlexBatchTest, RunningOutOfMemoryFailsFilesNeverTheBatch) {
  if (kUnderAddressSanitizer || kUnderThreadSanitizer) {
    GTEST_SKIP() << "a sanitizer's runtime reserves more address space than "
                    "the limits tried here";
  }
  // Files of many sizes, converted with the second thread busy: a limit
  // on address space makes allocations fail at many points of either
  // thread, from the one file to the folders' sync.
  const std::string text = "Locker code: 4711, the cabin's Wi-Fi.\n";
  std::vector<std::string> contents;
  std::vector<std::string> args = {"encode", "-q"};
  for (int i = 0; i < 600; ++i) {
    std::string content;
    for (int lines = 0; lines < 1 + (i * 37) % 100; ++lines) content += text;
    contents.push_back(content);
    args.push_back("f" + std::to_string(i));
  }
  // Their encoded forms, made without a limit.
  for (size_t i = 0; i < contents.size(); ++i) {
    WriteFileBytes(Path(args[i + 2]), contents[i]);
  }
  ASSERT_EQ(Vorlex(args).status, 0);
  std::vector<std::string> encoded;
  for (size_t i = 0; i < contents.size(); ++i) {
    encoded.push_back(Content(args[i + 2]));
  }
  for (rlim_t megabytes = 14; megabytes <= 40; megabytes += 2) {
    SCOPED_TRACE(std::to_string(megabytes) + " MB");
    for (size_t i = 0; i < contents.size(); ++i) {
      WriteFileBytes(Path(args[i + 2]), contents[i]);
    }
    ToolRun run = Vorlex(args, RunOptions::AddressSpaceLimit(megabytes << 20));
    EXPECT_LT(run.status, 128) << "ended by a signal:\n" << run.errors;
    // Each file is whole, converted or as it was, and nothing else is
    // left beside them.
    EXPECT_EQ(Names().size(), contents.size());
    for (size_t i = 0; i < contents.size(); ++i) {
      const std::string content = Content(args[i + 2]);
      EXPECT_TRUE(content == contents[i] || content == encoded[i])
          << args[i + 2];
    }
  }
}

TEST_F(VorlexBatchTest, AFileNamedTwiceIsConvertedOnceWithoutWaitingOnItself) {
  // A batch holds the lock of each file it has written until the file is
  // renamed. Named again while that lock is held, a file must not wait for
  // it, which only the batch itself would let go: the batch completes what
  // it holds, then finds the file in the form asked for. A run that waits
  // on itself is ended after a minute, and fails.
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::vector<std::string> said;  // with -v, sorted
    std::map<std::string, std::string> after;
  };
  const std::vector<Case> cases = {
      {"twice in a row",
       {"encode", "-v", "a", "a"},
       {"a: encoded"},
       {{"a", kHelloEncoded}, {"b", kHello}, {"c", kHelloEncoded}}},
      {"with another file between",
       {"encode", "-v", "a", "b", "a"},
       {"a: encoded", "b: encoded"},
       {{"a", kHelloEncoded}, {"b", kHelloEncoded}, {"c", kHelloEncoded}}},
      {"under two names",
       {"encode", "-v", "a", "./a"},
       {"a: encoded"},
       {{"a", kHelloEncoded}, {"b", kHello}, {"c", kHelloEncoded}}},
      {"decoded",
       {"decode", "-v", "c", "c"},
       {"c: decoded"},
       {{"a", kHello}, {"b", kHello}, {"c", kHello}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Clear();
    WriteFileBytes(Path("a"), kHello);
    WriteFileBytes(Path("b"), kHello);
    WriteFileBytes(Path("c"), kHelloEncoded);
    ToolRun run = Vorlex(c.args, RunOptions::Under({"timeout", "60"}));
    EXPECT_EQ(run.status, 0) << run.errors;
    // Nothing else, a wait for the lock least of all.
    EXPECT_EQ(SortedLines(run.errors), c.said);
    for (const auto& [name, content] : c.after) {
      EXPECT_EQ(Content(name), content) << name;
    }
    EXPECT_EQ(Names(), (std::vector<std::string>{"a", "b", "c"}));
  }
}

// The lines of `text`, in their order.
std::vector<std::string> LinesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

TEST_F(VorlexBatchTest, ManyWritersSayEachFileInTheOrderGiven) {
  // Files written by several threads at once are still said one line
  // each, in the order of the command line, a failure in its place; the
  // files around a failure are converted all the same. A file another run
  // holds comes last. Several rounds of files, so that rounds overlap.
  for (const char* jobs : {"1", "8"}) {
    SCOPED_TRACE(std::string("-j ") + jobs);
    Clear();
    std::vector<std::string> args = {"encode", "-v", "-j", jobs};
    std::vector<std::string> said;
    for (int i = 0; i < 300; ++i) {
      const std::string name = "f" + std::to_string(i);
      args.push_back(name);
      if (i == 150) {
        // Named, never made.
        said.push_back("vorlex: " + name + ": No such file or directory");
        continue;
      }
      // Sizes from a line to a few kilobytes.
      std::string text;
      for (int line = 0; line < 1 + (i * 7919) % 40000; line += 100) {
        text += kHello;
      }
      WriteFileBytes(Path(name), text);
      said.push_back(name + ": encoded");
    }
    ToolRun run = Vorlex(args);
    EXPECT_EQ(run.status, 1) << run.errors;
    EXPECT_EQ(LinesOf(run.errors), said);
    EXPECT_EQ(Content("f0"), OtherForm(kHello));
    EXPECT_EQ(Content("f299").substr(0, 26), OtherForm(kHello).substr(0, 26));
  }
}

TEST_F(VorlexBatchTest, ManyWritersWithFewDescriptors) {
  // More files than descriptors, with eight writers: each round holds only
  // as many files as the limit leaves room for.
  std::vector<std::string> args = {"encode", "-q", "-j", "8"};
  for (int i = 0; i < 400; ++i) {
    args.push_back("f" + std::to_string(i));
    WriteFileBytes(Path(args.back()), kHello);
  }
  ToolRun run = Vorlex(args, RunOptions::OpenFilesLimit(64));
  EXPECT_EQ(run.status, 0) << run.errors;
  for (size_t i = 4; i < args.size(); ++i) {
    EXPECT_EQ(Content(args[i]), OtherForm(kHello)) << args[i];
  }
  EXPECT_EQ(Names().size(), 400u);
}

TEST_F(VorlexBatchTest, HardLinkedNamesWithManyWritersWaitOnNoOne) {
  // Two names of one file, forced: the first is converted, and the second,
  // which the batch itself holds locked meanwhile, comes last and is
  // converted on its own, as it still names the old content. No writer
  // waits for another.
  WriteFileBytes(Path("a"), kHello);
  ASSERT_EQ(link(Path("a").c_str(), Path("b").c_str()), 0);
  WriteFileBytes(Path("c"), kHello);
  ToolRun run = Vorlex({"encode", "-v", "-f", "-j", "8", "b", "c", "a"},
                       RunOptions::Under({"timeout", "60"}));
  EXPECT_EQ(run.status, 0) << run.errors;
  EXPECT_EQ(LinesOf(run.errors),
            (std::vector<std::string>{"b: encoded", "c: encoded",
                                      "a: encoded"}));
  for (const char* name : {"a", "b", "c"}) {
    EXPECT_EQ(Content(name), OtherForm(kHello)) << name;
  }
}

TEST_F(VorlexBatchTest, ALongRunSaysHowFarItHasComeOnATerminalOnly) {
  // A run that goes on for more than a second, here waiting for another's
  // lock, shows a line of its progress on a terminal (script gives it a
  // pseudo-terminal), written over in place and erased at the end; through
  // a pipe, or with -q, it says nothing of the kind.
  if (!HaveProgram("script") || !HaveProgram("flock")) {
    GTEST_SKIP() << "script or flock is not installed";
  }
  const std::string vorlex = Quoted(VORLEX_COMMAND);
  struct Case {
    const char* what;
    std::string command;  // run while another holds notes.txt's lock
    bool progress;
  } cases[] = {
      {"a terminal",
       "script -qec '" + vorlex + " encode notes.txt 2>&1' /dev/null", true},
      {"a terminal, -q",
       "script -qec '" + vorlex + " encode -q notes.txt 2>&1' /dev/null",
       false},
      {"a pipe", vorlex + " encode notes.txt 2>&1 | cat", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFileBytes(Path("notes.txt"), kHello);
    ToolRun run = RunProgram(
        {"sh", "-c",
         "flock notes.txt sleep 2 & sleep 0.3; " + c.command + "; wait"});
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(Content("notes.txt"), OtherForm(kHello));
    const size_t shown = run.output.find("\rnotes.txt: ");
    EXPECT_EQ(shown != std::string::npos, c.progress) << Quoted(run.output);
    if (c.progress) {
      // Erased at the end: blanks over it, and back to the line's start.
      const size_t erased = run.output.rfind(" \r");
      EXPECT_NE(erased, std::string::npos) << Quoted(run.output);
      EXPECT_GT(erased, shown) << Quoted(run.output);
      EXPECT_EQ(run.output.find_first_not_of("\r\n ", erased),
                std::string::npos)
          << "said after the line was erased: " << Quoted(run.output);
    }
  }
}

TEST_F(VorlexBatchTest, StandardInputIsSaidInItsPlaceAmongFiles) {
  // The files before a - are done and said before it, the files after it
  // after it.
  WriteFileBytes(Path("a"), std::string("binary\0", 7));
  WriteFileBytes(Path("c"), std::string("binary\0", 7));
  ToolRun run = Vorlex({"encode", "a", "-", "c"},
                       WithInput(std::string("also binary\0", 12)));
  EXPECT_EQ(run.status, 1);
  const std::string skipped = ": looks like a binary file; skipped (-f "
                              "converts it)";
  EXPECT_EQ(LinesOf(run.errors),
            (std::vector<std::string>{"vorlex: a" + skipped,
                                      "vorlex: -" + skipped,
                                      "vorlex: c" + skipped}));
}

TEST_F(VorlexBatchTest, AFilterShowsNoProgressLine) {
  // A filter that goes on for more than a second, its output read slowly,
  // adds no file to show: nothing but its output reaches the terminal.
  if (!HaveProgram("script")) GTEST_SKIP() << "script is not installed";
  std::string text;
  while (text.size() < (8u << 20)) text += kHello;
  WriteFileBytes(Path("notes.txt"), text);
  ToolRun run = RunProgram(
      {"sh", "-c",
       "script -qec '" + Quoted(VORLEX_COMMAND) +
           " encode - <notes.txt | (sleep 1.5; wc -c)' /dev/null"});
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(run.output.find('\r' + std::string("0 of")), std::string::npos)
      << Quoted(run.output);
  EXPECT_NE(run.output.find(std::to_string(OtherForm(text).size())),
            std::string::npos)
      << Quoted(run.output);
}

}  // namespace
}  // namespace vorlex
