// The fault suite, injection: Vorlex.exe run while its system calls fail
// (strace's fault injection strikes reads, writes, seeks, syncs, links and
// renames), while writes pass the file-size limit, and while descriptors
// or address space run out. Each run fails with its message and leaves the
// file and its backup exactly as they were, or converts.

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "test/fault_fixture.h"
#include "test/scoped_temp_dir.h"
#include "test/strace_driver.h"
#include "test/tool_fixture.h"

namespace vorlex {
namespace {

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
        {{form.direction, "notes.txt"}, ForVorlex(), "", "vorlex: notes.txt: "},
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

}  // namespace
}  // namespace vorlex
