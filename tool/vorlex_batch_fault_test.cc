// The fault suite, a batch: vorlex encode over more than 300 files, two of
// them megabytes, killed at a sample of the system calls of each of its
// threads, signalled at moments of each, and with writes, syncs and
// renames failing. Every file stays as it was or becomes its whole encoded
// form, a signal or an error leaves no temporary name, and the next run
// completes the batch.

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "test/fault_fixture.h"
#include "test/scoped_temp_dir.h"
#include "test/strace_driver.h"
#include "test/tool_fixture.h"

namespace vorlex {
namespace {

// Files in the batch beside the two large ones: more than two groups of a
// batch (128 files each), so that a group is renamed while the next is
// written.
constexpr int kSmallFiles = 320;
// Where the large files go among the others, so that each lies within a
// group that has files before and after it.
constexpr int kLargeAfter[] = {60, 200};

// Up to `count` of `calls`, spread evenly from the first to the last.
std::vector<TracedCall> Spread(const std::vector<TracedCall>& calls,
                               size_t count) {
  std::vector<TracedCall> spread;
  for (size_t i = 0; i < count && i < calls.size(); ++i) {
    const size_t at =
        count == 1 ? calls.size() / 2 : i * (calls.size() - 1) / (count - 1);
    if (spread.empty() || spread.back().line != calls[at].line) {
      spread.push_back(calls[at]);
    }
  }
  return spread;
}

// Up to `count` of the names in `names`, for a message.
std::string FirstOf(const std::vector<std::string>& names, size_t count = 5) {
  std::string shown;
  for (size_t i = 0; i < names.size() && i < count; ++i) {
    shown += " " + names[i];
  }
  return names.size() > count ? shown + " ..." : shown;
}

class BatchFaultTest : public FaultTest {
 protected:
  void SetUp() override {
    // Some seventy runs of the whole batch, most under strace: under a
    // sanitizer that would take many times the time the suite has.
    if (kUnderAddressSanitizer || kUnderThreadSanitizer) {
      GTEST_SKIP() << "not run under a sanitizer, whose runs of the batch "
                      "under strace take too long";
    }
    if (!HaveProgram("strace")) GTEST_SKIP() << "strace is not installed";
    for (int i = 0; i < kSmallFiles; ++i) {
      char name[16];
      std::snprintf(name, sizeof name, "f%03d", i);
      std::string content = "file " + std::to_string(i) + "\n";
      for (int line = 0; line < 1 + (i * 37) % 40; ++line) content += kHello;
      names_.push_back(name);
      originals_.push_back(content);
      for (size_t large = 0; large < std::size(kLargeAfter); ++large) {
        if (kLargeAfter[large] != i) continue;
        names_.push_back("large" + std::to_string(large));
        originals_.push_back(
            TextOfSize(3 << 20, "large file " + std::to_string(large) + "\n"));
      }
    }
    PrepareBatch(false);
    ASSERT_EQ(Vorlex(Args(false)).status, 0);
    for (const std::string& name : names_) encoded_.push_back(Content(name));
    // The format's forms, as Vorlex.exe writes them too.
    ASSERT_EQ(encoded_.back(), OtherForm(originals_.back()));
  }

  // The batch's command line, with -k where `keep` (each file's previous
  // content kept as NAME.bak).
  std::vector<std::string> Args(bool keep) const {
    std::vector<std::string> args = {"encode", "-q", "-j", jobs_};
    if (keep) args.push_back("-k");
    args.insert(args.end(), names_.begin(), names_.end());
    return args;
  }

  // The folder holds the batch's files as they were and nothing else but,
  // with `leftovers`, two temporary files that killed runs left, which the
  // batch must remove.
  void PrepareBatch(bool leftovers) {
    for (const std::string& name : Names()) unlink(Path(name).c_str());
    for (size_t i = 0; i < names_.size(); ++i) {
      WriteFileBytes(Path(names_[i]), originals_[i]);
    }
    if (leftovers) {
      for (const char* left : {"f010.vorlex-Left01", "f250.vorlex-Left02"}) {
        WriteFileBytes(Path(left), "half a file");
      }
    }
  }

