// End-to-end tests of `vorlex edit` where an edit could be lost or its
// plain text left behind: two edits of a file that does not exist yet, an
// empty file, a save that fails, an editor that returns at once, signals,
// memory that runs out, and private folders that edits left behind.

#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "test/scoped_temp_dir.h"
#include "test/tool_fixture.h"

namespace vorlex {
namespace {

const std::string kHello = "Hello, World!\n";
const std::string kHelloEncoded = "s@pEF/qH sxUZ<]S;}JD{i~%g\n$)-b{feGN3Qr+\n";
const std::string kGoodbye = "Goodbye!\n";
// An editor's action that changes the text to kGoodbye.
const std::string kWritesGoodbye = "printf 'Goodbye!\\n' >\"$file\"";
const std::string kReturnedAtOnce =
    ": the editor returned at once without a change; if it runs in the "
    "background, use its wait option (for example code --wait)\n";

// The one editor of these tests, a shell script steered by its environment.
// It notes in $EDIT_RECORD the path of the copy it was given (path), the
// text in it (seen), its own process (pid) and that of the vorlex that
// runs it (vorlex), and runs the shell text $EDIT_ACTION on the copy,
// "$file". With $EDIT_WAIT set it then lets go of vorlex's output, says it
// is ready (ready) and waits for $EDIT_RECORD/go, a minute at most, so that
// one nobody ended goes by itself.
constexpr char kEditor[] = R"sh(#!/bin/sh
for file; do :; done
printf '%s' "$file" >"$EDIT_RECORD/path"
cp -- "$file" "$EDIT_RECORD/seen"
printf '%s' "$$" >"$EDIT_RECORD/pid"
printf '%s' "$PPID" >"$EDIT_RECORD/vorlex"
eval "$EDIT_ACTION"
[ -n "$EDIT_WAIT" ] || exit 0
exec >/dev/null 2>&1
: >"$EDIT_RECORD/ready"
i=0
while [ ! -e "$EDIT_RECORD/go" ] && [ $i -lt 600 ]; do
  sleep 0.1
  i=$((i + 1))
done
)sh";

// How long a test waits at most for a started vorlex to reach a point.
constexpr int kPolls = 6000;
constexpr auto kPollEvery = std::chrono::milliseconds(10);

class EditSafetyTest : public ToolTest {
 protected:
  void SetUp() override {
    for (const char* folder : {"work", "tmp", "record"}) MakeFolder(folder);
    WriteFileBytes(Path("editor"), kEditor);
    ASSERT_EQ(chmod(Path("editor").c_str(), 0755), 0);
  }

  void MakeFolder(const std::string& name) {
    ASSERT_EQ(mkdir(Path(name).c_str(), 0755), 0) << name;
  }

  // How vorlex runs here: the test's editor doing `action` (and with
  // `wait` then waiting), noting in `record`; TMPDIR is tmp/.
  RunOptions EditOptions(const std::string& action, bool wait = false,
                         const std::string& record = "record") {
    RunOptions options;
    options.program = VORLEX_COMMAND;
    options.capture_errors = true;
    options.environment = {
        {"VISUAL", Path("editor")},
        {"EDITOR", std::nullopt},
        {"TMPDIR", Path("tmp")},
        {"EDIT_RECORD", Path(record)},
        {"EDIT_ACTION", action},
        {"EDIT_WAIT", wait ? std::optional<std::string>("1") : std::nullopt}};
    return options;
  }

  // What the editor noted in record/; nothing if it has not noted it.
  std::optional<std::string> Noted(const std::string& what) {
    return ReadFileIfAny(Path("record/" + what));
  }

  // The plain text of work/`name` and whether it is encoded, as vorlex
  // says.
  std::string TextOf(const std::string& name) {
    ToolRun cat = RunTool({"cat", "work/" + name}, EditOptions(":"));
    EXPECT_EQ(cat.status, 0) << cat.errors;
    return cat.output;
  }
  bool Encoded(const std::string& name) {
    ToolRun status = RunTool({"status", "work/" + name}, EditOptions(":"));
    return status.output == "work/" + name + ": encoded\n";
  }

