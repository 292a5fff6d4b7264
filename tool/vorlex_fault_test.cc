// The fault suite: Vorlex.exe run end to end while writes, reads, links,
// renames and syncs fail, while it is killed or signalled at every step,
// while other runs convert the same file, while its folder is swapped, on
// awkward names and on hostile content. Whatever happens, the user's content
// must survive whole under its own name.

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test/scoped_temp_dir.h"
#include "test/tool_fixture.h"

namespace vorlex {
namespace {

constexpr mode_t kMode = 0640;
// What notes.txt.bak holds before a run: the backup of an earlier one.
const std::string kOldBackup = "the backup of an earlier run\n";
const std::vector<std::string> kFileAndBackup = {"notes.txt", "notes.txt.bak"};

// The system calls that change something on the disk, or the tool's hold on
// the file, as an strace list; "?" lets strace pass over the calls this
// machine's system does not have.
const char kChangingCalls[] =
    "?rename,?renameat,?renameat2,?link,?linkat,?unlink,?unlinkat,?fsync,"
    "?fdatasync,?sync_file_range,?fchmod,?fchmodat,?chmod,?fchown,?fchownat,"
    "?chown,?lchown,?open,?openat,?openat2,?creat,?write,?pwrite64,?writev,"
    "?ftruncate,?fallocate,?fsetxattr,?setxattr,?lsetxattr,?fremovexattr,"
    "?flock,?mkdir,?mkdirat,?symlink,?symlinkat";
const char kRenameCalls[] = "?rename,?renameat,?renameat2";
const char kLinkCalls[] = "?link,?linkat";
// The system calls that set a file's owner, mode or ACL.
const char kAccessCalls[] =
    "?fchown,?fchownat,?chown,?lchown,?fchmod,?fchmodat,?chmod,?fsetxattr,"
    "?setxattr,?lsetxattr,?fremovexattr,?removexattr,?lremovexattr";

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

// True if `name` is one of the tool's temporary names for the file `file`:
// the file's name, ".vorlex-" and six ASCII letters or digits.
bool IsTemporaryName(const std::string& name, const std::string& file) {
  const std::string prefix = file + ".vorlex-";
  return name.size() == prefix.size() + 6 && name.rfind(prefix, 0) == 0 &&
         std::all_of(name.begin() + prefix.size(), name.end(), [](char c) {
           return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                  (c >= '0' && c <= '9');
         });
}

// One system call in a trace that strace wrote with -f -o.
struct TracedCall {
  std::string name;
  std::string line;
  std::string thread;  // the id of the thread that made it
  // Its number among the calls of that name by that thread, from 1: strace
  // counts each thread's calls on its own for when=.
  int occurrence;
  // No call before it, of any thread, has the same name and number, so
  // that an injection at when=occurrence strikes this call first.
  bool reachable;
};

std::vector<TracedCall> ParseTrace(const std::string& text) {
  std::vector<TracedCall> calls;
  std::map<std::pair<std::string, std::string>, int> counts;
  std::set<std::pair<std::string, int>> struck;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    // "TID name(arguments) = result"; signals, exits and resumed calls have
    // no name of lower-case letters before a parenthesis.
    size_t start = line.find_first_not_of("0123456789 ");
    if (start == std::string::npos) continue;
    size_t paren = line.find('(', start);
    if (paren == std::string::npos || paren == start) continue;
    std::string name = line.substr(start, paren - start);
    if (name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_") !=
        std::string::npos) {
      continue;
    }
    std::string thread = line.substr(0, line.find(' '));
    int occurrence = ++counts[{thread, name}];
    bool reachable = struck.insert({name, occurrence}).second;
    calls.push_back({name, line, thread, occurrence, reachable});
  }
  return calls;
}

bool IsRename(const std::string& call) {
  return call == "rename" || call == "renameat" || call == "renameat2";
}
bool IsOpen(const std::string& call) {
  return call == "open" || call == "openat" || call == "openat2" ||
         call == "creat";
}
bool IsWrite(const std::string& call) {
  return call == "write" || call == "pwrite64" || call == "writev" ||
         call == "pwritev" || call == "pwritev2";
}
bool IsRead(const std::string& call) {
  return call == "read" || call == "pread64" || call == "readv" ||
         call == "preadv" || call == "preadv2";
}
// The calls that write and read, as strace lists.
const char kWriteCalls[] = "?write,?pwrite64,?writev,?pwritev,?pwritev2";
const char kReadCalls[] = "?read,?pread64,?readv,?preadv,?preadv2";

// strace's -e inject= expression that does `action` (error=..., signal=...)
// at `call`.
std::string At(const TracedCall& call, const std::string& action) {
  return call.name + ":" + action + ":when=" + std::to_string(call.occurrence);
}

// The reachable calls in `calls` for which `wanted` holds, in order.
template <typename Wanted>
std::vector<TracedCall> Reachable(const std::vector<TracedCall>& calls,
                                  Wanted wanted) {
  std::vector<TracedCall> found;
  for (const TracedCall& call : calls) {
    if (call.reachable && wanted(call)) found.push_back(call);
  }
  return found;
}

// Every step in `calls` (traced with -y, so that each names its files)
// that an injection can strike, in order, with or without those of the
// threads besides the first; but of steps that are alike, only some: of the
// opens, only the very first (the loader's, before the tool has done
// anything) and those in `folder`, the folder of the file; of the many
// writes of a large file only the first two, the middle one and the last
// two.
std::vector<TracedCall> EveryStep(const std::vector<TracedCall>& calls,
                                  const std::string& folder,
                                  bool main_thread_only) {
  int most_writes = 0;
  for (const TracedCall& call : calls) {
    if (IsWrite(call.name)) {
      most_writes = std::max(most_writes, call.occurrence);
    }
  }
  std::vector<TracedCall> steps;
  for (const TracedCall& call : calls) {
    if (!call.reachable) continue;
    if (main_thread_only && call.thread != calls.front().thread) continue;
    if (IsOpen(call.name) && !steps.empty() &&
        call.line.find("<" + folder) == std::string::npos &&
        call.line.find("\"" + folder) == std::string::npos) {
      continue;
    }
    int k = call.occurrence;
    if (IsWrite(call.name) && k > 2 && k != most_writes / 2 &&
        k < most_writes - 1) {
      continue;
    }
    steps.push_back(call);
  }
  return steps;
}

// How many rounds of a repeated check to make, and how large a file to
// convert where only the time a run takes matters: less under
// AddressSanitizer, where every run takes several times as long.
int Rounds(int rounds) {
  return kUnderAddressSanitizer ? std::max(1, rounds / 2) : rounds;
}
size_t LargeSize(size_t size) {
  return kUnderAddressSanitizer ? size / 4 : size;
}

class FaultTest : public ToolTest {
 protected:
  // Convert `original` once, untouched, and return how long that took here
  // (the moments of interruptions are spread over it), with the result in
  // `*converted`.
  std::chrono::duration<double> TimeOneConversion(const std::string& original,
                                                  std::string* converted) {
    Prepare(original);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(RunTool({"notes.txt"}).status, 0);
    std::chrono::duration<double> whole =
        std::chrono::steady_clock::now() - start;
    *converted = Content("notes.txt");
    return whole;
  }

