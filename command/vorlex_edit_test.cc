// End-to-end tests of `vorlex edit`: the editor it runs and the private
// copy it gives it, the text saved back in the file's form, the lock it
// holds and the signals it meets; and where an edit could be lost or its
// plain text left behind: two edits of a file that does not exist yet, an
// empty file, a save that fails, an editor that returns at once, memory
// that runs out, and private folders that edits left behind.

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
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
#include "test/vorlex_fixture.h"

namespace vorlex {
namespace {

const std::string kGoodbye = "Goodbye!\n";
// An editor's action that changes the text to kGoodbye.
const std::string kWritesGoodbye = "printf 'Goodbye!\\n' >\"$file\"";
const std::string kReturnedAtOnce =
    ": the editor returned at once without a change; if it runs in the "
    "background, use its wait option (for example code --wait)\n";

// The editor of EditSafetyTest, a shell script steered by its environment.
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

// Whether the last line of `text` starts with `start`.
bool LastLineStarts(const std::string& text, const std::string& start) {
  if (text.empty() || text.back() != '\n') return false;
  size_t end = text.rfind('\n', text.size() - 2);
  size_t begin = end == std::string::npos ? 0 : end + 1;
  return text.compare(begin, start.size(), start) == 0;
}

// Whether the process `pid` has ended (it is gone, or a zombie nobody has
// reaped yet), waiting for that at most about `seconds`.
bool ProcessEnds(pid_t pid, int seconds) {
  for (int poll = 0; poll < seconds * 100; ++poll) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    // The state follows the name in parentheses, which may hold anything.
    size_t end = line.rfind(')');
    if (end != std::string::npos && end + 2 < line.size() &&
        line[end + 2] == 'Z') {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Whether `signal_number` is still pending for the process `pid`, sent but
// not yet handled.
bool SignalPending(pid_t pid, int signal_number) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  const unsigned long long bit = 1ull << (signal_number - 1);
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("SigPnd:", 0) == 0 || line.rfind("ShdPnd:", 0) == 0) {
      if ((std::stoull(line.substr(7), nullptr, 16) & bit) != 0) return true;
    }
  }
  return false;
}

// What every edit test has: FILE lies in work/, TMPDIR is tmp/, and the
// test's editor notes in record/ what it was given.
class EditTest : public VorlexTest {
 protected:
  void SetUp() override {
    for (const char* folder : {"work", "tmp", "record"}) MakeFolder(folder);
  }

  // What the editor noted in record/; nothing if it has not noted it.
  std::optional<std::string> Noted(const std::string& what) {
    return ReadFileIfAny(Path("record/" + what));
  }