  // Expect the edit of work/`name` kept in tmp/: the one folder there,
  // named after the vorlex that ran the editor, mode 0700, with the copy
  // the editor was given (mode 0600) and the marker naming the file. Return
  // the copy's path.
  std::string ExpectKept(const std::string& name) {
    const std::vector<std::string> folders = NamesIn("tmp");
    EXPECT_EQ(folders.size(), 1u);
    if (folders.size() != 1) return "";
    const std::string folder = "tmp/" + folders[0];
    EXPECT_TRUE(std::regex_match(
        folders[0], std::regex("vorlex-edit-" + Noted("vorlex").value_or("") +
                               "-[A-Za-z0-9]{6}")))
        << folders[0];
    EXPECT_EQ(Mode(folder), 0700u);
    EXPECT_EQ(NamesIn(folder),
              (std::vector<std::string>{".vorlex-kept", name}));
    const std::string copy = Path(folder + "/" + name);
    EXPECT_EQ(Noted("path"), copy);
    EXPECT_EQ(Mode(folder + "/" + name), 0600u);
    EXPECT_EQ(
        Content(folder + "/.vorlex-kept"),
        (std::filesystem::canonical(Path("work")) / name).string() + "\n");
    return copy;
  }

  // Whether the started `vorlex` is still running, not ended (its end is
  // left to FinishTool() to collect).
  bool Running(const StartedTool& vorlex) {
    siginfo_t ended = {};
    return waitid(P_PID, static_cast<id_t>(vorlex.pid), &ended,
                  WEXITED | WNOHANG | WNOWAIT) == 0 &&
           ended.si_pid != vorlex.pid;
  }

  // Wait until the started `vorlex` has its editor ready; false if it
  // ended without.
  bool WaitUntilEditing(const StartedTool& vorlex) {
    for (int poll = 0; poll < kPolls && Running(vorlex); ++poll) {
      if (NameExists(Path("record/ready"))) return true;
      std::this_thread::sleep_for(kPollEvery);
    }
    return NameExists(Path("record/ready"));
  }

  // Wait until the started `vorlex` waits for a file's lock; false if it
  // ended without.
  bool WaitUntilWaitingForALock(const StartedTool& vorlex) {
    const std::string waiter = " " + std::to_string(vorlex.pid) + " ";
    for (int poll = 0; poll < kPolls && Running(vorlex); ++poll) {
      std::ifstream locks("/proc/locks");
      for (std::string line; std::getline(locks, line);) {
        if (line.find("->") != std::string::npos &&
            line.find(waiter) != std::string::npos) {
          return true;
        }
      }
      std::this_thread::sleep_for(kPollEvery);
    }
    return false;
  }
};

TEST_F(EditSafetyTest, TwoEditsOfAMissingFileTakeTurns) {
  // The first edit holds the name while its editor runs; the second waits
  // for it and then edits what the first saved.
  MakeFolder("second");
  StartedTool first =
      StartTool({"edit", "work/new.txt"},
                EditOptions("printf 'first\\n' >\"$file\"", /*wait=*/true));
  const bool editing = WaitUntilEditing(first);
  EXPECT_TRUE(editing) << "the first editor did not start";
  StartedTool second =
      StartTool({"edit", "work/new.txt"},
                EditOptions("printf 'second\\n' >>\"$file\"", false, "second"));
  if (editing) {
    EXPECT_TRUE(WaitUntilWaitingForALock(second))
        << "the second edit did not wait for the first";
  }
  WriteFileBytes(Path("record/go"), "");
  ToolRun first_run = FinishTool(first);
  ToolRun second_run = FinishTool(second);
  EXPECT_EQ(first_run.status, 0) << first_run.errors;
  EXPECT_EQ(second_run.status, 0) << second_run.errors;
  EXPECT_EQ(ReadFileIfAny(Path("second/seen")), std::string("first\n"));
  EXPECT_EQ(TextOf("new.txt"), "first\nsecond\n");
  EXPECT_TRUE(Encoded("new.txt"));
  EXPECT_EQ(Mode("work/new.txt"), 0600u);
  EXPECT_EQ(NamesIn("work"), std::vector<std::string>{"new.txt"});
  EXPECT_EQ(NamesIn("tmp"), std::vector<std::string>{});
}

TEST_F(EditSafetyTest, AnEmptyFileIsANewOneAndANewOneGoesUnlessSaved) {
  // While the editor runs, a missing file's name holds an empty file of
  // mode 0600, which goes again when no text is saved. An empty file is
  // edited as a new one, whoever made it: its text is saved encoded, so
  // that one left by a killed edit never makes a text plain.
  struct Case {
    const char* what;
    bool exists;  // as an empty file of mode 0644
    std::string action;
    int status;
    std::optional<std::string> text;  // what the file then holds
  };
  const std::vector<Case> cases = {
      {"empty, written", true, kWritesGoodbye, 0, kGoodbye},
      {"empty, left empty", true, ":", 0, ""},
      {"missing, written", false, kWritesGoodbye, 0, kGoodbye},
      {"missing, left empty", false, ":", 0, std::nullopt},
      {"missing, editor fails", false, kWritesGoodbye + "; exit 3", 1,
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const std::string folder : {"work", "record"}) {
      std::filesystem::remove_all(Path(folder));
      MakeFolder(folder);
    }
    if (c.exists) {
      WriteFileBytes(Path("work/new.txt"), "");
      ASSERT_EQ(chmod(Path("work/new.txt").c_str(), 0644), 0);
    }
    ToolRun run = RunTool(
        {"edit", "work/new.txt"},
        EditOptions("stat -c %a work/new.txt >\"$EDIT_RECORD/beside\"; " +
                    c.action));
    EXPECT_EQ(run.status, c.status) << run.errors;
    EXPECT_EQ(Noted("seen"), std::string());
    EXPECT_EQ(Noted("beside"), std::string(c.exists ? "644\n" : "600\n"));
    EXPECT_EQ(NamesIn("tmp"), std::vector<std::string>{});
    if (!c.text) {
      EXPECT_EQ(NamesIn("work"), std::vector<std::string>{});
      continue;
    }
    EXPECT_EQ(Mode("work/new.txt"), c.exists ? 0644u : 0600u);
    if (c.text->empty()) {
      EXPECT_EQ(Content("work/new.txt"), "");
    } else {
      EXPECT_EQ(TextOf("new.txt"), *c.text);
      EXPECT_TRUE(Encoded("new.txt"));
    }
  }
}

TEST_F(EditSafetyTest, AnEditorThatReturnsAtOnceWithoutAChangeIsNamed) {
  // A graphical editor started without its wait option returns at once and
  // saves later, into a copy already removed: the user hears of it. The
  // editors here all return at once.
  struct Case {
    const char* what;
    std::string action;
    int status;
    std::string errors;  // after "vorlex: work/notes.txt"
    std::string text;
  };
  const std::vector<Case> cases = {
      {"unchanged", ":", 0, kReturnedAtOnce, kHello},
      {"changed", kWritesGoodbye, 0, "", kGoodbye},
      {"failed", "exit 3", 1, ": the editor failed; nothing written\n", kHello},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFileBytes(Path("work/notes.txt"), kHelloEncoded);
    ToolRun run = RunTool({"edit", "work/notes.txt"}, EditOptions(c.action));
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.errors,
              c.errors.empty() ? "" : "vorlex: work/notes.txt" + c.errors);
    EXPECT_EQ(TextOf("notes.txt"), c.text);
    EXPECT_EQ(NamesIn("tmp"), std::vector<std::string>{});
  }
}