  // notes.txt holds `content` with kMode, notes.txt.bak an earlier backup,
  // and nothing else is in the folder.
  void Prepare(const std::string& content) {
    for (const std::string& name : Names()) {
      std::filesystem::remove_all(Path(name));
    }
    WriteFileBytes(Path("notes.txt"), content);
    ASSERT_EQ(chmod(Path("notes.txt").c_str(), kMode), 0);
    WriteFileBytes(Path("notes.txt.bak"), kOldBackup);
  }

  // What one conversion makes of `content`, found by converting a copy in
  // another folder.
  std::string ConvertedOnce(const std::string& content) {
    const std::string copy = scratch_.Path("copy.txt");
    WriteFileBytes(copy, content);
    EXPECT_EQ(RunTool({copy}).status, 0);
    std::string converted = ReadFileIfAny(copy).value_or("");
    unlink(copy.c_str());
    unlink((copy + ".bak").c_str());
    return converted;
  }

  // notes.txt holds `content` with its mode and notes.txt.bak `backup`,
  // and nothing else is beside them. (The contents can be megabytes: they
  // are compared, not printed.)
  void ExpectFiles(const std::string& content, const std::string& backup) {
    EXPECT_TRUE(ReadFileIfAny(Path("notes.txt")) == content)
        << "notes.txt does not hold what it should";
    if (NameExists(Path("notes.txt"))) {
      EXPECT_EQ(Mode("notes.txt"), kMode);
    }
    EXPECT_TRUE(ReadFileIfAny(Path("notes.txt.bak")) == backup)
        << "notes.txt.bak does not hold what it should";
    EXPECT_EQ(Names(), kFileAndBackup);
  }

  // The run failed with `message`, and notes.txt holds `content` with its
  // mode, its backup the earlier backup.
  void ExpectUnchanged(const ToolRun& run, const std::string& message,
                       const std::string& content) {
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.output, message);
    ExpectFiles(content, kOldBackup);
  }

