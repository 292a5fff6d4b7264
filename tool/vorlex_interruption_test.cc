// The fault suite, interruption: Vorlex.exe killed outright at every step
// that changes something and at random moments, and ended by SIGINT,
// SIGTERM, SIGHUP and SIGPIPE. The file stays whole under its name, a
// signal leaves no temporary file, and the next run finishes the job.

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "test/fault_fixture.h"
#include "test/scoped_temp_dir.h"
#include "test/strace_driver.h"
#include "test/tool_fixture.h"

namespace vorlex {
namespace {

TEST_F(FaultTest, KilledRunsLoseNothingEvenWhenRunAgain) {
  if (!HaveProgram("strace")) GTEST_SKIP() << "strace is not installed";
  // With a header line, converting twice gives back the very bytes. The
  // run is killed at every step that changes something, from the loader's
  // first open to the sync of the folder; the file must be whole under its
  // name each time, and the next run must finish the job and clear what
  // the killed one left, a temporary file from an earlier kill included.
  const std::string original = TextOfSize(3 << 20, kHeader);
  const std::string converted = ConvertedOnce(original);
  const std::string left_over = "notes.txt.vorlex-Left01";
  Prepare(original);
  WriteFileBytes(Path(left_over), "half a file");
  const std::vector<TracedCall> steps =
      EveryStep(Trace({"notes.txt"}, kChangingCalls), Folder(), false);
  ASSERT_FALSE(steps.empty());
  for (const TracedCall& step : steps) {
    const std::string kill_at = At(step, "signal=KILL");
    SCOPED_TRACE(kill_at);
    Prepare(original);
    WriteFileBytes(Path(left_over), "half a file");
    ToolRun cut = RunTool({"notes.txt"}, Inject({kill_at}));
    EXPECT_EQ(cut.status, 128 + SIGKILL);
    std::optional<std::string> before =
        ExpectWholeAfterCut(original, converted, true);
    if (!before) continue;
    ExpectNextRunConverts(*before, original, converted);
  }
}

TEST_F(FaultTest, OnlyNamesOfTheTemporaryPatternAreRemovedOrSkipped) {
  if (!HaveProgram("strace")) GTEST_SKIP() << "strace is not installed";
  // A run killed at any step leaves at most names of the tool's own
  // pattern, NAME.vorlex- and six letters or digits: its new content, half
  // written or whole, a second name of the original, or one of the old
  // backup. The next run removes every one of those, and nothing else: the
  // user's files whose names only start the same way stay as they are, and
  // vorlex -r converts them as it does any other file.
  struct LookAlike {
    std::string name;
    std::string text;
  };
  const std::vector<LookAlike> look_alikes = {
      {"notes.txt.vorlex-2024-1", "the plans of a year\n"},
      {"notes.txt.vorlex-\xc3\xa9\xc3\xa9\xc3\xa9", "three accented letters\n"},
      {"notes.txt.vorlex-v1.0.2", "what a release brought\n"},
      {"notes.txt.vorlex-______", "six underscores\n"},
  };
  auto prepare = [&](const std::string& content) {
    Prepare(content);
    for (const LookAlike& look_alike : look_alikes) {
      WriteFileBytes(Path(look_alike.name), look_alike.text);
    }
  };
  std::vector<std::string> names_after = kFileAndBackup;
  for (const LookAlike& look_alike : look_alikes) {
    names_after.push_back(look_alike.name);
  }
  std::sort(names_after.begin(), names_after.end());

  const std::string original = TextOfSize(1 << 20, kHeader);
  prepare(original);
  const std::vector<TracedCall> steps =
      EveryStep(Trace({"notes.txt"}, kChangingCalls), Folder(), false);
  ASSERT_FALSE(steps.empty());
  // What each killed run left under the pattern: the new content, a second
  // name of the original, a second name of the old backup.
  std::set<std::string> kinds_left;
  for (const TracedCall& step : steps) {
    const std::string kill_at = At(step, "signal=KILL");
    SCOPED_TRACE(kill_at);
    prepare(original);
    EXPECT_EQ(RunTool({"notes.txt"}, Inject({kill_at})).status, 128 + SIGKILL);
    struct stat file;
    const bool file_there = stat(Path("notes.txt").c_str(), &file) == 0;
    for (const std::string& name : Names()) {
      if (!IsTemporaryName(name, "notes.txt")) continue;
      struct stat left;
      ASSERT_EQ(stat(Path(name).c_str(), &left), 0);
      if (file_there && left.st_ino == file.st_ino) {
        kinds_left.insert("the original");
      } else if (ReadFileIfAny(Path(name)) == kOldBackup) {
        kinds_left.insert("the old backup");
      } else {
        kinds_left.insert("the new content");
      }
    }
    ToolRun next = RunTool({"notes.txt"});
    EXPECT_EQ(next.status, 0);
    EXPECT_EQ(next.output, "");
    EXPECT_EQ(Names(), names_after);
    for (const LookAlike& look_alike : look_alikes) {
      EXPECT_EQ(ReadFileIfAny(Path(look_alike.name)), look_alike.text);
    }
  }
  EXPECT_EQ(kinds_left,
            (std::set<std::string>{"the new content", "the original",
                                   "the old backup"}))
      << "the killed runs did not leave every kind of temporary name";

  // vorlex -r passes over a temporary name only, and converts the rest.
  prepare(kHeader + "Hello, World!\n");
  WriteFileBytes(Path("notes.txt.vorlex-Ab12Cd"), "half a file");
  ToolRun walk = RunTool({"encode", "-r", "."}, ForVorlex());
  EXPECT_EQ(walk.status, 0);
  EXPECT_EQ(walk.errors, "");
  EXPECT_EQ(Names(), names_after);
  for (const LookAlike& look_alike : look_alikes) {
    EXPECT_EQ(ReadFileIfAny(Path(look_alike.name)),
              ConvertedOnce(look_alike.text));
  }
}

TEST_F(FaultTest, RunsKilledAtRandomMomentsLoseNothing) {
  const std::string original = TextOfSize(LargeSize(8 << 20), kHeader);
  // Kill moments are spread over the time a whole conversion takes here.
  std::string converted;
  const std::chrono::duration<double> whole =
      TimeOneConversion(original, &converted);

  int killed = 0;
  unsigned draw = 2654435761u;
  for (int run = 0; run < 8; ++run) {
    draw = draw * 1103515245u + 12345u;
    const std::chrono::duration<double> delay =
        whole * ((draw >> 8) / double{1 << 24});
    SCOPED_TRACE(testing::Message()
                 << "killed after " << delay.count() << " s");
    Prepare(original);
    StartedTool tool = StartTool({"notes.txt"});
    std::this_thread::sleep_for(delay);
    kill(tool.pid, SIGKILL);
    ToolRun cut = FinishTool(tool);
    if (cut.status == 128 + SIGKILL) ++killed;
    std::optional<std::string> before =
        ExpectWholeAfterCut(original, converted, true);
    if (!before) continue;
    ExpectNextRunConverts(*before, original, converted);
  }
  EXPECT_GT(killed, 0) << "no run was killed before it finished";
}

TEST_F(FaultTest, SignalsAtEveryStepLeaveTheFileWholeAndNoTemporaries) {
  if (!HaveProgram("strace")) GTEST_SKIP() << "strace is not installed";
  // strace delivers the signal as the step begins. The tool removes its
  // temporary files and ends by that very signal, as a shell expects. A
  // signal sent to the process reaches its first thread (the others hold
  // every signal), so only that thread's steps are taken.
  const std::string original = TextOfSize(3 << 20, kHeader);
  const std::string converted = ConvertedOnce(original);
  Prepare(original);
  const std::vector<TracedCall> steps =
      EveryStep(Trace({"notes.txt"}, kChangingCalls), Folder(), true);
  ASSERT_FALSE(steps.empty());
  const int signals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};
  // Each signal at each step would repeat much; each step gets the next
  // signal in turn, and every signal comes at the last rename and the
  // folder's sync, where a cleanup could go most wrong.
  for (size_t i = 0; i < steps.size(); ++i) {
    bool late = i + 3 >= steps.size();
    for (int signal_number : signals) {
      if (!late && signal_number != signals[i % 4]) continue;
      const std::string at =
          At(steps[i], "signal=" + std::to_string(signal_number));
      SCOPED_TRACE(at);
      Prepare(original);
      ToolRun cut = RunTool({"notes.txt"}, Inject({at}));
      EXPECT_EQ(cut.status, 128 + signal_number);
      EXPECT_EQ(cut.output, "");
      std::optional<std::string> before =
          ExpectWholeAfterCut(original, converted, false);
      if (!before) continue;
      ExpectNextRunConverts(*before, original, converted);
    }
  }
}

TEST_F(FaultTest, SignalsAtRandomMomentsLeaveTheFileWholeAndNoTemporaries) {
  const std::string original = TextOfSize(LargeSize(8 << 20), kHeader);
  std::string converted;
  const std::chrono::duration<double> whole =
      TimeOneConversion(original, &converted);

  int signalled = 0;
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    for (double fraction : {0.05, 0.3, 0.6, 0.9}) {
      SCOPED_TRACE(testing::Message() << "signal " << signal_number << " after "
                                      << fraction << " of a run");
      Prepare(original);
      StartedTool tool = StartTool({"notes.txt"});
      std::this_thread::sleep_for(whole * fraction);
      kill(tool.pid, signal_number);
      ToolRun cut = FinishTool(tool);
      if (cut.status == 0) {
        ExpectConverted(cut, original, converted);
        continue;
      }
      ++signalled;
      EXPECT_EQ(cut.status, 128 + signal_number);
      EXPECT_EQ(cut.output, "");
      ExpectWholeAfterCut(original, converted, false);
    }
  }
  EXPECT_GT(signalled, 0) << "every run finished before its signal";
}

}  // namespace
}  // namespace vorlex