TEST_F(EditSafetyTest, ASignalEndsTheEditorAndKeepsOnlyAChangedEdit) {
  // Each signal that ends a process comes while the editor runs, after it
  // changed the copy or without a change. SIGINT and SIGQUIT come from the
  // terminal, to vorlex and its editor at once; the others to vorlex only,
  // which must end its editor. vorlex then ends by the signal, having
  // written nothing, and keeps a changed copy.
  if (!HaveProgram("setsid")) {
    GTEST_SKIP() << "setsid is missing to give vorlex a process group of "
                    "its own, as a terminal does";
  }
  // No core file of SIGQUIT's, wherever the system puts them.
  rlimit core;
  ASSERT_EQ(getrlimit(RLIMIT_CORE, &core), 0);
  rlimit no_core = {0, core.rlim_max};
  ASSERT_EQ(setrlimit(RLIMIT_CORE, &no_core), 0);
  struct Case {
    int signal_number;
    bool whole_group;
  };
  const std::vector<Case> cases = {
      {SIGTERM, false}, {SIGHUP, false},  {SIGPIPE, false}, {SIGUSR1, false},
      {SIGUSR2, false}, {SIGALRM, false}, {SIGINT, true},   {SIGQUIT, true},
  };
  for (const Case& c : cases) {
    for (bool changed : {true, false}) {
      SCOPED_TRACE(testing::Message() << strsignal(c.signal_number)
                                      << (changed ? ", changed" : ""));
      for (const std::string folder : {"work", "tmp", "record"}) {
        std::filesystem::remove_all(Path(folder));
        MakeFolder(folder);
      }
      WriteFileBytes(Path("work/notes.txt"), kHelloEncoded);
      RunOptions options =
          EditOptions(changed ? kWritesGoodbye : ":", /*wait=*/true);
      options.wrapper = {"setsid"};
      StartedTool vorlex = StartTool({"edit", "work/notes.txt"}, options);
      const bool editing = WaitUntilEditing(vorlex);
      EXPECT_TRUE(editing) << "the editor did not start";
      if (editing) {
        kill(c.whole_group ? -vorlex.pid : vorlex.pid, c.signal_number);
      }
      ToolRun run = FinishTool(vorlex);
      // vorlex waits for its editor to end: one still running would go on
      // with the copy, and hold the terminal.
      const pid_t editor = std::stoi(Noted("pid").value_or("0"));
      if (editor > 0 && kill(editor, 0) == 0) {
        ADD_FAILURE() << "the editor outlived vorlex";
      }
      WriteFileBytes(Path("record/go"), "");
      if (!editing) continue;
      EXPECT_EQ(run.status, 128 + c.signal_number) << run.errors;
      EXPECT_EQ(Content("work/notes.txt"), kHelloEncoded);
      if (changed) {
        const std::string copy = ExpectKept("notes.txt");
        EXPECT_EQ(ReadFileIfAny(copy), kGoodbye);
        EXPECT_EQ(run.errors, "vorlex: work/notes.txt: couldn't save (" +
                                  std::string(strsignal(c.signal_number)) +
                                  "); your edit is kept in " + copy + "\n");
      } else {
        EXPECT_EQ(NamesIn("tmp"), std::vector<std::string>{});
        EXPECT_EQ(run.errors, "");
      }
    }
  }
  setrlimit(RLIMIT_CORE, &core);
}