  // After a run that was cut short or failed: each file is whole, as it
  // was or encoded, with, where `keep`, its original as NAME.bak once it
  // is encoded (and, where it is not, no backup or the original). Nothing
  // else is there but temporary files, and those only where
  // `temporaries_may_stay`. Return the files left as they were.
  std::vector<std::string> ExpectEachWhole(bool keep,
                                           bool temporaries_may_stay) {
    std::set<std::string> expected(names_.begin(), names_.end());
    if (keep) {
      for (const std::string& name : names_) expected.insert(name + ".bak");
    }
    std::vector<std::string> left, broken, lost_backups, strangers;
    for (const std::string& name : Names()) {
      const std::string file =
          name.substr(0, name.size() > 14 ? name.size() - 14 : 0);
      if (expected.count(name) == 0 &&
          !(temporaries_may_stay && expected.count(file) != 0 &&
            IsTemporaryName(name, file))) {
        strangers.push_back(name);
      }
    }
    for (size_t i = 0; i < names_.size(); ++i) {
      const std::optional<std::string> content = ReadFileIfAny(Path(names_[i]));
      const std::optional<std::string> backup =
          ReadFileIfAny(Path(names_[i] + ".bak"));
      if (content == encoded_[i]) {
        if (keep && backup != originals_[i]) lost_backups.push_back(names_[i]);
      } else if (content == originals_[i]) {
        left.push_back(names_[i]);
        if (backup && backup != originals_[i]) broken.push_back(names_[i]);
      } else {
        broken.push_back(names_[i]);
      }
    }
    EXPECT_EQ(broken.size(), 0u)
        << "neither as they were nor encoded, or a backup of neither:"
        << FirstOf(broken);
    EXPECT_EQ(lost_backups.size(), 0u)
        << "encoded without the original as the backup:"
        << FirstOf(lost_backups);
    EXPECT_EQ(strangers.size(), 0u)
        << "left in the folder:" << FirstOf(strangers);
    return left;
  }

