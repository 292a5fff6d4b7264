// The fault suite, concurrency: runs of Vorlex.exe on one file started
// together take turns through the file's lock, and a run that waits for
// the lock works on what the name holds once it has it.

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "test/fault_fixture.h"
#include "test/scoped_temp_dir.h"
#include "test/strace_driver.h"
#include "test/tool_fixture.h"

namespace vorlex {
namespace {

TEST_F(FaultTest, RunsStartedTogetherTakeTurns) {
  // Each run waits for the one before and converts what it left, so N runs
  // are N conversions: an even number gives back the original, an odd one
  // the converted file, and the backup is the last run's input. Runs that
  // reach the file through a symbolic link wait for the same lock.
  const std::string link = scratch_.Path("link.txt");
  ASSERT_EQ(symlink(Path("notes.txt").c_str(), link.c_str()), 0);
  const std::string small = kHeader + "Hello, World!\n";
  const std::string large = TextOfSize(4 << 20, kHeader);
  struct Case {
    const char* what;
    std::string original;
    int runs;
    bool some_by_link;
    int rounds;
  } cases[] = {
      {"a small file, 4 runs", small, 4, false, Rounds(25)},
      {"a small file, 8 runs", small, 8, false, Rounds(15)},
      {"a small file, 5 runs, some through a link", small, 5, true, Rounds(10)},
      {"a 4 MB file, 4 runs", large, 4, false, Rounds(3)},
      {"a 4 MB file, 8 runs", large, 8, false, Rounds(2)},
      {"a 4 MB file, 3 runs, some through a link", large, 3, true, Rounds(2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string converted = ConvertedOnce(c.original);
    std::vector<std::vector<std::string>> command_lines;
    for (int i = 0; i < c.runs; ++i) {
      command_lines.push_back(
          {c.some_by_link && i % 2 == 1 ? link : "notes.txt"});
    }
    for (int round = 0; round < c.rounds; ++round) {
      SCOPED_TRACE(testing::Message() << "round " << round + 1);
      Prepare(c.original);
      std::vector<ToolRun> runs = RunToolsTogether(command_lines);
      int converted_runs = 0;
      for (const ToolRun& run : runs) {
        EXPECT_EQ(run.status, 0) << run.output;
        EXPECT_EQ(run.output, "");
        if (run.status == 0) ++converted_runs;
      }
      bool even = c.runs % 2 == 0;
      ExpectFiles(even ? c.original : converted, even ? converted : c.original);
      if (converted_runs != c.runs) break;
    }
  }
}

TEST_F(FaultTest, EncodeOnlyRunsStartedTogetherEncodeOnce) {
  // The first run to get the file encodes it; each one after it finds the
  // file encoded and leaves it, and the backup, alone.
  const std::string original = kHeader + "Hello, World!\n";
  const std::string encoded = ConvertedOnce(original);
  const std::vector<std::vector<std::string>> command_lines(
      6, std::vector<std::string>{"notes.txt", "-E"});
  for (int round = 0; round < Rounds(10); ++round) {
    SCOPED_TRACE(testing::Message() << "round " << round + 1);
    Prepare(original);
    int encoding_runs = 0;
    for (const ToolRun& run : RunToolsTogether(command_lines)) {
      EXPECT_EQ(run.output, "");
      if (run.status == 0) {
        ++encoding_runs;
      } else {
        EXPECT_EQ(run.status, 1);
      }
    }
    EXPECT_EQ(encoding_runs, 1);
    ExpectFiles(encoded, original);
  }
}

TEST_F(FaultTest, WaitsForTheLockThenConvertsWhatTheNameHolds) {
  // The test holds the lock as another run would, and meanwhile changes
  // what the name holds, as another run would, or removes it or interrupts
  // the waiting run. The run must work on what it finds once it has the
  // lock, never on the file it first opened.
  if (!ReadFileIfAny("/proc/locks")) {
    GTEST_SKIP() << "this system shows no /proc/locks to see a run wait";
  }
  const std::string original = TextOfSize(100000, kHeader);
  const std::string replacement = TextOfSize(50000, kHeader + "replaced\n");
  const std::string converted_replacement = ConvertedOnce(replacement);
  enum class Meanwhile { kNothing, kReplaced, kRemoved, kInterrupted };
  struct Case {
    const char* what;
    Meanwhile meanwhile;
  } cases[] = {
      {"nothing changes", Meanwhile::kNothing},
      {"another file takes the name", Meanwhile::kReplaced},
      {"the name is removed", Meanwhile::kRemoved},
      {"the waiting run is interrupted", Meanwhile::kInterrupted},
  };
  const std::string converted = ConvertedOnce(original);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Prepare(original);
    int held = open(Path("notes.txt").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    StartedTool tool = StartTool({"notes.txt"});
    // Until it waits, or ends without waiting (left for FinishTool() to
    // collect), for at most 10 s.
    bool waited = false;
    for (int poll = 0; poll < 1000 && !waited; ++poll) {
      waited = WaitsForALock(tool.pid);
      if (waited || HasExited(tool)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(waited) << "the run did not wait for the lock";
    switch (c.meanwhile) {
      case Meanwhile::kNothing:
        break;
      case Meanwhile::kReplaced:
        WriteFileBytes(scratch_.Path("new.txt"), replacement);
        ASSERT_EQ(chmod(scratch_.Path("new.txt").c_str(), kMode), 0);
        ASSERT_EQ(
            rename(scratch_.Path("new.txt").c_str(), Path("notes.txt").c_str()),
            0);
        break;
      case Meanwhile::kRemoved:
        ASSERT_EQ(unlink(Path("notes.txt").c_str()), 0);
        break;
      case Meanwhile::kInterrupted:
        kill(tool.pid, SIGINT);
        break;
    }
    close(held);
    ToolRun run = FinishTool(tool);
    switch (c.meanwhile) {
      case Meanwhile::kNothing:
        ExpectConverted(run, original, converted);
        break;
      case Meanwhile::kReplaced:
        ExpectConverted(run, replacement, converted_replacement);
        break;
      case Meanwhile::kRemoved:
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.output, "...couldn't open notes.txt for read access\n");
        EXPECT_EQ(Names(), std::vector<std::string>{"notes.txt.bak"});
        EXPECT_TRUE(ReadFileIfAny(Path("notes.txt.bak")) == kOldBackup);
        break;
      case Meanwhile::kInterrupted:
        EXPECT_EQ(run.status, 128 + SIGINT);
        ExpectFiles(original, kOldBackup);
        break;
    }
  }
}

}  // namespace
}  // namespace vorlex