TEST_F(EditSafetyTest, AFailedSaveKeepsTheEditAndTheNextEditSaysWhere) {
  // A user who may read the file but not write in its folder, so that the
  // text cannot be saved.
  std::vector<std::string> as_user;
  if (geteuid() == 0) {
    const passwd* nobody = getpwnam("nobody");
    const group* nogroup = getgrnam("nogroup");
    if (!HaveProgram("setpriv") || nobody == nullptr || nogroup == nullptr) {
      GTEST_SKIP() << "root writes in any folder, and setpriv, the user "
                      "nobody or the group nogroup is missing to run as "
                      "another user";
    }
    as_user = {"setpriv", "--reuid=nobody", "--regid=nogroup",
               "--clear-groups"};
    // nobody reaches the test's folder and writes where the edit does.
    ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
    for (const char* folder : {"tmp", "record"}) {
      ASSERT_EQ(chown(Path(folder).c_str(), nobody->pw_uid, nogroup->gr_gid),
                0);
    }
  }
  WriteFileBytes(Path("work/notes.txt"), kHelloEncoded);
  ASSERT_EQ(chmod(Path("work/notes.txt").c_str(), 0644), 0);
  ASSERT_EQ(chmod(Path("work").c_str(), 0555), 0);

  RunOptions options = EditOptions(kWritesGoodbye);
  options.wrapper = as_user;
  ToolRun run = RunTool({"edit", "work/notes.txt"}, options);
  EXPECT_EQ(run.status, 1);
  const std::string copy = ExpectKept("notes.txt");
  EXPECT_EQ(ReadFileIfAny(copy), kGoodbye);
  EXPECT_EQ(run.errors,
            "vorlex: work/notes.txt: couldn't save (Permission denied); your "
            "edit is kept in " +
                copy + "\n");
  EXPECT_EQ(Content("work/notes.txt"), kHelloEncoded);
  EXPECT_EQ(NamesIn("work"), std::vector<std::string>{"notes.txt"});

  // The next edit says so before its editor runs, and leaves the kept edit
  // as it is.
  options.environment = EditOptions("echo 'the editor runs' >&2").environment;
  ToolRun next = RunTool({"edit", "work/notes.txt"}, options);
  EXPECT_EQ(next.status, 0);
  EXPECT_EQ(next.errors,
            "vorlex: work/notes.txt: an edit that could not be saved is kept "
            "in " +
                copy + "\nthe editor runs\nvorlex: work/notes.txt" +
                kReturnedAtOnce);
  EXPECT_EQ(NamesIn("tmp").size(), 1u);
  EXPECT_EQ(ReadFileIfAny(copy), kGoodbye);
}