  // The run converted: notes.txt holds `converted` with its mode, its
  // backup `original`.
  void ExpectConverted(const ToolRun& run, const std::string& original,
                       const std::string& converted) {
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.output, "");
    ExpectFiles(converted, original);
  }

  // After a run that was cut short, by a kill or a signal: notes.txt holds
  // either the original or the complete converted file, and the backup
  // what goes with that. Nothing else is left but temporary files, and
  // those only where `temporaries_may_stay`. Return what notes.txt holds,
  // or nothing.
  std::optional<std::string> ExpectWholeAfterCut(const std::string& original,
                                                 const std::string& converted,
                                                 bool temporaries_may_stay) {
    std::optional<std::string> under_name = ReadFileIfAny(Path("notes.txt"));
    std::optional<std::string> backup = ReadFileIfAny(Path("notes.txt.bak"));
    if (!under_name) {
      ADD_FAILURE() << "nothing is left under the name notes.txt";
      return std::nullopt;
    }
    EXPECT_EQ(Mode("notes.txt"), kMode);
    if (*under_name == converted) {
      EXPECT_TRUE(backup == original) << "converted, but the original is gone";
    } else if (*under_name == original) {
      EXPECT_TRUE(backup == kOldBackup || backup == original)
          << "notes.txt.bak holds neither the earlier backup nor the original";
    } else {
      ADD_FAILURE() << "notes.txt holds " << under_name->size()
                    << " bytes that are neither the original nor the "
                       "converted file";
      return std::nullopt;
    }
    for (const std::string& name : Names()) {
      bool allowed =
          name == "notes.txt" || name == "notes.txt.bak" ||
          (temporaries_may_stay && IsTemporaryName(name, "notes.txt"));
      EXPECT_TRUE(allowed) << name << " is left in the folder";
    }
    return under_name;
  }

  // A run after one that was cut short, when notes.txt held `before`, does
  // the next conversion in full and clears what the cut one left.
  void ExpectNextRunConverts(const std::string& before,
                             const std::string& original,
                             const std::string& converted) {
    ToolRun run = RunTool({"notes.txt"});
    ExpectConverted(run, before, before == original ? converted : original);
  }

  // `options` with strace, given `arguments`, put in front of their
  // wrapper. With `only_path`, strace counts and strikes only the calls on
  // that path (-P), none of the loader's or the sanitizers' own.
  static RunOptions UnderStrace(std::vector<std::string> arguments,
                                const std::string& only_path,
                                RunOptions options) {
    std::vector<std::string> wrapper = {"strace", "-f", "-qq"};
    wrapper.insert(wrapper.end(), arguments.begin(), arguments.end());
    if (!only_path.empty()) {
      wrapper.push_back("-P");
      wrapper.push_back(only_path);
    }
    wrapper.insert(wrapper.end(), options.wrapper.begin(),
                   options.wrapper.end());
    options.wrapper = wrapper;
    return options;
  }

  // Options that run the tool as `options` say under strace with each of
  // `injections`, an strace -e inject= expression, counted only on
  // `only_path` when one is given.
  static RunOptions Inject(const std::vector<std::string>& injections,
                           const std::string& only_path = "",
                           const RunOptions& options = {}) {
    std::vector<std::string> arguments = {"-o", "/dev/null"};
    for (const std::string& injection : injections) {
      arguments.push_back("-e");
      arguments.push_back("inject=" + injection);
    }
    return UnderStrace(arguments, only_path, options);
  }

  // Run the tool with `args` as `options` say under strace, tracing the
  // system calls `calls` (an strace trace= list) with the file behind every
  // descriptor shown, and, with `only_path`, only the calls on that path;
  // return the calls.
  std::vector<TracedCall> Trace(const std::vector<std::string>& args,
                                const std::string& calls,
                                const std::string& only_path = "",
                                const RunOptions& options = {}) {
    const std::string trace = scratch_.Path("trace.txt");
    EXPECT_EQ(
        RunTool(args, UnderStrace({"-y", "-o", trace, "-e", "trace=" + calls},
                                  only_path, options))
            .status,
        0);
    std::optional<std::string> text = ReadFileIfAny(trace);
    unlink(trace.c_str());
    return ParseTrace(text.value_or(""));
  }

  // Start the tool with `args` as `options` say under strace, which stops
  // it with SIGSTOP as `call` returns. Return the tool, and store in
  // `*stopped` the id of the stopped process, or -1 if the run ended
  // without stopping or did not stop within about 10 s.
  StartedTool StartStoppedAt(const std::vector<std::string>& args,
                             const TracedCall& call, const RunOptions& options,
                             pid_t* stopped) {
    const std::string trace = scratch_.Path("stops.txt");
    unlink(trace.c_str());
    StartedTool tool = StartTool(
        args, UnderStrace({"-o", trace, "-e", "trace=" + call.name, "-e",
                           "inject=" + At(call, "signal=SIGSTOP")},
                          "", options));
    *stopped = -1;
    for (int poll = 0; poll < 1000 && *stopped < 0; ++poll) {
      // strace says "PID --- stopped by SIGSTOP ---" once it has stopped.
      std::istringstream lines(ReadFileIfAny(trace).value_or(""));
      for (std::string line; std::getline(lines, line);) {
        if (line.find(" --- stopped by SIGSTOP ---") != std::string::npos) {
          *stopped = std::stoi(line);
        }
      }
      siginfo_t ended = {};
      if (*stopped >= 0 || (waitid(P_PID, static_cast<id_t>(tool.pid), &ended,
                                   WEXITED | WNOHANG | WNOWAIT) == 0 &&
                            ended.si_pid == tool.pid)) {
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return tool;
  }

  // Options that run the vorlex command in place of Vorlex.exe, with its
  // standard error kept.
  static RunOptions VorlexCommand() {
    RunOptions options;
    options.program = VORLEX_COMMAND;
    options.capture_errors = true;
    return options;
  }

  // notes.txt as strace -P wants it.
  std::string FilePath() const { return Folder() + "/notes.txt"; }

  // The reads of notes.txt and the writes of its new content that an
  // injection can strike, in order, in a conversion of `content`. The reads
  // are counted among the calls on the file alone: strike them with
  // Inject(..., FilePath()). The writes are those whose number no other
  // thread reaches, not even with one write more (a message after the
  // failure), so that the injection strikes them and nothing else; none
  // under the sanitizers, whose runtime writes to a pipe of its own from
  // whichever thread first meets a type, so that no two runs number their
  // writes alike.
  struct Transfers {
    std::vector<TracedCall> reads;
    std::vector<TracedCall> writes;
  };
  Transfers TransfersOf(const std::string& content) {
    Prepare(content);
    Transfers transfers;
    transfers.reads =
        Reachable(Trace({"notes.txt"}, kReadCalls, FilePath()),
                  [](const TracedCall& call) { return IsRead(call.name); });
    if (kUnderAddressSanitizer) return transfers;
    Prepare(content);
    const std::vector<TracedCall> calls = Trace({"notes.txt"}, kWriteCalls);
    std::map<std::string, int> writes_by_thread;
    for (const TracedCall& call : calls) {
      writes_by_thread[call.thread] =
          std::max(writes_by_thread[call.thread], call.occurrence);
    }
    transfers.writes = Reachable(calls, [&](const TracedCall& call) {
      if (call.line.find("/notes.txt.vorlex-") == std::string::npos) {
        return false;
      }
      for (const auto& [thread, writes] : writes_by_thread) {
        if (thread != call.thread && writes + 1 >= call.occurrence) {
          return false;
        }
      }
      return true;
    });
    return transfers;
  }

  // The folder under test as strace -y shows it: no link in its path.
  std::string Folder() const {
    return std::filesystem::canonical(dir_.path()).string();
  }

  // Where traces and scratch copies go, apart from the folder under test.
  ScopedTempDir scratch_;
};

TEST_F(FaultTest, WritesFailingAtAnySizeLeaveTheFile) {
  // Past the file-size limit the system sends SIGXFSZ, which the tool
  // ignores so that the write fails and it can put everything back.
  if (kUnderThreadSanitizer) {
    GTEST_SKIP() << "ThreadSanitizer's runtime writes a file of its own "
                    "before the tool starts";
  }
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
  // Descriptors 0 to 2 are taken; the loader needs one more for a moment
  // to start the program at all. With each one more the tool gets further,
  // until it has all it needs. Every run short of that fails to open
  // something and keeps all. The sanitizers' runtime needs a pipe, two
  // descriptors, for checks of its own after a failure, so under them the
  // limits start where it has those.
  const std::string content = TextOfSize(10000);
  const std::string converted = ConvertedOnce(content);
  const std::string read_message =
      "...couldn't open notes.txt for read access\n";
  const std::string write_message =
      "...couldn't open notes.txt for write access\n";
  bool started = false;
  std::optional<rlim_t> first_converting;
  for (rlim_t limit = kUnderAddressSanitizer ? 5 : 3; limit <= 16; ++limit) {
    SCOPED_TRACE(testing::Message() << "open files limit " << limit);
    Prepare(content);
    RunOptions options = RunOptions::OpenFilesLimit(limit);
    options.discard_errors = true;
    ToolRun run = RunTool({"notes.txt"}, options);
    if (run.status == 127) {
      // The loader could not open the libraries: nothing was touched.
      EXPECT_FALSE(started) << "the program could not start after it could";
      EXPECT_EQ(run.output, "");
      ExpectFiles(content, kOldBackup);
      continue;
    }
    started = true;
    if (run.status == 0) {
      if (!first_converting) first_converting = limit;
      ExpectConverted(run, content, converted);
      continue;
    }
    EXPECT_FALSE(first_converting)
        << "failed with more descriptors than a run that converted";
    ExpectUnchanged(run,
                    run.output == write_message ? write_message : read_message,
                    content);
  }
  EXPECT_TRUE(first_converting) << "16 descriptors were not enough";
}

TEST_F(FaultTest, FailingSystemCallsLeaveTheFile) {
  if (!HaveProgram("strace")) GTEST_SKIP() << "strace is not installed";
  const std::string content = TextOfSize(6 << 20);
  const Transfers transfers = TransfersOf(content);
  ASSERT_GE(transfers.reads.size(), 2u) << "the file was not read";
  if (!kUnderAddressSanitizer) {
    ASSERT_GE(transfers.writes.size(), 2u) << "the new file was not written";
  }
  const std::string renames = kRenameCalls;
  struct Case {
    std::string injection;
    std::string message;
    std::string only_path = "";
  };
  std::vector<Case> cases = {
      {"fsync:error=EIO", "...couldn't write notes.txt\n"},
      // The first reads of the file recognise the form, the later ones copy.
      {At(transfers.reads[transfers.reads.size() / 2], "error=EIO"),
       "...couldn't read notes.txt\n", FilePath()},
      {At(transfers.reads.back(), "error=EIO"), "...couldn't read notes.txt\n",
       FilePath()},
      // The first rename makes the backup, the second puts the new file in
      // place.
      {renames + ":error=EACCES:when=1",
       "...couldn't open notes.txt for read access\n"},
      {renames + ":error=EIO:when=2", "...couldn't write notes.txt\n"},
  };
  if (!transfers.writes.empty()) {
    cases.push_back({At(transfers.writes.front(), "error=ENOSPC"),
                     "...couldn't write notes.txt\n"});
    cases.push_back({At(transfers.writes.back(), "error=EDQUOT"),
                     "...couldn't write notes.txt\n"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.injection);
    Prepare(content);
    ExpectUnchanged(RunTool({"notes.txt"}, Inject({c.injection}, c.only_path)),
                    c.message, content);
  }

  // Where there was no backup before, a failed run leaves none.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.injection + ", no earlier backup");
    Prepare(content);
    ASSERT_EQ(unlink(Path("notes.txt.bak").c_str()), 0);
    ToolRun run = RunTool({"notes.txt"}, Inject({c.injection}, c.only_path));
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.output, c.message);
    EXPECT_TRUE(ReadFileIfAny(Path("notes.txt")) == content);
    EXPECT_EQ(Names(), std::vector<std::string>{"notes.txt"});
  }
}