  // Wait until the started `vorlex` has its editor ready (record/ready);
  // false if it ended without.
  bool WaitUntilEditing(const StartedTool& vorlex) {
    for (int poll = 0; poll < kPolls && !HasExited(vorlex); ++poll) {
      if (NameExists(Path("record/ready"))) return true;
      std::this_thread::sleep_for(kPollEvery);
    }
    return NameExists(Path("record/ready"));
  }
};

// The edit tests give vorlex an editor of their own: a shell script that
// notes what it was given and then does what the test asks.
class VorlexEditTest : public EditTest {
 protected:
  // Write the editor `name` into the test's folder and return its path. It
  // notes in record/: which editor ran (which), its arguments one a line
  // (args), the path of the file (path), the modes of the file and of its
  // folder (modes), the text it was given (seen), what was beside FILE
  // meanwhile (beside) and its process (pid). Then, unless `wait`, it runs
  // the shell text `action` on the file "$file". With `wait`, it first
  // says it is ready (record/ready), lets go of vorlex's output and waits
  // for record/go (a minute at most, after which it notes "timed out").
  std::string WriteEditor(const std::string& name, const std::string& action,
                          bool wait = false) {
    std::string script = R"sh(#!/bin/sh
record=@RECORD@
for file; do :; done
printf '%s' @NAME@ >"$record/which"
printf '%s\n' "$@" >"$record/args"
printf '%s' "$file" >"$record/path"
stat -c %a "$file" "$(dirname -- "$file")" >"$record/modes"
cp -- "$file" "$record/seen"
ls -A @WORK@ >"$record/beside"
printf '%s' "$$" >"$record/pid"
)sh";
    if (wait) {
      // Bounded, so that an editor nobody ended goes by itself, and says
      // so.
      script += R"sh(exec >/dev/null 2>&1
: >"$record/ready"
i=0
while [ ! -e "$record/go" ] && [ $i -lt 600 ]; do
  sleep 0.1; i=$((i + 1))
done
[ -e "$record/go" ] || : >"$record/timed out"
)sh";
    }
    script += action + "\n";
    for (const auto& [placeholder, value] :
         {std::make_pair("@RECORD@", Path("record")),
          std::make_pair("@NAME@", name),
          std::make_pair("@WORK@", Path("work"))}) {
      size_t at = script.find(placeholder);
      script.replace(at, std::strlen(placeholder), Quoted(value));
    }
    const std::string path = Path(name);
    WriteFileBytes(path, script);
    EXPECT_EQ(chmod(path.c_str(), 0755), 0);
    return path;
  }

  // An action that puts `text` into the file.
  std::string Writes(const std::string& text) {
    const std::string source = Path("new text " + std::to_string(texts_++));
    WriteFileBytes(source, text);
    return "cat " + Quoted(source) + " >\"$file\"";
  }

  RunOptions EditorOptions(const std::string& editor) {
    return WithEnvironment({{"VISUAL", editor}, {"TMPDIR", Path("tmp")}});
  }

  // Start `vorlex edit work/notes.txt` with an editor that, once let go
  // (record/go), writes "Goodbye!", and wait until it is editing: store
  // in `*editing` whether it got that far (a failure of the test if not).
  StartedTool StartWaitingEdit(bool* editing) {
    const std::string editor =
        WriteEditor("editor", Writes("Goodbye!\n"), /*wait=*/true);
    StartedTool vorlex =
        StartVorlex({"edit", "work/notes.txt"}, EditorOptions(editor));
    *editing = WaitUntilEditing(vorlex);
    EXPECT_TRUE(*editing) << "the editor did not start";
    return vorlex;
  }

  // Expect what the editor noted of the copy it was given for
  // work/`name`: a file of that name, mode 0600, in a folder of mode 0700
  // of its own under TMPDIR, and nothing new beside FILE. Expect no trace
  // of the copy afterwards.
  void ExpectPrivateCopy(const std::string& name,
                         const std::vector<std::string>& beside) {
    const std::string path = Noted("path").value_or("");
    const std::filesystem::path copy(path);
    EXPECT_EQ(copy.filename().string(), name);
    EXPECT_EQ(copy.parent_path().parent_path().string(), Path("tmp")) << path;
    EXPECT_EQ(Noted("modes"), "600\n700\n");
    std::string listed;
    for (const std::string& file : beside) listed += file + "\n";
    EXPECT_EQ(Noted("beside"), listed);
    EXPECT_EQ(NamesIn("tmp"), std::vector<std::string>{}) << "left behind";
  }

  // Expect the editor that noted its process to end soon, now that vorlex
  // has; one that does not is ended here, so that it outlives no test.
  void ExpectEditorEnded() {
    std::optional<std::string> noted = Noted("pid");
    ASSERT_TRUE(noted.has_value());
    const pid_t editor = std::stoi(*noted);
    if (!ProcessEnds(editor, 10)) {
      ADD_FAILURE() << "the editor still runs after vorlex ended";
      kill(editor, SIGKILL);
    }
  }

  int texts_ = 0;
};