TEST_F(EditSafetyTest, TheNextEditRemovesTheFoldersOfKilledEditsOnly) {
  // An edit killed outright (SIGKILL) leaves its private folder. The next
  // edit removes such folders of the user's whose process has ended, and
  // only those: never a kept edit, nor a folder it cannot be sure of.
  WriteFileBytes(Path("work/notes.txt"), kHelloEncoded);
  StartedTool killed =
      StartTool({"edit", "work/notes.txt"}, EditOptions(":", /*wait=*/true));
  const bool editing = WaitUntilEditing(killed);
  EXPECT_TRUE(editing) << "the editor did not start";
  if (editing) kill(killed.pid, SIGKILL);
  EXPECT_EQ(FinishTool(killed).status, 128 + SIGKILL);
  WriteFileBytes(Path("record/go"), "");
  const std::vector<std::string> left = NamesIn("tmp");
  ASSERT_EQ(left.size(), 1u) << "the killed edit left no folder";

  // Folders beside it, named after the same process, or after this one,
  // which runs.
  const std::string of_ended =
      "vorlex-edit-" + std::to_string(killed.pid) + "-";
  const std::string of_this = "vorlex-edit-" + std::to_string(getpid()) + "-";
  struct Case {
    const char* what;
    std::string name;  // in tmp/
    mode_t mode;
    const char* marker;
    bool removed;
  };
  std::vector<Case> cases = {
      {"the killed edit's", left[0], 0700, nullptr, true},
      {"a kept edit's", of_ended + "Kept12", 0700, ".vorlex-kept", false},
      {"a running edit's", of_this + "Runs12", 0700, ".vorlex-editing", false},
      {"one open to others", of_ended + "Open12", 0755, ".vorlex-editing",
       false},
      {"one without a process", "vorlex-edit-Old123", 0700, ".vorlex-editing",
       false},
  };
  for (const Case& c : cases) {
    if (c.marker == nullptr) continue;
    MakeFolder("tmp/" + c.name);
    WriteFileBytes(Path("tmp/" + c.name + "/" + c.marker),
                   Path("work/other.txt") + "\n");
    WriteFileBytes(Path("tmp/" + c.name + "/other.txt"), kHello);
    ASSERT_EQ(chmod(Path("tmp/" + c.name).c_str(), c.mode), 0);
  }
  // Named like a killed edit's folder, but a link to a folder: left as it
  // is, and what it leads to.
  MakeFolder("elsewhere");
  WriteFileBytes(Path("elsewhere/other.txt"), kHello);
  ASSERT_EQ(chmod(Path("elsewhere").c_str(), 0700), 0);
  const std::string link = of_ended + "Link12";
  ASSERT_EQ(symlink(Path("elsewhere").c_str(), Path("tmp/" + link).c_str()), 0);
  if (geteuid() == 0) {
    // Only root can give a folder to another user, whose it stays.
    const std::string others = of_ended + "Other1";
    MakeFolder("tmp/" + others);
    ASSERT_EQ(chmod(Path("tmp/" + others).c_str(), 0700), 0);
    ASSERT_EQ(chown(Path("tmp/" + others).c_str(), 1234, 1234), 0);
    cases.push_back({"another user's", others, 0700, nullptr, false});
  }

  ToolRun run = RunTool({"edit", "work/notes.txt"}, EditOptions(":"));
  EXPECT_EQ(run.status, 0);
  // Kept edits of other files are not named.
  EXPECT_EQ(run.errors, "vorlex: work/notes.txt" + kReturnedAtOnce);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(NameExists(Path("tmp/" + c.name)), !c.removed);
  }
  EXPECT_TRUE(NameExists(Path("tmp/" + link)));
  EXPECT_EQ(ReadFileIfAny(Path("elsewhere/other.txt")), kHello);
}

TEST_F(EditSafetyTest, MemoryThatRunsOutKeepsTheEditAndSaysSo) {
  if (kUnderAddressSanitizer || kUnderThreadSanitizer) {
    GTEST_SKIP() << "the sanitizer reserves terabytes of address space "
                    "and cannot start under any such limit";
  }
  // Far more than vorlex needs to start and edit a short text, and far
  // less than the copy the editor leaves: a sparse file that takes no room
  // on the disk.
  const rlim_t limit = rlim_t{64} << 20;
  const off_t copy_size = off_t{1} << 30;
  WriteFileBytes(Path("work/notes.txt"), kHelloEncoded);
  RunOptions options =
      EditOptions("truncate -s " + std::to_string(copy_size) + " \"$file\"");
  options.address_space_limit = limit;
  ToolRun run = RunTool({"edit", "work/notes.txt"}, options);
  EXPECT_EQ(run.status, 1);
  const std::string copy = ExpectKept("notes.txt");
  struct stat kept;
  EXPECT_EQ(stat(copy.c_str(), &kept), 0);
  EXPECT_EQ(kept.st_size, copy_size);
  EXPECT_EQ(run.errors,
            "vorlex: work/notes.txt: couldn't save (" +
                std::make_error_code(std::errc::not_enough_memory).message() +
                "); your edit is kept in " + copy + "\n");
  EXPECT_EQ(Content("work/notes.txt"), kHelloEncoded);
}

}  // namespace
}  // namespace vorlex