TEST_F(FaultTest, LargeFilesGoOutInLargeBlocks) {
  if (!HaveProgram("strace")) GTEST_SKIP() << "strace is not installed";
  // A successful conversion writes nothing but the new file, in blocks of
  // 64 KiB: a stream left with the C library's default buffer would make
  // sixteen times as many calls, which costs dearly on large files.
  const size_t size = 1 << 20;
  Prepare(TextOfSize(size));
  size_t writes = 0;
  std::string first_lines;
  for (const TracedCall& call : Trace({"notes.txt"}, "write")) {
    ++writes;
    if (first_lines.size() < 2000) first_lines += call.line + "\n";
  }
  EXPECT_GE(writes, 1u);
  EXPECT_LE(writes, size / 65536 + 2) << first_lines;
}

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
  ToolRun walk = RunTool({"encode", "-r", "."}, VorlexCommand());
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

TEST_F(FaultTest, AddressSpaceLimitsFailCleanlyOrConvert) {
  if (kUnderAddressSanitizer || kUnderThreadSanitizer) {
    GTEST_SKIP() << "the sanitizer reserves terabytes of address space "
                    "and cannot start under any such limit";
  }
  // Every allocation, the tool's buffers as much as the C library's and a
  // second thread's stack, can fail once the limit is reached. Whatever
  // fails, the run must end with a message and everything kept, or
  // convert. A small file is read in one go, a large one block by block
  // beside the cipher; the limits go in small steps from the least the
  // program starts under to where the large file's conversion has room
  // for all it maps.
  struct Case {
    const char* what;
    std::string original;
    rlim_t span;
    rlim_t step;
  } cases[] = {
      {"a small file", TextOfSize(300000, kHeader), 3 << 20, 16 << 10},
      {"a large file", TextOfSize(3 << 20, kHeader), 24 << 20, 128 << 10},
  };
  auto run_with = [this](rlim_t limit) {
    RunOptions options = RunOptions::AddressSpaceLimit(limit);
    // Below the least the loader needs, it says so on standard error.
    options.discard_errors = true;
    return RunTool({"notes.txt"}, options);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string converted = ConvertedOnce(c.original);
    // The least limit the program starts under at all: the loader exits
    // with 127 when it cannot map the libraries.
    rlim_t too_small = 1 << 20;
    rlim_t enough = rlim_t{1} << 32;
    Prepare(c.original);
    ASSERT_EQ(run_with(too_small).status, 127);
    while (enough - too_small > 4096) {
      rlim_t middle = (too_small + enough) / 2 / 4096 * 4096;
      Prepare(c.original);
      if (run_with(middle).status == 127) {
        too_small = middle;
      } else {
        enough = middle;
      }
    }
    std::vector<rlim_t> limits;
    for (rlim_t limit = enough; limit < enough + c.span; limit += c.step) {
      limits.push_back(limit);
    }
    limits.push_back(enough + (256 << 20));
    // The first limit that goes wrong says enough; the ones after it would
    // only repeat it.
    const bool failed_before = HasFailure();
    for (rlim_t limit : limits) {
      if (!failed_before && HasFailure()) break;
      SCOPED_TRACE(testing::Message() << "address space limit " << limit);
      Prepare(c.original);
      ToolRun run = run_with(limit);
      if (limit == limits.back()) {
        EXPECT_EQ(run.status, 0)
            << "256 MiB more than the program starts under were not enough";
      }
      if (run.status == 0) {
        ExpectConverted(run, c.original, converted);
      } else if (run.status == 127) {
        // The loader could not start the program: it touched nothing.
        EXPECT_EQ(run.output, "");
        ExpectFiles(c.original, kOldBackup);
      } else {
        EXPECT_TRUE(
            run.output == "...couldn't open notes.txt for read access\n" ||
            run.output == "...couldn't open notes.txt for write access\n" ||
            run.output == "...couldn't read notes.txt\n" ||
            run.output == "...couldn't write notes.txt\n")
            << "status " << run.status << ", output: " << run.output;
        ExpectUnchanged(run, run.output, c.original);
      }
    }
  }
}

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

