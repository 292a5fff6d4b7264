// The fault suite: Vorlex.exe run end to end while writes, reads, renames
// and syncs fail, while it is killed, on awkward names and on hostile
// content. Whatever happens, the user's content must survive whole.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "test/scoped_temp_dir.h"
#include "test/tool_fixture.h"

namespace vorlex {
namespace {

constexpr mode_t kMode = 0640;

// About `size` bytes of text lines that end with a line end.
std::string TextOfSize(size_t size, const std::string& first_line = "") {
  std::string text = first_line;
  for (unsigned i = 0; text.size() < size; ++i) {
    text += "line " + std::to_string(i) + ": the quick brown fox\tjumps\n";
  }
  return text;
}

// What converting a file without a header line twice gives: the header in
// front and, where the last line lacks a line end, one added, unless its
// last piece fills a whole line buffer (1,023 bytes).
std::string AfterTwoRuns(const std::string& content) {
  std::string result = kHeader + content;
  size_t last_line_start = content.rfind('\n');
  last_line_start =
      last_line_start == std::string::npos ? 0 : last_line_start + 1;
  size_t last_line = content.size() - last_line_start;
  if (last_line > 0 && last_line % 1023 != 0) result += '\n';
  return result;
}

bool HaveProgram(const char* name) {
  std::string command = std::string("command -v ") + name + " >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

class FaultTest : public ToolTest {
 protected:
  void Prepare(const std::string& content) {
    WriteFileBytes(Path("notes.txt"), content);
    ASSERT_EQ(chmod(Path("notes.txt").c_str(), kMode), 0);
  }

  // The run failed with `message`, and notes.txt holds `content` with its
  // mode, with nothing else beside it.
  void ExpectUnchanged(const ToolRun& run, const std::string& message,
                       const std::string& content) {
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.output, message);
    EXPECT_EQ(Content("notes.txt"), content);
    EXPECT_EQ(Mode("notes.txt"), kMode);
    EXPECT_EQ(Names(), std::vector<std::string>{"notes.txt"});
  }

  // The original exists whole under the file's name or the backup name.
  void ExpectOriginalSurvives(const std::string& original) {
    bool under_name =
        NameExists(Path("notes.txt")) && Content("notes.txt") == original;
    bool under_backup = NameExists(Path("notes.txt.bak")) &&
                        Content("notes.txt.bak") == original;
    EXPECT_TRUE(under_name || under_backup);
  }

  // Options that run the tool under strace with `injection`, an strace
  // -e inject= expression.
  static RunOptions Inject(const std::string& injection) {
    return RunOptions::Under({"strace", "-f", "-qq", "-o", "/dev/null", "-e",
                              "inject=" + injection});
  }

  // Convert `content` under strace, tracing the system calls `calls` (an
  // strace trace= list), and return the trace.
  std::string Traced(const std::string& content, const std::string& calls) {
    Prepare(content);
    const std::string trace = Path("trace.txt");
    EXPECT_EQ(RunTool({"notes.txt"},
                      RunOptions::Under({"strace", "-f", "-qq", "-o", trace,
                                         "-e", "trace=" + calls}))
                  .status,
              0);
    std::string lines = ReadFileBytes(trace);
    unlink(trace.c_str());
    unlink(Path("notes.txt.bak").c_str());
    return lines;
  }

  // How many read() calls the tool makes before its first on the backup
  // (the dynamic loader reads the libraries first). -1 if unknown.
  int ReadsBeforeBackup(const std::string& content) {
    std::string lines = Traced(content, "read,openat");
    size_t backup_open = lines.find("\"notes.txt.bak\"");
    if (backup_open == std::string::npos) return -1;
    int reads = 0;
    for (size_t at = lines.find("read(");
         at != std::string::npos && at < backup_open;
         at = lines.find("read(", at + 1)) {
      ++reads;
    }
    return reads;
  }
};

TEST_F(FaultTest, WritesFailingAtAnySizeLeaveTheFile) {
  const std::string content = TextOfSize(1 << 20);
  const size_t output_size = kHeader.size() + content.size();
  for (rlim_t limit : {rlim_t{0}, rlim_t{10}, rlim_t{kHeader.size()},
                       rlim_t{kHeader.size() + 1}, rlim_t{65536},
                       rlim_t{output_size / 2}, rlim_t{output_size - 1}}) {
    SCOPED_TRACE(testing::Message() << "file size limit " << limit);
    Prepare(content);
    ExpectUnchanged(RunTool({"notes.txt"}, RunOptions::FileSizeLimit(limit)),
                    "...couldn't write notes.txt\n", content);
  }
  Prepare(content);
  EXPECT_EQ(
      RunTool({"notes.txt"}, RunOptions::FileSizeLimit(output_size)).status, 0);
}

TEST_F(FaultTest, DescriptorsRunningOutLeaveTheFile) {
  const std::string content = TextOfSize(10000);
  // Descriptors 0 to 2 are taken and the reader gets 3; the new file needs
  // one for itself and one for its stream.
  for (rlim_t limit : {4, 5}) {
    SCOPED_TRACE(testing::Message() << "open files limit " << limit);
    Prepare(content);
    ExpectUnchanged(RunTool({"notes.txt"}, RunOptions::OpenFilesLimit(limit)),
                    "...couldn't open notes.txt for write access\n", content);
  }
}

TEST_F(FaultTest, FailingSystemCallsLeaveTheFile) {
  if (!HaveProgram("strace")) GTEST_SKIP() << "strace is not installed";
  const std::string content = TextOfSize(1 << 20);
  const int reads_before_backup = ReadsBeforeBackup(content);
  ASSERT_GE(reads_before_backup, 0);
  // Reading the backup: the header recognition takes the first reads, the
  // copy the later ones, 64 KiB each.
  const std::string late_read = std::to_string(reads_before_backup + 6);
  struct Case {
    std::string injection;
    std::string message;
  } cases[] = {
      {"write:error=ENOSPC:when=1", "...couldn't write notes.txt\n"},
      {"write:error=EIO:when=10", "...couldn't write notes.txt\n"},
      {"fsync:error=EIO", "...couldn't write notes.txt\n"},
      {"read:error=EIO:when=" + late_read, "...couldn't read notes.txt\n"},
      {"rename:error=EACCES:when=1",
       "...couldn't open notes.txt for read access\n"},
      {"rename:error=EIO:when=2", "...couldn't write notes.txt\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.injection);
    Prepare(content);
    ExpectUnchanged(RunTool({"notes.txt"}, Inject(c.injection)), c.message,
                    content);
  }
}

TEST_F(FaultTest, LargeFilesGoOutInLargeBlocks) {
  if (!HaveProgram("strace")) GTEST_SKIP() << "strace is not installed";
  // A successful conversion writes nothing but the new file, in blocks of
  // 64 KiB: a stream left with the C library's default buffer would make
  // sixteen times as many calls, which costs dearly on large files.
  const size_t size = 1 << 20;
  std::string lines = Traced(TextOfSize(size), "write");
  size_t writes = 0;
  for (size_t at = lines.find("write("); at != std::string::npos;
       at = lines.find("write(", at + 1)) {
    ++writes;
  }
  EXPECT_GE(writes, 1u);
  EXPECT_LE(writes, size / 65536 + 2) << lines.substr(0, 2000);
}

TEST_F(FaultTest, KilledRunsLoseNothingEvenWhenRunAgain) {
  if (!HaveProgram("strace")) GTEST_SKIP() << "strace is not installed";
  // With a header line, converting twice gives back the very bytes, so the
  // original is what must be found whatever state a run was killed in.
  const std::string original = TextOfSize(1 << 20, kHeader);
  for (const char* kill_at :
       {"write:when=1", "write:when=12", "fsync:when=1", "rename:when=1",
        "rename:when=2", "unlink:when=1"}) {
    SCOPED_TRACE(kill_at);
    Prepare(original);
    unlink(Path("notes.txt.bak").c_str());
    ToolRun cut =
        RunTool({"notes.txt"}, Inject(std::string(kill_at) + ":signal=KILL"));
    EXPECT_EQ(cut.status, 128 + SIGKILL);
    ExpectOriginalSurvives(original);
    RunTool({"notes.txt"});
    ExpectOriginalSurvives(original);
  }
}

TEST_F(FaultTest, RunsKilledAtRandomMomentsLoseNothing) {
  if (!HaveProgram("timeout")) GTEST_SKIP() << "timeout is not installed";
  const std::string original = TextOfSize(8 << 20, kHeader);
  // Kill moments are spread over the time a whole conversion takes here.
  Prepare(original);
  auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(RunTool({"notes.txt"}).status, 0);
  double whole =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
          .count();

  int killed = 0;
  unsigned draw = 2654435761u;
  for (int run = 0; run < 8; ++run) {
    draw = draw * 1103515245u + 12345u;
    char delay[32];
    std::snprintf(delay, sizeof delay, "%.3f", whole * (draw >> 8) / (1 << 24));
    SCOPED_TRACE(testing::Message() << "killed after " << delay << " s");
    Prepare(original);
    unlink(Path("notes.txt.bak").c_str());
    ToolRun cut = RunTool({"notes.txt"},
                          RunOptions::Under({"timeout", "-s", "KILL", delay}));
    if (cut.status == 128 + SIGKILL) ++killed;
    ExpectOriginalSurvives(original);
    RunTool({"notes.txt"});
    ExpectOriginalSurvives(original);
  }
  EXPECT_GT(killed, 0) << "no run was killed before it finished";
}

TEST_F(FaultTest, AwkwardNamesAreConvertedOrRefusedWhole) {
  const std::string content = "Hello, World!\n";
  for (const std::string& name : std::vector<std::string>{
           "my notes.txt", "-notes.txt", "caf\xc3\xa9 \xe9.txt",
           std::string(241, 'n')}) {
    SCOPED_TRACE(name);
    WriteFileBytes(Path(name), content);
    ASSERT_EQ(RunTool({name}).status, 0);
    EXPECT_EQ(Content(name + ".bak"), content);
    ASSERT_EQ(RunTool({name}).status, 0);
    EXPECT_EQ(Content(name), kHeader + content);
  }

  // A name as long as the system allows leaves no room for the backup's
  // name, and one a little shorter none for the temporary file's.
  struct Case {
    size_t length;
    std::string message_end;
  } cases[] = {{255, " for read access\n"}, {245, " for write access\n"}};
  for (const Case& c : cases) {
    std::string name(c.length, 'l');
    SCOPED_TRACE(c.length);
    WriteFileBytes(Path(name), content);
    ToolRun run = RunTool({name});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.output, "...couldn't open " + name + c.message_end);
    EXPECT_EQ(Content(name), content);
    EXPECT_FALSE(NameExists(Path(name + ".bak")));
    unlink(Path(name).c_str());
  }
}

TEST_F(FaultTest, HostileContentComesBackWhole) {
  std::string random_bytes(1 << 20, '\0');
  unsigned draw = 12345;
  for (char& byte : random_bytes) {
    draw = draw * 1103515245u + 12345u;
    byte = static_cast<char>(draw >> 23);
  }
  struct Case {
    const char* what;
    std::string content;
  } cases[] = {
      {"random bytes", random_bytes},
      {"only NUL bytes", std::string(1 << 20, '\0')},
      {"only line feeds", std::string(1 << 20, '\n')},
      {"only carriage returns", std::string(1 << 20, '\r')},
      {"one 100 MB line", std::string(100 << 20, 'x')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Prepare(c.content);
    ASSERT_EQ(RunTool({"notes.txt"}).status, 0);
    ASSERT_EQ(RunTool({"notes.txt"}).status, 0);
    EXPECT_TRUE(Content("notes.txt") == AfterTwoRuns(c.content));
    EXPECT_EQ(Mode("notes.txt"), kMode);
  }
}

}  // namespace
}  // namespace vorlex