  // The next run, with the same options, encodes every file not yet
  // encoded and clears what the last one left.
  void ExpectNextRunCompletes(bool keep) {
    ToolRun run = Vorlex(Args(keep));
    EXPECT_EQ(run.status, 0) << run.errors;
    EXPECT_EQ(run.errors, "");
    std::vector<std::string> expected;
    std::vector<std::string> not_encoded;
    for (size_t i = 0; i < names_.size(); ++i) {
      expected.push_back(names_[i]);
      if (keep) expected.push_back(names_[i] + ".bak");
      if (ReadFileIfAny(Path(names_[i])) != encoded_[i] ||
          (keep && ReadFileIfAny(Path(names_[i] + ".bak")) != originals_[i])) {
        not_encoded.push_back(names_[i]);
      }
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(not_encoded.size(), 0u)
        << "not encoded by the next run:" << FirstOf(not_encoded);
    EXPECT_TRUE(Names() == expected) << "the folder holds more or less than "
                                        "the files and their backups";
  }

  // The calls of a whole run of the batch, with `keep` and `leftovers` as
  // PrepareBatch() takes them, that change something in the folder or
  // sync it, with the thread that makes them.
  std::vector<TracedCall> TraceBatch(bool keep, bool leftovers) {
    PrepareBatch(leftovers);
    const std::vector<TracedCall> calls = Trace(
        Args(keep), std::string(kChangingCalls) + ",?syncfs", "", ForVorlex());
    const std::string folder = Folder();
    std::vector<TracedCall> in_folder;
    for (const TracedCall& call : calls) {
      if (call.line.find(folder) != std::string::npos ||
          call.name == "syncfs") {
        in_folder.push_back(call);
      }
    }
    return in_folder;
  }

  // The reads of the first large file, counted among the calls on that
  // file alone, that the thread which copies its body makes and no other
  // thread reaches first: with Inject(..., LargePath()) they strike that
  // thread.
  std::vector<TracedCall> ReadsOfTheCopyingThread(bool keep) {
    PrepareBatch(false);
    const std::vector<TracedCall> reads =
        Trace(Args(keep), kReadCalls, LargePath(), ForVorlex());
    if (reads.empty()) return reads;
    std::map<std::string, int> first_thread_reads;
    for (const TracedCall& read : reads) {
      if (read.thread == reads.front().thread) ++first_thread_reads[read.name];
    }
    return Reachable(reads, [&](const TracedCall& read) {
      return read.thread != reads.front().thread &&
             read.occurrence > first_thread_reads[read.name] + 1;
    });
  }

  std::string LargePath() const { return Folder() + "/large0"; }

  void KillAnywhere();
  void SignalAnywhere();

  // The calls of `calls` that a run like the traced one surely makes
  // again: with one writer all of them; with many, where strace counts
  // each thread's calls on its own and which thread does what differs from
  // run to run, only those whose number is within a quarter of the highest
  // that any thread reached for that call.
  std::vector<TracedCall> Dependable(const std::vector<TracedCall>& calls) {
    if (jobs_ == "1") return calls;
    std::map<std::string, int> highest;
    for (const TracedCall& call : calls) {
      highest[call.name] = std::max(highest[call.name], call.occurrence);
    }
    std::vector<TracedCall> dependable;
    for (const TracedCall& call : calls) {
      if (call.occurrence <= std::max(1, highest[call.name] / 4)) {
        dependable.push_back(call);
      }
    }
    return dependable;
  }

  // Files written at once: one, so that every run of the batch makes the
  // same calls in the same order and a call found in one run is the same
  // call in the next, or many, where each run differs and the calls hit
  // are others each time.
  std::string jobs_ = "1";
  std::vector<std::string> names_;
  std::vector<std::string> originals_;
  std::vector<std::string> encoded_;
};

void BatchFaultTest::KillAnywhere() {
  // Killed outright at calls of each name that changes something (the
  // first thread's opens, writes, owners, modes and locks, the second
  // thread's syncs, links and renames), the first, middle and last of the
  // most telling and the middle one of the others, and at reads of the
  // thread that copies a large file's body; with -k, so that the backups'
  // links and renames are among them, and with two temporary files of
  // killed runs to remove. Temporary names may stay; the next run clears
  // them.
  std::vector<TracedCall> calls = Dependable(TraceBatch(true, true));
  std::set<std::string> names;
  for (const TracedCall& call : calls) names.insert(call.name);
  for (const char* wanted : {"openat", "write", "syncfs", "renameat", "linkat",
                             "unlinkat", "fsync"}) {
    EXPECT_EQ(names.count(wanted), 1u) << "the batch made no " << wanted;
  }
  struct Kill {
    TracedCall call;
    std::string only_path;
  };
  std::vector<Kill> kills;
  const std::set<std::string> most_telling = {
      "openat", "write", "syncfs", "fsync", "renameat", "linkat", "unlinkat"};
  for (const std::string& name : names) {
    const std::vector<TracedCall> named = Reachable(
        calls, [&](const TracedCall& call) { return call.name == name; });
    for (const TracedCall& call :
         Spread(named, most_telling.count(name) != 0 ? 3 : 1)) {
      kills.push_back({call, ""});
    }
  }
  if (jobs_ == "1") {
    const std::vector<TracedCall> reads = ReadsOfTheCopyingThread(true);
    ASSERT_FALSE(reads.empty()) << "no second thread copied a large file";
    for (const TracedCall& read : Spread(reads, 2)) {
      kills.push_back({read, LargePath()});
    }
  }
  for (const Kill& kill : kills) {
    const std::string at = At(kill.call, "signal=KILL");
    SCOPED_TRACE(at + " (" + kill.call.line.substr(0, 120) + ")");
    PrepareBatch(true);
    ToolRun run = Vorlex(Args(true), Inject({at}, kill.only_path));
    EXPECT_EQ(run.status, 128 + SIGKILL) << run.errors;
    ExpectEachWhole(true, true);
    ExpectNextRunCompletes(true);
  }
}

void BatchFaultTest::SignalAnywhere() {
  // Stopped at a call of one thread or another, the run gets SIGINT,
  // SIGTERM or SIGHUP, which the first thread handles whatever the others
  // do: while the first group is written, while the next is written and the
  // first renamed, as the second thread syncs a group and as it renames,
  // and while a large file's body is copied.
  const std::vector<TracedCall> calls = Dependable(TraceBatch(false, false));
  // With many writers, strace splits calls that overlap across lines, and
  // the flags of an open may not be on the line found: any open counts.
  const std::vector<TracedCall> creations =
      Reachable(calls, [this](const TracedCall& call) {
        return IsOpen(call.name) &&
               (jobs_ != "1" ||
                call.line.find("O_CREAT") != std::string::npos);
      });
  const std::vector<TracedCall> syncs = Reachable(
      calls, [](const TracedCall& call) { return call.name == "syncfs"; });
  const std::vector<TracedCall> renames = Reachable(
      calls, [](const TracedCall& call) { return IsRename(call.name); });
  const std::vector<TracedCall> reads = ReadsOfTheCopyingThread(false);
  // With one writer, each list holds every such call of the batch; with
  // many, those that a run surely makes again.
  const size_t many = jobs_ == "1" ? 300 : 16;
  ASSERT_GE(creations.size(), many);
  ASSERT_GE(syncs.size(), jobs_ == "1" ? 2u : 1u);
  ASSERT_GE(renames.size(), many);
  ASSERT_FALSE(reads.empty()) << "no second thread copied a large file";
  struct Moment {
    const char* what;
    TracedCall call;
    std::string only_path;
  };
  const std::vector<Moment> moments = {
      {"writing the first group", creations[creations.size() / 8], ""},
      {"writing the second group", creations[creations.size() * 5 / 8], ""},
      {"syncing the second group", syncs[syncs.size() > 1 ? 1 : 0], ""},
      {"renaming", renames[renames.size() / 2], ""},
      {"copying a large file", reads[reads.size() / 2], LargePath()},
  };
  for (const Moment& moment : moments) {
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
      SCOPED_TRACE(testing::Message()
                   << strsignal(signal_number) << " while " << moment.what);
      PrepareBatch(false);
      pid_t stopped;
      StartedTool tool =
          StartStoppedAt(Args(false), moment.call.name, moment.call.occurrence,
                         ForVorlex(), &stopped, moment.only_path);
      if (stopped < 0) {
        ADD_FAILURE() << "the run did not stop";
        kill(tool.pid, SIGKILL);
      } else {
        kill(stopped, signal_number);
        kill(stopped, SIGCONT);
      }
      ToolRun run = FinishTool(tool);
      EXPECT_EQ(run.status, 128 + signal_number) << run.errors;
      ExpectEachWhole(false, false);
      ExpectNextRunCompletes(false);
    }
  }
}

TEST_F(BatchFaultTest, KilledAnywhereEveryFileIsWholeAndTheNextRunCompletes) {
  KillAnywhere();
}

TEST_F(BatchFaultTest, KilledAnywhereWithEightWriters) {
  jobs_ = "8";
  KillAnywhere();
}

TEST_F(BatchFaultTest, SignalledAnywhereEveryFileIsWholeAndNoTemporaryStays) {
  SignalAnywhere();
}

TEST_F(BatchFaultTest, SignalledAnywhereWithEightWriters) {
  jobs_ = "8";
  SignalAnywhere();
}

TEST_F(BatchFaultTest, FailedWritesSyncsAndRenamesFailOnlyTheirFiles) {
  // Each error fails the files it strikes, which stay as they were and
  // are named; the others are encoded, and nothing half made is left. A
  // group whose one sync fails is synced file by file, to find the files
  // that failed.
  const std::vector<TracedCall> calls = TraceBatch(false, false);
  const std::string first_thread = calls.front().thread;
  const std::vector<TracedCall> writes =
      Reachable(calls, [&](const TracedCall& call) {
        return IsWrite(call.name) && call.thread == first_thread &&
               call.line.find(".vorlex-") != std::string::npos;
      });
  const std::vector<TracedCall> renames = Reachable(
      calls, [](const TracedCall& call) { return IsRename(call.name); });
  ASSERT_GE(writes.size(), 300u);
  ASSERT_GE(renames.size(), 300u);
  struct Case {
    const char* what;
    std::vector<std::string> injections;
    RunOptions options;
    bool fails;  // some file
  };
  const std::vector<Case> cases = {
      {"a disk full in the first group's writes",
       {At(writes[5], "error=ENOSPC")},
       {},
       true},
      {"an I/O error in the last group's writes",
       {At(writes[writes.size() - 3], "error=EIO")},
       {},
       true},
      // Only the large files, whose bodies another thread writes, pass it.
      {"a file-size limit", {}, RunOptions::FileSizeLimit(1 << 20), true},
      {"the second group's sync fails", {"syncfs:error=EIO:when=2"}, {}, false},
      {"every sync fails", {"syncfs:error=EIO", "fsync:error=EIO"}, {}, true},
      {"one rename fails", {At(renames[100], "error=EIO")}, {}, true},
      {"every rename from the 200th fails",
       {At(renames[200], "error=EIO") + "+"},
       {},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PrepareBatch(false);
    const RunOptions options =
        c.injections.empty() ? c.options : Inject(c.injections, "", c.options);
    ToolRun run = Vorlex(Args(false), options);
    EXPECT_EQ(run.status, c.fails ? 1 : 0) << run.errors;
    const std::vector<std::string> left = ExpectEachWhole(false, false);
    EXPECT_EQ(left.empty(), !c.fails) << left.size() << " files not encoded";
    std::vector<std::string> unnamed;
    for (const std::string& name : left) {
      if (run.errors.find("vorlex: " + name + ": ") == std::string::npos) {
        unnamed.push_back(name);
      }
    }
    EXPECT_EQ(unnamed.size(), 0u)
        << "left as they were without a word:" << FirstOf(unnamed);
    ExpectNextRunCompletes(false);
  }
}

}  // namespace
}  // namespace vorlex