// Whether the process `pid` waits for a lock on a file: /proc/locks lists
// each waiter with "->" before its lock.
bool WaitsForALock(pid_t pid) {
  std::optional<std::string> locks = ReadFileIfAny("/proc/locks");
  if (!locks) return false;
  std::istringstream lines(*locks);
  const std::string who = " " + std::to_string(pid) + " ";
  for (std::string line; std::getline(lines, line);) {
    if (line.find("-> FLOCK") != std::string::npos &&
        line.find(who) != std::string::npos) {
      return true;
    }
  }
  return false;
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
      siginfo_t ended = {};
      if (waited || (waitid(P_PID, static_cast<id_t>(tool.pid), &ended,
                            WEXITED | WNOHANG | WNOWAIT) == 0 &&
                     ended.si_pid == tool.pid)) {
        break;
      }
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

TEST_F(FaultTest, FolderWithoutWriteAccessIsRefusedUntouched) {
  // No new file can be made beside the old one: the run says so and
  // changes nothing. Root may write anywhere, so root runs the tool as
  // nobody, the folder's owner.
  RunOptions options;
  if (geteuid() == 0) {
    if (!HaveProgram("setpriv")) GTEST_SKIP() << "setpriv is not installed";
    const passwd* nobody = getpwnam("nobody");
    if (nobody == nullptr) GTEST_SKIP() << "this system has no user nobody";
    options = RunOptions::Under(
        {"setpriv", "--reuid=" + std::to_string(nobody->pw_uid),
         "--regid=" + std::to_string(nobody->pw_gid), "--clear-groups"});
    ASSERT_EQ(chmod(dir_.path().c_str(), 0711), 0);
    Prepare(kHeader + "Hello, World!\n");
    for (const std::string& name : Names()) {
      ASSERT_EQ(chown(Path(name).c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    }
    ASSERT_EQ(chown(dir_.path().c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  } else {
    Prepare(kHeader + "Hello, World!\n");
  }
  ASSERT_EQ(chmod(dir_.path().c_str(), 0555), 0);
  ToolRun run = RunTool({"notes.txt"}, options);
  ASSERT_EQ(chmod(dir_.path().c_str(), 0700), 0);
  ExpectUnchanged(run, "...couldn't open notes.txt for write access\n",
                  kHeader + "Hello, World!\n");
}

TEST_F(FaultTest, NewFileIsPrivateUntilItsAccessIsSetLast) {
  // The new file gets the old one's owner, group, ACL and mode. Until the
  // last of those steps it must be readable by its owner alone, even where
  // the old ACL lets a group read and the new file's group is not yet the
  // old one's, or cannot be (its owner is not in that group), when another
  // group would gain the reading. strace stops the run as each step
  // returns, and the test looks at the new file then.
  if (!HaveProgram("strace")) GTEST_SKIP() << "strace is not installed";
  for (const char* program : {"setfacl", "getfacl"}) {
    if (!HaveProgram(program)) {
      GTEST_SKIP() << program << " is not installed (Debian's package acl)";
    }
  }
  // A reader of the file besides its owner and group.
  const std::string reader = "u:12345:r";
  WriteFileBytes(Path("probe"), "");
  if (RunProgram({"setfacl", "-m", reader, "probe"}).status != 0) {
    GTEST_SKIP() << "the file system under " << dir_.path()
                 << " keeps no access control lists";
  }
  ASSERT_EQ(unlink(Path("probe").c_str()), 0);

  // The owner is no root, who could read the file anyway: root runs the
  // tool as nobody, in a folder of nobody's.
  const bool root = geteuid() == 0;
  uid_t owner = geteuid();
  gid_t group = getegid();
  RunOptions as_owner;
  if (root) {
    if (!HaveProgram("setpriv")) GTEST_SKIP() << "setpriv is not installed";
    const passwd* nobody = getpwnam("nobody");
    if (nobody == nullptr) GTEST_SKIP() << "this system has no user nobody";
    owner = nobody->pw_uid;
    group = nobody->pw_gid;
    as_owner = RunOptions::Under({"setpriv", "--reuid=" + std::to_string(owner),
                                  "--regid=" + std::to_string(group),
                                  "--clear-groups"});
    ASSERT_EQ(chown(dir_.path().c_str(), owner, group), 0);
  }
  struct Case {
    const char* what;
    gid_t group;
    mode_t mode;  // the new file's in the end
  };
  std::vector<Case> cases = {{"the owner's group", group, kMode}};
  // Only root can give a file a group its owner is not in; the new file
  // then keeps the owner's group, and the old group's access goes.
  if (root) cases.push_back({"a group the owner is not in", 0, 0600});

  const std::string content = TextOfSize(100000, kHeader);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto prepare = [&] {
      Prepare(content);
      for (const std::string& name : Names()) {
        ASSERT_EQ(chown(Path(name).c_str(), owner, c.group), 0);
      }
      ASSERT_EQ(RunProgram({"setfacl", "-m", reader, "notes.txt"}).status, 0);
    };
    prepare();
    const std::vector<TracedCall> steps = Reachable(
        Trace({"notes.txt"}, kAccessCalls, "", as_owner),
        [](const TracedCall& call) {
          return call.line.find("/notes.txt.vorlex-") != std::string::npos;
        });
    ASSERT_GE(steps.size(), 2u)
        << "the new file's owner, mode and ACL are not set in steps";
    for (size_t i = 0; i + 1 < steps.size(); ++i) {
      SCOPED_TRACE(steps[i].line);
      prepare();
      pid_t stopped;
      StartedTool tool =
          StartStoppedAt({"notes.txt"}, steps[i], as_owner, &stopped);
      if (stopped < 0) {
        ADD_FAILURE() << "the run did not stop";
        kill(tool.pid, SIGKILL);
      } else {
        int new_files = 0;
        for (const std::string& name : Names()) {
          if (!IsTemporaryName(name, "notes.txt")) continue;
          ++new_files;
          struct stat made;
          ASSERT_EQ(stat(Path(name).c_str(), &made), 0);
          // With an ACL, the group's bits are its mask, which bounds every
          // entry but the owner's.
          EXPECT_EQ(made.st_mode & 077, 0u)
              << name << " has mode " << std::oct << (made.st_mode & 07777);
        }
        EXPECT_EQ(new_files, 1);
        kill(stopped, SIGCONT);
      }
      ToolRun run = FinishTool(tool);
      EXPECT_EQ(run.status, 0);
      EXPECT_EQ(Mode("notes.txt"), c.mode);
    }
  }
  if (!root) {
    GTEST_SKIP() << "only root can give the file a group its owner is not "
                    "in; that case did not run";
  }
}

TEST_F(FaultTest, FolderSwappedDuringARunTouchesNothingOutsideIt) {
  // Root converts a file in a folder that another user owns, while that
  // user swaps the folder with another of theirs, again and again. Once
  // opened, the folder is the one the tool works in: the file it converts,
  // its backup and its temporary files are all in that one folder, and the
  // other is left as it was.
  if (geteuid() != 0) {
    GTEST_SKIP() << "only root can run the swapping as another user (nobody)";
  }
  const passwd* nobody = getpwnam("nobody");
  if (nobody == nullptr) GTEST_SKIP() << "this system has no user nobody";
  const uid_t uid = nobody->pw_uid;
  const gid_t gid = nobody->pw_gid;
  ASSERT_EQ(chmod(dir_.path().c_str(), 0711), 0);

  const std::string content_a = TextOfSize(1 << 20, kHeader + "folder a\n");
  const std::string content_b = TextOfSize(1 << 20, kHeader + "folder b\n");
  const std::string converted_a = ConvertedOnce(content_a);
  const std::string converted_b = ConvertedOnce(content_b);
  const std::string area = Path("area");
  int converted_runs = 0;
  for (int round = 0; round < Rounds(12); ++round) {
    SCOPED_TRACE(testing::Message() << "round " << round + 1);
    std::filesystem::remove_all(area);
    for (const std::string& folder : {area, area + "/a", area + "/b"}) {
      ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
      ASSERT_EQ(chown(folder.c_str(), uid, gid), 0);
    }
    for (const auto& [folder, content] :
         {std::pair{"/a", content_a}, std::pair{"/b", content_b}}) {
      const std::string file = area + folder + "/notes.txt";
      WriteFileBytes(file, content);
      ASSERT_EQ(chown(file.c_str(), uid, gid), 0);
      ASSERT_EQ(chmod(file.c_str(), kMode), 0);
    }

    int started[2];
    ASSERT_EQ(pipe(started), 0);
    pid_t swapper = fork();
    if (swapper == 0) {
      if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) {
        _exit(1);
      }
      for (bool told = false;;) {
        if (renameat2(AT_FDCWD, (area + "/a").c_str(), AT_FDCWD,
                      (area + "/b").c_str(), RENAME_EXCHANGE) != 0) {
          _exit(2);
        }
        if (!told) told = write(started[1], "s", 1) == 1;
      }
    }
    close(started[1]);
    char byte;
    const bool swapping = read(started[0], &byte, 1) == 1;
    close(started[0]);
    ToolRun run = swapping ? RunTool({"area/a/notes.txt"}) : ToolRun{-1, ""};
    kill(swapper, SIGKILL);
    int swapper_status;
    waitpid(swapper, &swapper_status, 0);
    ASSERT_TRUE(swapping) << "the swapping did not start";
    ASSERT_TRUE(WIFSIGNALED(swapper_status)) << "the swapping stopped";

    EXPECT_EQ(NamesIn("area"), (std::vector<std::string>{"a", "b"}));
    int converted_folders = 0;
    for (const char* folder : {"area/a", "area/b"}) {
      SCOPED_TRACE(folder);
      const std::string file = std::string(folder) + "/notes.txt";
      std::optional<std::string> content = ReadFileIfAny(Path(file));
      std::optional<std::string> backup = ReadFileIfAny(Path(file + ".bak"));
      ASSERT_TRUE(content) << "the file is gone";
      if (*content == content_a || *content == content_b) {
        EXPECT_EQ(NamesIn(folder), std::vector<std::string>{"notes.txt"});
      } else if (*content == converted_a || *content == converted_b) {
        ++converted_folders;
        EXPECT_TRUE(backup == (*content == converted_a ? content_a : content_b))
            << "the backup is not this folder's original";
        EXPECT_EQ(NamesIn(folder), kFileAndBackup);
      } else {
        ADD_FAILURE() << "the file holds neither its original nor its "
                         "converted form";
      }
      struct stat info;
      ASSERT_EQ(stat(Path(file).c_str(), &info), 0);
      EXPECT_EQ(info.st_uid, uid);
      EXPECT_EQ(info.st_mode & 07777, kMode);
    }
    if (run.status == 0) {
      ++converted_runs;
      EXPECT_EQ(converted_folders, 1);
    } else {
      // Refusing is safe, as long as it touched nothing.
      EXPECT_EQ(run.status, 1);
      EXPECT_EQ(run.output.rfind("...couldn't ", 0), 0u) << run.output;
      EXPECT_NE(run.output.find(" area/a/notes.txt"), std::string::npos)
          << run.output;
      EXPECT_EQ(converted_folders, 0);
    }
  }
  EXPECT_GT(converted_runs, 0) << "no run converted while the folders moved";
}

TEST_F(FaultTest, NameLinkedToItsBackupLosesNothing) {
  // Where the file and its backup are one, making the backup must not
  // destroy the file: everything converted stays recoverable.
  const std::string original = TextOfSize(100000, kHeader);
  const std::string converted = ConvertedOnce(original);

  // notes.txt is a link to notes.txt.bak: the file converted is
  // notes.txt.bak, its backup notes.txt.bak.bak.
  Prepare(original);
  ASSERT_EQ(rename(Path("notes.txt").c_str(), Path("notes.txt.bak").c_str()),
            0);
  ASSERT_EQ(symlink("notes.txt.bak", Path("notes.txt").c_str()), 0);
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(testing::Message() << "a symbolic link, run " << run + 1);
    ToolRun converting = RunTool({"notes.txt"});
    EXPECT_EQ(converting.status, 0);
    EXPECT_EQ(converting.output, "");
    EXPECT_TRUE(ReadFileIfAny(Path("notes.txt.bak")) ==
                (run == 0 ? converted : original));
    EXPECT_TRUE(ReadFileIfAny(Path("notes.txt.bak.bak")) ==
                (run == 0 ? original : converted));
    char text[64] = {};
    EXPECT_GT(readlink(Path("notes.txt").c_str(), text, sizeof text - 1), 0);
    EXPECT_STREQ(text, "notes.txt.bak");
    EXPECT_EQ(Names(), (std::vector<std::string>{"notes.txt", "notes.txt.bak",
                                                 "notes.txt.bak.bak"}));
  }

  // The two names are hard links to one file.
  Prepare(original);
  ASSERT_EQ(unlink(Path("notes.txt.bak").c_str()), 0);
  ASSERT_EQ(link(Path("notes.txt").c_str(), Path("notes.txt.bak").c_str()), 0);
  {
    SCOPED_TRACE("hard links");
    ExpectConverted(RunTool({"notes.txt"}), original, converted);
    ExpectConverted(RunTool({"notes.txt"}), converted, original);
  }

  // The backup is a link back to the file: it becomes a file of its own.
  Prepare(original);
  ASSERT_EQ(unlink(Path("notes.txt.bak").c_str()), 0);
  ASSERT_EQ(symlink("notes.txt", Path("notes.txt.bak").c_str()), 0);
  {
    SCOPED_TRACE("backup linked to the file");
    ExpectConverted(RunTool({"notes.txt"}), original, converted);
    struct stat info;
    ASSERT_EQ(lstat(Path("notes.txt.bak").c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
  }

  // The backup is a link elsewhere: replaced, not written through.
  Prepare(original);
  WriteFileBytes(scratch_.Path("elsewhere.txt"), "someone else's\n");
  ASSERT_EQ(unlink(Path("notes.txt.bak").c_str()), 0);
  ASSERT_EQ(symlink(scratch_.Path("elsewhere.txt").c_str(),
                    Path("notes.txt.bak").c_str()),
            0);
  {
    SCOPED_TRACE("backup linked elsewhere");
    ExpectConverted(RunTool({"notes.txt"}), original, converted);
    EXPECT_EQ(ReadFileIfAny(scratch_.Path("elsewhere.txt")),
              "someone else's\n");
  }
}

TEST_F(FaultTest, ReadErrorsWhileRecognisingNeverConvertTheWrongWay) {
  if (!HaveProgram("strace")) GTEST_SKIP() << "strace is not installed";
  // Each of the first reads of the file fails in turn.
  // The tool must not
  // take a file whose header it could not read for one without a header:
  // it either says it could not read the file, keeping all, or reads it
  // again and converts it right.
  const std::string text = TextOfSize(200000);
  const std::string blank_lines(150000, '\n');
  const std::string encoded = ConvertedOnce(kHeader + text);
  struct Case {
    const char* what;
    std::string content;
  } cases[] = {
      {"plain with a header", kHeader + text},
      {"plain without a header, after blank lines", blank_lines + text},
      {"encoded", encoded},
      {"encoded, after blank lines", blank_lines + encoded},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string right = ConvertedOnce(c.content);
    const std::vector<TracedCall> reads = TransfersOf(c.content).reads;
    ASSERT_FALSE(reads.empty()) << "the file was not read";
    for (size_t read = 0; read < std::min<size_t>(reads.size(), 5); ++read) {
      const std::string injection = At(reads[read], "error=EIO");
      SCOPED_TRACE(injection);
      Prepare(c.content);
      ToolRun run = RunTool({"notes.txt"}, Inject({injection}, FilePath()));
      if (run.status == 0) {
        ExpectConverted(run, c.content, right);
      } else {
        ExpectUnchanged(run, "...couldn't read notes.txt\n", c.content);
      }
    }
  }
}

TEST_F(FaultTest, FailedSeeksWhileRecognisingFailTheRun) {
  if (!HaveProgram("strace")) GTEST_SKIP() << "strace is not installed";
  // Recognising the form reads the start of the file and goes back, to
  // read it again as another form or to the text after the header. A seek
  // that fails leaves the reading elsewhere, and what it read from there
  // would be taken for the file: every failed seek of the file must fail
  // the run as a failed read does, file untouched, in both commands.
  const std::string text = TextOfSize(200000);
  const std::string encoded = ConvertedOnce(kHeader + text);
  struct Form {
    const char* what;
    std::string content;
    const char* direction;  // the vorlex command that converts it
  } forms[] = {
      {"plain with a header", kHeader + text, "encode"},
      {"plain with text on the header's line",
       "ZEB Version 2 Revision 13 and then text\n" + text, "encode"},
      {"plain without a header", text, "encode"},
      {"encoded", encoded, "decode"},
  };
  for (const Form& form : forms) {
    SCOPED_TRACE(form.what);
    struct Command {
      std::vector<std::string> args;
      RunOptions options;
      std::string output;
      std::string errors;  // the start of standard error
    } commands[] = {
        {{"notes.txt"}, {}, "...couldn't read notes.txt\n", ""},
        {{form.direction, "notes.txt"},
         VorlexCommand(),
         "",
         "vorlex: notes.txt: "},
    };
    for (const Command& command : commands) {
      SCOPED_TRACE(command.args.front());
      Prepare(form.content);
      const std::vector<TracedCall> seeks = Reachable(
          Trace(command.args, "lseek", FilePath(), command.options),
          [](const TracedCall& call) { return call.name == "lseek"; });
      ASSERT_FALSE(seeks.empty()) << "the file was not sought in";
      for (const TracedCall& seek : seeks) {
        for (const char* error : {"EIO", "EINTR"}) {
          const std::string injection = At(seek, std::string("error=") + error);
          SCOPED_TRACE(injection);
          Prepare(form.content);
          RunOptions options = command.options;
          options.capture_errors = true;
          ToolRun run =
              RunTool(command.args, Inject({injection}, FilePath(), options));
          EXPECT_EQ(run.errors.rfind(command.errors, 0), 0u) << run.errors;
          ExpectUnchanged(run, command.output, form.content);
        }
      }
    }
  }
}

TEST_F(FaultTest, FaultsAroundTheBackupAreReportedAndPutRightByTheNextRun) {
  if (!HaveProgram("strace")) GTEST_SKIP() << "strace is not installed";
  // The backup is a second name of the original, made under a temporary
  // name and renamed over the old backup, which another temporary name
  // keeps until the new file has taken the name and is then removed. Where
  // one of these steps fails, or putting back what they did fails as well,
  // the run must fail, with the file whole under its name and the old
  // backup, if not back under its own name, under a temporary one; and the
  // next run must convert and leave nothing but the file and its backup.
  const std::string original = TextOfSize(1 << 20, kHeader);
  const std::string converted = ConvertedOnce(original);
  Prepare(original);
  const std::vector<TracedCall> calls =
      Trace({"notes.txt"}, std::string(kRenameCalls) + "," + kLinkCalls +
                               ",?unlink,?unlinkat");
  auto commit = std::find_if(calls.begin(), calls.end(), [](const auto& call) {
    return IsRename(call.name) &&
           call.line.find(", \"notes.txt\")") != std::string::npos;
  });
  ASSERT_NE(commit, calls.end()) << "no rename gave the new file the name";
  // Only those of the tool's temporary names: a sanitizer's runtime
  // removes files of its own.
  auto is_unlink = [](const TracedCall& call) {
    return (call.name == "unlink" || call.name == "unlinkat") &&
           call.line.find("\"notes.txt.vorlex-") != std::string::npos;
  };
  auto unlink_before = std::find_if(calls.begin(), commit, is_unlink);
  auto unlink_after = std::find_if(commit, calls.end(), is_unlink);
  ASSERT_NE(unlink_before, commit) << "the backup's link was not removed";
  ASSERT_NE(unlink_after, calls.end()) << "the old backup was not removed";
  auto link_old_backup =
      std::find_if(calls.begin(), commit, [](const TracedCall& call) {
        return (call.name == "link" || call.name == "linkat") &&
               call.line.find("\"notes.txt.bak\", ") != std::string::npos;
      });
  ASSERT_NE(link_old_backup, commit) << "the old backup was not linked";

  const std::string read_message =
      "...couldn't open notes.txt for read access\n";
  const std::string write_message = "...couldn't write notes.txt\n";
  struct Case {
    const char* what;
    std::vector<std::string> injections;
    std::string message;
    std::string content;    // what notes.txt holds after the run
    std::string backup;     // and notes.txt.bak
    bool old_backup_aside;  // the old backup is under a temporary name
  } cases[] = {
      {"the rename that gives the name fails, and every rename after it",
       {At(*commit, "error=EIO") + "+"},
       write_message,
       original,
       original,
       true},
      {"the old backup's temporary name cannot be removed after the rename",
       {At(*unlink_after, "error=EIO")},
       write_message,
       converted,
       original,
       true},
      {"the original's temporary second name cannot be removed",
       {At(*unlink_before, "error=EIO")},
       read_message,
       original,
       kOldBackup,
       false},
      {"the old backup can be neither linked nor moved aside",
       {At(*link_old_backup, "error=EPERM"), "?renameat2:error=EIO"},
       read_message,
       original,
       kOldBackup,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Prepare(original);
    ToolRun run = RunTool({"notes.txt"}, Inject(c.injections));
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.output, c.message);
    EXPECT_TRUE(ReadFileIfAny(Path("notes.txt")) == c.content)
        << "notes.txt does not hold what it should";
    EXPECT_EQ(Mode("notes.txt"), kMode);
    EXPECT_TRUE(ReadFileIfAny(Path("notes.txt.bak")) == c.backup)
        << "notes.txt.bak does not hold what it should";
    std::vector<std::string> aside;
    for (const std::string& name : Names()) {
      if (IsTemporaryName(name, "notes.txt")) aside.push_back(name);
    }
    if (c.old_backup_aside) {
      ASSERT_EQ(aside.size(), 1u);
      EXPECT_EQ(ReadFileIfAny(Path(aside.front())), kOldBackup);
    } else {
      EXPECT_EQ(Names(), kFileAndBackup);
    }
    ExpectConverted(RunTool({"notes.txt"}), c.content,
                    c.content == original ? converted : original);
  }
}

TEST_F(FaultTest, BackupWithoutHardLinksMovesTheFileAsideAndBack) {
  if (!HaveProgram("strace")) GTEST_SKIP() << "strace is not installed";
  // Where the file system refuses a second name for the file, the tool
  // moves the file to the backup name instead, and back on failure.
  const std::string original = TextOfSize(6 << 20, kHeader);
  const std::string converted = ConvertedOnce(original);
  for (const char* error : {"EPERM", "EOPNOTSUPP", "EMLINK", "EXDEV"}) {
    SCOPED_TRACE(error);
    const std::string no_link =
        std::string(kLinkCalls) + ":error=" + std::string(error);
    Prepare(original);
    ExpectConverted(RunTool({"notes.txt"}, Inject({no_link})), original,
                    converted);
    ExpectConverted(RunTool({"notes.txt"}, Inject({no_link})), converted,
                    original);
  }

  // Without links, the first rename moves the file aside, the second puts
  // the new one in place. A failure, or a signal, at any point up to that
  // puts the file back under its name.
  const std::string no_link = std::string(kLinkCalls) + ":error=EPERM";
  const std::string renames = kRenameCalls;
  const Transfers transfers = TransfersOf(original);
  if (!kUnderAddressSanitizer) {
    ASSERT_FALSE(transfers.writes.empty()) << "the new file was not written";
  }
  Prepare(original);
  const std::vector<TracedCall> creations =
      Reachable(Trace({"notes.txt"}, "?open,?openat,?openat2,?creat"),
                [](const TracedCall& call) {
                  return call.line.find("O_CREAT") != std::string::npos;
                });
  ASSERT_FALSE(creations.empty()) << "no new file was made";
  struct Case {
    std::string injection;
    int status;
    std::string message;
  };
  std::vector<Case> cases = {
      {"fsync:error=EIO", 1, "...couldn't write notes.txt\n"},
      {renames + ":error=EIO:when=2", 1, "...couldn't write notes.txt\n"},
      {At(creations.front(), "signal=INT"), 128 + SIGINT, ""},
      {"fsync:signal=HUP:when=1", 128 + SIGHUP, ""},
      {renames + ":signal=TERM:when=1", 128 + SIGTERM, ""},
  };
  if (!transfers.writes.empty()) {
    cases.push_back({At(transfers.writes.front(), "error=ENOSPC"), 1,
                     "...couldn't write notes.txt\n"});
    cases.push_back({At(transfers.writes.back(), "error=EIO"), 1,
                     "...couldn't write notes.txt\n"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.injection);
    Prepare(original);
    ToolRun run = RunTool({"notes.txt"}, Inject({no_link, c.injection}));
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.output, c.message);
    EXPECT_TRUE(ReadFileIfAny(Path("notes.txt")) == original)
        << "the file is not back under its name";
    if (NameExists(Path("notes.txt"))) {
      EXPECT_EQ(Mode("notes.txt"), kMode);
    }
    // Moving the file aside took the earlier backup's name; it may be gone,
    // but nothing else may be there.
    for (const std::string& name : Names()) {
      if (name == "notes.txt") continue;
      EXPECT_EQ(name, "notes.txt.bak");
      EXPECT_TRUE(ReadFileIfAny(Path(name)) == kOldBackup)
          << "notes.txt.bak holds something else than the earlier backup";
    }
  }
}

TEST_F(FaultTest, FolderIsSyncedAfterTheLastRename) {
  if (!HaveProgram("strace")) GTEST_SKIP() << "strace is not installed";
  // A rename is only safe on the disk once the folder is: the tool syncs
  // the new file before it takes the name, and the folder after it has.
  ASSERT_EQ(mkdir(Path("other").c_str(), 0755), 0);
  ASSERT_EQ(symlink("other/target.txt", Path("link.txt").c_str()), 0);
  struct Case {
    const char* what;
    std::string name;    // given to the tool
    std::string folder;  // where the converted file is
    std::string file;    // its name there
  } cases[] = {
      {"a file", "notes.txt", ".", "notes.txt"},
      {"through a link", "link.txt", "other", "target.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFileBytes(Path(c.folder + "/" + c.file), TextOfSize(100000));
    const std::string folder =
        std::filesystem::canonical(Path(c.folder)).string();
    const std::vector<TracedCall> calls =
        Trace({c.name},
              std::string(kRenameCalls) + ",?fsync,?fdatasync,?sync,?syncfs");
    size_t last_rename = calls.size();
    for (size_t i = 0; i < calls.size(); ++i) {
      if (IsRename(calls[i].name)) last_rename = i;
    }
    ASSERT_LT(last_rename, calls.size()) << "no rename";
    const std::string& rename_line = calls[last_rename].line;
    EXPECT_NE(rename_line.find("\"" + c.file + "\")"), std::string::npos)
        << "the last rename does not give the file its name: " << rename_line;
    bool file_synced = false;
    for (size_t i = 0; i < last_rename; ++i) {
      const std::string& line = calls[i].line;
      file_synced =
          file_synced ||
          ((calls[i].name == "fsync" || calls[i].name == "fdatasync") &&
           line.find("/" + c.file + ".vorlex-") != std::string::npos &&
           line.find(") = 0") != std::string::npos);
    }
    EXPECT_TRUE(file_synced) << "the new file was not synced before the rename";
    bool folder_synced = false;
    for (size_t i = last_rename + 1; i < calls.size(); ++i) {
      const std::string& line = calls[i].line;
      folder_synced =
          folder_synced ||
          ((calls[i].name == "fsync" || calls[i].name == "fdatasync") &&
           line.find("<" + folder + ">)") != std::string::npos &&
           line.find(") = 0") != std::string::npos);
    }
    EXPECT_TRUE(folder_synced)
        << "the folder " << folder << " was not synced after: " << rename_line;
  }
}

TEST_F(FaultTest, OpensTheFolderAndTheFileOnceAndCreatesOnlyInIt) {
  if (!HaveProgram("strace")) GTEST_SKIP() << "strace is not installed";
  if (kUnderThreadSanitizer) {
    GTEST_SKIP() << "ThreadSanitizer's runtime creates a file of its own";
  }
  // Everything the tool does is relative to the folder it opened and the
  // file it opened there, once, without following a link put in its way;
  // its temporary files are made new, never opened where they might
  // already exist.
  Prepare(TextOfSize(100000, kHeader));
  const std::string folder = Folder();
  const std::string folder_fd = "<" + folder + ">, ";
  const std::vector<TracedCall> calls =
      Trace({"notes.txt"}, "?open,?openat,?openat2,?creat,?flock");
  int file_opens = 0;
  bool folder_opened = false;
  bool locked = false;
  int creations = 0;
  for (const TracedCall& call : calls) {
    const std::string& line = call.line;
    SCOPED_TRACE(line);
    if (call.name == "flock") {
      locked =
          locked || (line.find("/notes.txt>, LOCK_EX") != std::string::npos);
      continue;
    }
    // "openat(..., O_RDONLY|O_DIRECTORY|...) = 3</the/folder>"
    const std::string opened_folder = "<" + folder + ">";
    if (line.find("O_DIRECTORY") != std::string::npos &&
        line.size() > opened_folder.size() &&
        line.compare(line.size() - opened_folder.size(), opened_folder.size(),
                     opened_folder) == 0) {
      folder_opened = true;
    }
    if (line.find("\"notes.txt\"") != std::string::npos) {
      ++file_opens;
      EXPECT_NE(line.find(folder_fd + "\"notes.txt\""), std::string::npos)
          << "not opened relative to the folder's descriptor";
      EXPECT_NE(line.find("O_NOFOLLOW"), std::string::npos);
    }
    if (line.find("O_CREAT") != std::string::npos) {
      ++creations;
      EXPECT_NE(line.find("O_EXCL"), std::string::npos);
      size_t name_start = line.find(folder_fd + "\"");
      ASSERT_NE(name_start, std::string::npos)
          << "not created relative to the folder's descriptor";
      name_start += folder_fd.size() + 1;
      const std::string name =
          line.substr(name_start, line.find('"', name_start) - name_start);
      EXPECT_TRUE(IsTemporaryName(name, "notes.txt")) << name;
    }
  }
  EXPECT_TRUE(folder_opened) << "the folder was not opened as a folder";
  EXPECT_EQ(file_opens, 1);
  EXPECT_GE(creations, 1);
  EXPECT_TRUE(locked) << "the file was not locked";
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
    bool has_backup = name.size() + 4 <= 255;
    if (has_backup) WriteFileBytes(Path(name + ".bak"), kOldBackup);
    ToolRun run = RunTool({name});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.output, "...couldn't open " + name + c.message_end);
    EXPECT_EQ(Content(name), content);
    if (has_backup) {
      EXPECT_EQ(Content(name + ".bak"), kOldBackup);
    }
    std::vector<std::string> expected = {name};
    if (has_backup) expected.push_back(name + ".bak");
    std::vector<std::string> names;
    for (const std::string& left : Names()) {
      if (left.rfind(name, 0) == 0) names.push_back(left);
    }
    EXPECT_EQ(names, expected);
    unlink(Path(name).c_str());
    unlink(Path(name + ".bak").c_str());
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