TEST_F(VorlexEditTest, WritesBackAChangedTextInTheFilesForm) {
  const std::string goodbye = "Goodbye!\n";
  // Saved without a final line end, which the text keeps.
  const std::string odd = std::string("a\0b\r\nc\xe9\n\nno end", 15);
  const std::string encoded_odd = OtherForm(odd);
  enum class Saved { kNothing, kEncoded, kPlain, kPlainWithoutHeader };
  struct Case {
    const char* what;
    std::string name;                    // in work/
    std::optional<std::string> initial;  // none: no such file
    std::string seen;                    // the text the editor must get
    mode_t mode;
    std::string action;
    int status;
    Saved saved;       // kNothing: left exactly as it was, or still missing
    std::string text;  // the text saved
  };
  const std::vector<Case> cases = {
      {"encoded, changed", "notes.txt", OtherForm(goodbye), goodbye, 0640,
       Writes(kHello), 0, Saved::kEncoded, kHello},
      {"plain with a header, changed", "notes.txt", kHeader + goodbye, goodbye,
       0644, Writes(kHello), 0, Saved::kPlain, kHello},
      {"plain without a header, changed", "notes.txt", goodbye, goodbye, 0600,
       Writes(kHello), 0, Saved::kPlainWithoutHeader, kHello},
      {"encoded, changed to awkward bytes", "notes.txt", OtherForm(goodbye),
       goodbye, 0600, Writes(odd), 0, Saved::kEncoded, odd},
      {"plain, changed to awkward bytes", "notes.txt", kHeader + goodbye,
       goodbye, 0600, Writes(odd), 0, Saved::kPlain, odd},
      {"encoded, awkward bytes changed", "notes.txt", encoded_odd,
       TextOf(encoded_odd), 0600, Writes(kHello), 0, Saved::kEncoded, kHello},
      {"changed by a new file renamed over it", "notes.txt", kHelloEncoded,
       kHello, 0600,
       "printf 'Goodbye!\\n' >\"$file.new\" && mv \"$file.new\" \"$file\"", 0,
       Saved::kEncoded, goodbye},
      {"encoded, unchanged", "notes.txt", kHelloEncoded, kHello, 0640, ":", 0,
       Saved::kNothing, ""},
      {"plain, unchanged", "notes.txt", kHeader + kHello, kHello, 0644, ":", 0,
       Saved::kNothing, ""},
      {"saved with the same text", "notes.txt", kHelloEncoded, kHello, 0600,
       "cp \"$file\" \"$file.new\" && mv \"$file.new\" \"$file\"", 0,
       Saved::kNothing, ""},
      {"editor fails after a change", "notes.txt", kHelloEncoded, kHello, 0600,
       Writes(goodbye) + "; exit 3", 1, Saved::kNothing, ""},
      {"editor killed", "notes.txt", kHelloEncoded, kHello, 0600,
       Writes(goodbye) + "; kill -9 $$", 1, Saved::kNothing, ""},
      {"new file, written", "new.txt", std::nullopt, "", 0600, Writes(kHello),
       0, Saved::kEncoded, kHello},
      {"new file, left empty", "new.txt", std::nullopt, "", 0600, ":", 0,
       Saved::kNothing, ""},
      {"a name the shell would read", "it's $(touch pwned) \"a\" `b`.txt",
       kHelloEncoded, kHello, 0600, Writes(goodbye), 0, Saved::kEncoded,
       goodbye},
  };
  // Every encoded file begins with the header line enciphered.
  const std::string encoded_header =
      kHelloEncoded.substr(0, kHelloEncoded.find('\n') + 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const std::string folder : {"work", "record", "tmp"}) {
      std::filesystem::remove_all(Path(folder));
      MakeFolder(folder);
    }
    const std::string file = "work/" + c.name;
    if (c.initial) {
      WriteFileBytes(Path(file), *c.initial);
      ASSERT_EQ(chmod(Path(file).c_str(), c.mode), 0);
    }
    const auto before = Snapshot("work");
    const std::string editor = WriteEditor("editor", c.action);

    ToolRun run = Vorlex({"edit", file}, EditorOptions(editor));
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.output, "");
    if (c.status != 0) {
      // After whatever the shell said of its editor.
      EXPECT_TRUE(LastLineStarts(run.errors, "vorlex: " + file + ": "))
          << run.errors;
    } else if (c.saved == Saved::kNothing) {
      // These editors return at once: one that does so without a change
      // may go on in the background, and is named.
      EXPECT_TRUE(LastLineStarts(
          run.errors, "vorlex: " + file + ": the editor returned at once"))
          << run.errors;
    } else {
      EXPECT_EQ(run.errors, "");
    }
    EXPECT_EQ(Noted("which"), "editor");
    // The editor gets the plain text, whatever the file's form.
    EXPECT_TRUE(Noted("seen") == c.seen);
    // A new file is made, to be locked, before the editor runs.
    ExpectPrivateCopy(c.name, {c.name});
    EXPECT_FALSE(NameExists(Path("pwned")));
    if (c.saved == Saved::kNothing) {
      ExpectOnlyChanged(before, {}, "work");
      continue;
    }
    // Written once, with no backup or other name beside it.
    std::vector<std::string> names = {c.name};
    EXPECT_EQ(NamesIn("work"), names);
    EXPECT_EQ(Mode(file), c.mode);
    const std::string content = Content(file);
    switch (c.saved) {
      case Saved::kEncoded: {
        EXPECT_EQ(content.rfind(encoded_header, 0), 0u) << content;
        ToolRun cat = Vorlex({"cat", file});
        EXPECT_EQ(cat.status, 0);
        EXPECT_TRUE(cat.output == c.text) << cat.output;
        break;
      }
      case Saved::kPlain:
        EXPECT_TRUE(content == kHeader + c.text) << content;
        break;
      case Saved::kPlainWithoutHeader:
        EXPECT_TRUE(content == c.text) << content;
        break;
      case Saved::kNothing:
        break;
    }
  }
}

TEST_F(VorlexEditTest, EditorComesFromVisualThenEditorThenVi) {
  WriteFileBytes(Path("work/notes.txt"), kHelloEncoded);
  MakeFolder("bin");
  const std::string visual = WriteEditor("visual", ":");
  const std::string editor = WriteEditor("editor", ":");
  // vi as the shell finds it on the PATH.
  const std::string vi = WriteEditor("bin/vi", ":");
  const char* path = std::getenv("PATH");
  const std::string search =
      Path("bin") + ":" + (path != nullptr ? path : "/usr/bin:/bin");
  struct Case {
    const char* what;
    std::optional<std::string> visual_setting;
    std::optional<std::string> editor_setting;
    std::string which;
    std::string args;  // before the file's path
  };
  const std::vector<Case> cases = {
      {"both set", visual, editor, "visual", ""},
      {"only EDITOR", std::nullopt, editor, "editor", ""},
      {"VISUAL empty", "", editor, "editor", ""},
      {"neither", std::nullopt, std::nullopt, "bin/vi", ""},
      {"both empty", "", "", "bin/vi", ""},
      {"VISUAL with arguments", Quoted(visual) + " -n --x='two words'", editor,
       "visual", "-n\n--x=two words\n"},
      {"EDITOR with arguments", std::nullopt, editor + " +1", "editor", "+1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(Path("record"));
    MakeFolder("record");
    const auto before = Snapshot("work");
    RunOptions options;
    options.environment = {{"TMPDIR", Path("tmp")},
                           {"PATH", search},
                           {"VISUAL", c.visual_setting},
                           {"EDITOR", c.editor_setting}};
    ToolRun run = Vorlex({"edit", "work/notes.txt"}, options);
    EXPECT_EQ(run.status, 0) << run.errors;
    EXPECT_EQ(Noted("which"), c.which);
    EXPECT_EQ(Noted("args"), c.args + Noted("path").value_or("") + "\n");
    EXPECT_EQ(Noted("seen"), kHello);
    ExpectPrivateCopy("notes.txt", {"notes.txt"});
    ExpectOnlyChanged(before, {}, "work");
  }

  // An editor that cannot be run is a failing editor.
  std::filesystem::remove_all(Path("record"));
  MakeFolder("record");
  const auto before = Snapshot("work");
  ToolRun run =
      Vorlex({"edit", "work/notes.txt"}, EditorOptions(Path("no such editor")));
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(LastLineStarts(run.errors, "vorlex: work/notes.txt: "))
      << run.errors;
  EXPECT_EQ(NamesIn("tmp"), std::vector<std::string>{});
  ExpectOnlyChanged(before, {}, "work");
}

TEST_F(VorlexEditTest, HoldsTheLockAndLeavesInterruptsToTheEditor) {
  // Ctrl-C while the editor runs belongs to the editor, which may use it;
  // the edit goes on, and its text is saved.
  WriteFileBytes(Path("work/notes.txt"), kHelloEncoded);
  bool editing;
  StartedTool vorlex = StartWaitingEdit(&editing);
  if (editing) {
    // Other rewrites of the file wait until the edit is done.
    int held = open(Path("work/notes.txt").c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(held, 0);
    EXPECT_EQ(flock(held, LOCK_EX | LOCK_NB), -1) << "the file is not locked";
    EXPECT_EQ(errno, EWOULDBLOCK);
    close(held);
    EXPECT_EQ(NamesIn("tmp").size(), 1u);

    kill(vorlex.pid, SIGINT);
    for (int poll = 0; poll < 6000 && SignalPending(vorlex.pid, SIGINT);
         ++poll) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  WriteFileBytes(Path("record/go"), "");
  ToolRun run = FinishTool(vorlex);
  EXPECT_EQ(run.status, 0) << run.errors;
  EXPECT_EQ(run.errors, "");
  EXPECT_EQ(Content("work/notes.txt"), OtherForm("Goodbye!\n"));
  ExpectPrivateCopy("notes.txt", {"notes.txt"});
}

TEST_F(VorlexEditTest, TerminationOrHangUpLeavesNoPlainTextAndEndsVorlex) {
  for (int signal_number : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(signal_number));
    for (const std::string folder : {"work", "record", "tmp"}) {
      std::filesystem::remove_all(Path(folder));
      MakeFolder(folder);
    }
    WriteFileBytes(Path("work/notes.txt"), kHelloEncoded);
    const auto before = Snapshot("work");
    // Were it let go, the editor would change the text.
    bool editing;
    StartedTool vorlex = StartWaitingEdit(&editing);
    if (editing) {
      EXPECT_EQ(NamesIn("tmp").size(), 1u);
      kill(vorlex.pid, signal_number);
    }
    ToolRun run = FinishTool(vorlex);
    if (editing) {
      EXPECT_EQ(run.status, 128 + signal_number) << run.errors;
      // The editor must be gone with it: one left running would hold the
      // plain text, and the terminal. Nor may vorlex wait for the editor
      // to finish by itself.
      ExpectEditorEnded();
      EXPECT_FALSE(NameExists(Path("record/timed out")))
          << "vorlex waited for its editor";
    }
    WriteFileBytes(Path("record/go"), "");
    EXPECT_EQ(NamesIn("tmp"), std::vector<std::string>{}) << "left behind";
    ExpectOnlyChanged(before, {}, "work");
  }
}

class EditSafetyTest : public EditTest {
 protected:
  void SetUp() override {
    EditTest::SetUp();
    WriteFileBytes(Path("editor"), kEditor);
    ASSERT_EQ(chmod(Path("editor").c_str(), 0755), 0);
  }

  // How vorlex runs here: the test's editor doing `action` (and with
  // `wait` then waiting), noting in `record`; TMPDIR is tmp/.
  RunOptions EditOptions(const std::string& action, bool wait = false,
                         const std::string& record = "record") {
    RunOptions options;
    options.environment = {
        {"VISUAL", Path("editor")},
        {"EDITOR", std::nullopt},
        {"TMPDIR", Path("tmp")},
        {"EDIT_RECORD", Path(record)},
        {"EDIT_ACTION", action},
        {"EDIT_WAIT", wait ? std::optional<std::string>("1") : std::nullopt}};
    return ForVorlex(options);
  }

  // The plain text of work/`name` and whether it is encoded, as vorlex
  // says.
  std::string PlainTextOf(const std::string& name) {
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

  // Wait until the started `vorlex` waits for a file's lock; false if it
  // ended without.
  bool WaitUntilWaitingForALock(const StartedTool& vorlex) {
    for (int poll = 0; poll < kPolls && !HasExited(vorlex); ++poll) {
      if (WaitsForALock(vorlex.pid)) return true;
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
  EXPECT_EQ(PlainTextOf("new.txt"), "first\nsecond\n");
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
      EXPECT_EQ(PlainTextOf("new.txt"), *c.text);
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
    EXPECT_EQ(PlainTextOf("notes.txt"), c.text);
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
