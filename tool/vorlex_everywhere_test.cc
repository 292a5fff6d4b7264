// End-to-end tests of both programs that hold on every system they are
// built for: run here on Linux, and as the Windows build under Wine or on
// Windows itself. What differs between the systems is written once, as
// the Windows form of the Linux answer: Vorlex.exe reads a CR LF pair as
// one line end and writes each line end as CR LF there, in its files and
// its messages, while vorlex keeps every byte as it is everywhere.

#if defined(_WIN32)
#include <windows.h>
#else
#include <signal.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "test/keystream_by_definition.h"
#include "test/program_run.h"
#include "test/scoped_temp_dir.h"

namespace vorlex {
namespace {

namespace fs = std::filesystem;

const std::string kHeader = "ZEB Version 2 Revision 13\n";
const std::string kHello = "Hello, World!\n";
// The format's known answer: kHello encoded from the default seed.
const std::string kHelloEncoded = "s@pEF/qH sxUZ<]S;}JD{i~%g\n$)-b{feGN3Qr+\n";

const std::string kUsage =
    "Syntax: Vorlex.exe {filename} [-E]\n\n"
    "Command summary :\n"
    "-E\t Encode only, do nothing if file already encoded\n"
    "\n";

// A name outside ASCII, with a blank, as a user's files have them.
const std::string kUnicodeName = "na\xc3\xafve \xe6\x97\xa5\xe6\x9c\xac.txt";

#if defined(_WIN32)
// How a program ended by Ctrl-C or Ctrl-Break reports it.
const int kInterrupted = static_cast<int>(STATUS_CONTROL_C_EXIT);
#else
const int kInterrupted = 128 + SIGINT;
#endif

// `text` with the line ends Vorlex.exe writes on this system: each LF
// written as CR LF on Windows, as it is elsewhere.
std::string WithSystemLineEnds(const std::string& text) {
#if defined(_WIN32)
  std::string converted;
  for (char c : text) {
    if (c == '\n') converted += '\r';
    converted += c;
  }
  return converted;
#else
  return text;
#endif
}

// The encoded form of `text` from the default seed, worked out from the
// cipher's definition: the header line and the text enciphered as one.
std::string Encoded(const std::string& text) {
  std::string encoded = kHeader + text;
  KeystreamSeed seed = kDefaultSeed;
  TransformByDefinition(&encoded[0], encoded.size(), &seed.state,
                        &seed.counter);
  return encoded;
}

// The lines of `text` without their ends, LF or CR LF: vorlex's messages,
// whose line ends are the system's console's.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos;
       start = end + 1) {
    size_t length = end - start;
    if (length > 0 && text[end - 1] == '\r') --length;
    lines.push_back(text.substr(start, length));
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

// The built program `path` as the system names it, whatever folder a
// program runs in: under Wine the build names it by its POSIX path,
// which Windows reads on the current drive alone.
std::string SystemPath(const std::string& path) {
  return fs::absolute(fs::u8path(path)).make_preferred().u8string();
}

#if defined(_WIN32)
// Wine runs Windows programs on a POSIX file system and leaves out some of
// Windows' own rules; the tests of those run on Windows alone.
bool UnderWine() {
  return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") !=
         nullptr;
}
#endif

class EverywhereTest : public testing::Test {
 protected:
  void SetUp() override {
    for (const char* folder : {"work", "tmp", "record"}) {
      ASSERT_TRUE(fs::create_directory(fs::u8path(Path(folder))));
    }
  }

  std::string Path(const std::string& name) const { return dir_.Path(name); }
  // The content of `name`; empty, and the test failed, if it cannot be
  // read.
  std::string Content(const std::string& name) const {
    std::optional<std::string> content = ReadFileIfAny(Path(name));
    if (!content) ADD_FAILURE() << name << " cannot be read";
    return content.value_or("");
  }
  // The names in `folder`, sorted.
  std::vector<std::string> Names(const std::string& folder) const {
    return NamesIn(Path(folder));
  }

  // A call of `program` in the test's folder, with none of the test
  // runner's own settings for the programs.
  ProgramCall Call(const std::string& program,
                   const std::vector<std::string>& arguments,
                   EnvironmentChanges environment = {}) const {
    for (const char* name : {"VORLEX_SEED", "VORLEX_OLD_SEED", "VISUAL",
                             "EDITOR", "POSIXLY_CORRECT"}) {
      environment.emplace(name, "");
    }
    return {SystemPath(program), arguments, "", environment, dir_.path()};
  }
  ProgramResult Exe(const std::vector<std::string>& arguments,
                    const EnvironmentChanges& environment = {}) const {
    return RunProgram(Call(VORLEX_EXE, arguments, environment));
  }
  ProgramResult Vorlex(const std::vector<std::string>& arguments,
                       const std::string& input = "") const {
    ProgramCall call = Call(VORLEX_COMMAND, arguments);
    call.input = input;
    return RunProgram(call);
  }

  // The environment of an edit whose editor appends `text` to the file,
  // after it has noted what it was given in record/seen; with `wait`, only
  // once the test makes record/go, after it made record/ready. The edit's
  // private folder goes into tmp/.
  EnvironmentChanges EditorEnvironment(const std::string& text,
                                       bool wait) const {
#if defined(_WIN32)
    const std::string editor =
        std::string("\"") + SystemPath(VORLEX_SCRIPTED_EDITOR) + "\"";
#else
    const std::string editor =
        std::string("'") + SystemPath(VORLEX_SCRIPTED_EDITOR) + "'";
#endif
    EnvironmentChanges environment = {
        {"VISUAL", editor},
        {"TMPDIR", Path("tmp")},
        {"TMP", Path("tmp")},
        {"TEMP", Path("tmp")},
        {"VORLEX_TEST_EDITOR_SEEN", Path("record/seen")},
        {"VORLEX_TEST_EDITOR_APPEND", text},
    };
    if (wait) {
      environment["VORLEX_TEST_EDITOR_READY"] = Path("record/ready");
      environment["VORLEX_TEST_EDITOR_GO"] = Path("record/go");
    }
    return environment;
  }

  // Start `vorlex edit work/NAME` with an editor that appends `text` once
  // the test lets it go (LetTheEditorGo()), and wait until the editor
  // runs, the file's lock held; a failure of the test if it does not.
  std::unique_ptr<StartedProgram> StartWaitingEdit(const std::string& name,
                                                   const std::string& text) {
    for (const char* mark : {"record/ready", "record/go"}) {
      fs::remove(fs::u8path(Path(mark)));
    }
    auto edit = std::make_unique<StartedProgram>(
        Call(VORLEX_COMMAND, {"edit", "work/" + name},
             EditorEnvironment(text, /*wait=*/true)));
    for (int poll = 0;
         poll < 6000 && !NameExists(Path("record/ready")) && !edit->HasEnded();
         ++poll) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(NameExists(Path("record/ready")))
        << "the editor did not start: " << edit->ErrorsSoFar();
    return edit;
  }
  void LetTheEditorGo() { WriteFileBytes(Path("record/go"), ""); }

  ScopedTempDir dir_;
};

TEST_F(EverywhereTest, VorlexExeConvertsBothWaysInTheSystemsLineEnds) {
  ASSERT_EQ(Encoded(kHello), kHelloEncoded) << "the cipher by definition";
  const std::string odd =
      "a\x1a"
      "b\rc d\n";
  struct Case {
    const char* what;
    std::string content;  // as written to the file
    std::string text;     // the text Vorlex.exe reads from it
  } cases[] = {
      {"the known answer", WithSystemLineEnds(kHello), kHello},
      // Another system's line ends are read as this one's own.
      {"LF line ends", kHello, kHello},
      // Byte 0x1A ends no file, and a CR alone ends no line.
      {"0x1A and a lone CR inside a line", WithSystemLineEnds(odd), odd},
      {"no final line end", WithSystemLineEnds("a\nb"), "a\nb\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFileBytes(Path("work/notes.txt"), c.content);
    ProgramResult encode = Exe({"work/notes.txt"});
    EXPECT_EQ(encode.exitStatus, 0);
    EXPECT_EQ(encode.out, "");
    EXPECT_EQ(Content("work/notes.txt"), WithSystemLineEnds(Encoded(c.text)));
    EXPECT_EQ(Content("work/notes.txt.bak"), c.content);

    ProgramResult decode = Exe({"work/notes.txt"});
    EXPECT_EQ(decode.exitStatus, 0);
    EXPECT_EQ(decode.out, "");
    EXPECT_EQ(Content("work/notes.txt"), WithSystemLineEnds(kHeader + c.text));
    EXPECT_EQ(Content("work/notes.txt.bak"),
              WithSystemLineEnds(Encoded(c.text)));
    EXPECT_EQ(Names("work"),
              (std::vector<std::string>{"notes.txt", "notes.txt.bak"}));
  }
}

TEST_F(EverywhereTest, VorlexGivesBackEveryByte) {
  const std::string texts[] = {
      kHello,
      "a\r\nb\r\n",
      "a\x1a"
      "b\rc d\n",
      "no final line end",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(testing::PrintToString(text));
    WriteFileBytes(Path("work/notes.txt"), text);
    ProgramResult encode = Vorlex({"encode", "work/notes.txt"});
    EXPECT_EQ(encode.exitStatus, 0) << encode.err;
    EXPECT_EQ(Content("work/notes.txt"), Encoded(text));
    ProgramResult cat = Vorlex({"cat", "work/notes.txt"});
    EXPECT_EQ(cat.exitStatus, 0) << cat.err;
    EXPECT_EQ(cat.out, text);
    ProgramResult decode = Vorlex({"decode", "work/notes.txt"});
    EXPECT_EQ(decode.exitStatus, 0) << decode.err;
    EXPECT_EQ(Content("work/notes.txt"), text);

    // A filter, standard input to standard output.
    ProgramResult encode_filter = Vorlex({"encode", "-"}, text);
    EXPECT_EQ(encode_filter.exitStatus, 0) << encode_filter.err;
    EXPECT_EQ(encode_filter.out, Encoded(text));
    ProgramResult decode_filter = Vorlex({"decode", "-"}, Encoded(text));
    EXPECT_EQ(decode_filter.exitStatus, 0) << decode_filter.err;
    EXPECT_EQ(decode_filter.out, text);
    EXPECT_EQ(Names("work"), std::vector<std::string>{"notes.txt"});
  }
}

TEST_F(EverywhereTest, EncodeOnlyLeavesAnEncodedFileAlone) {
  WriteFileBytes(Path("work/notes.txt"), WithSystemLineEnds(kHello));
  ProgramResult encode = Exe({"work/notes.txt", "-E"});
  EXPECT_EQ(encode.exitStatus, 0);
  EXPECT_EQ(encode.out, "");
  EXPECT_EQ(Content("work/notes.txt"), WithSystemLineEnds(kHelloEncoded));

  // A refused run keeps the backup of the last conversion as it is.
  ProgramResult again = Exe({"work/notes.txt", "-E"});
  EXPECT_EQ(again.exitStatus, 1);
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(Content("work/notes.txt"), WithSystemLineEnds(kHelloEncoded));
  EXPECT_EQ(Content("work/notes.txt.bak"), WithSystemLineEnds(kHello));
  EXPECT_EQ(Names("work"),
            (std::vector<std::string>{"notes.txt", "notes.txt.bak"}));
}

TEST_F(EverywhereTest, WrongCommandLinesAndFailuresAreSaid) {
  WriteFileBytes(Path("work/notes.txt"), kHello);
  // Help is asked for by the name of the program's file: vorlex-cli on
  // Windows.
  const std::string try_help =
      "Try '" + fs::u8path(VORLEX_COMMAND).stem().u8string() +
      " --help' for more information.";
  struct Case {
    std::string program;
    std::vector<std::string> arguments;
    EnvironmentChanges environment;
    int status;
    std::string out;               // exactly, in the system's line ends
    std::vector<std::string> err;  // the lines; "...: " only their start
  } cases[] = {
      {VORLEX_EXE, {}, {}, 1, kUsage, {}},
      {VORLEX_EXE, {"work/notes.txt", "-E", "x"}, {}, 1, kUsage, {}},
      {VORLEX_EXE, {"work/notes.txt", "-e"}, {}, 1, kUsage, {}},
      {VORLEX_EXE, {"-E", "work/notes.txt"}, {}, 1, kUsage, {}},
      {VORLEX_EXE,
       {"work/missing.txt"},
       {},
       1,
       "...couldn't open work/missing.txt for read access\n",
       {}},
      {VORLEX_EXE,
       {"work"},
       {},
       1,
       "...couldn't open work for read access\n",
       {}},
      {VORLEX_EXE,
       {"work/notes.txt"},
       {{"VORLEX_SEED", "1,65521"}},
       1,
       "...invalid keystream seed in VORLEX_SEED\n",
       {}},
      {VORLEX_COMMAND,
       {"frob"},
       {},
       2,
       "",
       {"vorlex: unknown command 'frob'", try_help}},
      {VORLEX_COMMAND,
       {"encode"},
       {},
       2,
       "",
       {"vorlex: encode: no FILE given", try_help}},
      {VORLEX_COMMAND,
       {"encode", "work/missing.txt", "work/notes.txt"},
       {},
       1,
       "",
       {"vorlex: work/missing.txt: "}},
      {VORLEX_COMMAND,
       {"status", "work/notes.txt"},
       {{"VORLEX_SEED", "x,1"}},
       2,
       "",
       {"vorlex: invalid keystream seed in VORLEX_SEED"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << fs::u8path(c.program).filename().u8string() << " "
                 << testing::PrintToString(c.arguments));
    ProgramResult run = RunProgram(Call(c.program, c.arguments, c.environment));
    EXPECT_EQ(run.exitStatus, c.status);
    EXPECT_EQ(run.out,
              c.program == VORLEX_EXE ? WithSystemLineEnds(c.out) : c.out);
    const std::vector<std::string> lines = Lines(run.err);
    ASSERT_EQ(lines.size(), c.err.size()) << run.err;
    for (size_t i = 0; i < lines.size(); ++i) {
      const std::string& expected = c.err[i];
      if (expected.size() >= 2 &&
          expected.compare(expected.size() - 2, 2, ": ") == 0) {
        EXPECT_EQ(lines[i].substr(0, expected.size()), expected);
      } else {
        EXPECT_EQ(lines[i], expected);
      }
    }
  }
  // The failed conversion of the other file did not stop this one.
  EXPECT_EQ(Content("work/notes.txt"), Encoded(kHello));
  EXPECT_EQ(Names("work"), std::vector<std::string>{"notes.txt"});
}

TEST_F(EverywhereTest, AUnicodeNameIsConvertedAndShownWhole) {
  const std::string name = "work/" + kUnicodeName;
  WriteFileBytes(Path(name), WithSystemLineEnds(kHello));
  ProgramResult encode = Exe({name});
  EXPECT_EQ(encode.exitStatus, 0) << encode.out;
  EXPECT_EQ(Content(name), WithSystemLineEnds(kHelloEncoded));
  EXPECT_EQ(Content(name + ".bak"), WithSystemLineEnds(kHello));
  EXPECT_EQ(Names("work"),
            (std::vector<std::string>{kUnicodeName, kUnicodeName + ".bak"}));

  ProgramResult status = Vorlex({"status", name});
  EXPECT_EQ(status.exitStatus, 0) << status.err;
  EXPECT_EQ(status.out, name + ": encoded (" + name + ".bak is plain)\n");
  // vorlex reads every byte as it is: a CR of the system's line ends too.
  ProgramResult cat = Vorlex({"cat", name});
  EXPECT_EQ(cat.out, WithSystemLineEnds(kHello));

  ProgramResult missing = Exe({"work/other " + kUnicodeName});
  EXPECT_EQ(missing.exitStatus, 1);
  EXPECT_EQ(missing.out,
            WithSystemLineEnds("...couldn't open work/other " + kUnicodeName +
                               " for read access\n"));
}

TEST_F(EverywhereTest, ARunWaitsForTheLockOfAnEditThenConverts) {
  // The edit appends a line to the plain text; a conversion started while
  // it runs converts the edited text once it is saved. One that did not
  // wait would have converted the text before the edit, and the edit,
  // saved in the form it found, would leave it plain.
  const std::string edited = kHello + "Goodbye!\n";
  struct Case {
    const char* what;
    std::string program;
    std::vector<std::string> arguments;
    std::string line_end;  // the line end the edit appends in
    std::string after;
  } cases[] = {
      {"Vorlex.exe",
       VORLEX_EXE,
       {"work/notes.txt"},
       WithSystemLineEnds("\n"),
       WithSystemLineEnds(Encoded(edited))},
      {"vorlex encode",
       VORLEX_COMMAND,
       {"encode", "work/notes.txt"},
       "\n",
       Encoded(edited)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(fs::u8path(Path("work/notes.txt.bak")));
    WriteFileBytes(Path("work/notes.txt"), "Hello, World!" + c.line_end);
    std::unique_ptr<StartedProgram> edit =
        StartWaitingEdit("notes.txt", "Goodbye!" + c.line_end);
    StartedProgram conversion(Call(c.program, c.arguments));
    // Long enough for a run that does not wait to have ended.
    EXPECT_FALSE(conversion.EndsWithin(3)) << "the conversion did not wait";
    LetTheEditorGo();
    ProgramResult edit_run = edit->Wait();
    EXPECT_EQ(edit_run.exitStatus, 0) << edit_run.err;
    ProgramResult run = conversion.Wait();
    EXPECT_EQ(run.exitStatus, 0) << run.out << run.err;
    EXPECT_EQ(Content("work/notes.txt"), c.after);
  }
}

TEST_F(EverywhereTest, AFileThatCannotBeReplacedIsLeftAlone) {
  // A Windows file with the read-only attribute cannot be replaced; on
  // POSIX a read-only file can, and what keeps it as it is is a folder
  // that takes no new name.
#if defined(_WIN32)
  const std::string read_only = "work/notes.txt";
#else
  if (geteuid() == 0) GTEST_SKIP() << "root writes in a read-only folder";
  const std::string read_only = "work";
#endif
  WriteFileBytes(Path("work/notes.txt"), WithSystemLineEnds(kHello));
  fs::permissions(
      fs::u8path(Path(read_only)),
      fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
      fs::perm_options::remove);
  ProgramResult exe = Exe({"work/notes.txt"});
  ProgramResult vorlex = Vorlex({"encode", "work/notes.txt"});
  fs::permissions(fs::u8path(Path(read_only)), fs::perms::owner_write,
                  fs::perm_options::add);

  EXPECT_EQ(exe.exitStatus, 1);
  EXPECT_EQ(exe.out, WithSystemLineEnds(
                         "...couldn't open work/notes.txt for write access\n"));
  EXPECT_EQ(vorlex.exitStatus, 1);
  EXPECT_EQ(Lines(vorlex.err).size(), 1u) << vorlex.err;
  EXPECT_EQ(vorlex.err.rfind("vorlex: work/notes.txt: ", 0), 0u) << vorlex.err;
  EXPECT_EQ(Content("work/notes.txt"), WithSystemLineEnds(kHello));
  EXPECT_EQ(Names("work"), std::vector<std::string>{"notes.txt"});
}

TEST_F(EverywhereTest, AnInterruptedRunLeavesAWholeFileAndNoTemporaryOne) {
  // Ctrl-C at three moments of a run: while it waits for the lock that an
  // edit holds, while the new content is written, and while the editor of
  // an edit runs. The name holds a whole file, old or new, after each, and
  // no temporary NAME.vorlex-XXXXXX is left beside it, nor an edit's
  // private folder with its plain copy.
#if defined(_WIN32)
  if (UnderWine()) {
    GTEST_SKIP() << "Wine sends no Ctrl-Break event to a process group "
                    "(GenerateConsoleCtrlEvent fails: error 12 without a "
                    "console, 6 with one)";
  }
#endif
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer holds a signal that comes during a "
                  "blocking flock() until the call returns";
#endif
  const std::string text = WithSystemLineEnds(kHello);
  WriteFileBytes(Path("work/notes.txt"), text);

  {
    SCOPED_TRACE("waiting for the lock");
    std::unique_ptr<StartedProgram> edit = StartWaitingEdit("notes.txt", "");
    StartedProgram waiting(Call(VORLEX_EXE, {"work/notes.txt"}));
    ASSERT_FALSE(waiting.EndsWithin(3)) << "the conversion did not wait";
    waiting.Interrupt();
    EXPECT_TRUE(waiting.EndsWithin(60)) << "Ctrl-C did not end the wait";
    EXPECT_EQ(waiting.Wait().exitStatus, kInterrupted);
    LetTheEditorGo();
    EXPECT_EQ(edit->Wait().exitStatus, 0);
    EXPECT_EQ(Content("work/notes.txt"), text);
    EXPECT_EQ(Names("work"), std::vector<std::string>{"notes.txt"});
  }

  {
    SCOPED_TRACE("writing the new content");
    // Large enough that the run is still writing when the test sees its
    // temporary file appear.
    std::string large;
    while (large.size() < (64u << 20)) large += kHello;
    WriteFileBytes(Path("work/large.txt"), WithSystemLineEnds(large));
    StartedProgram writing(Call(VORLEX_EXE, {"work/large.txt"}));
    bool seen = false;
    while (!seen && !writing.HasEnded()) {
      for (const std::string& name : Names("work")) {
        seen |= name.rfind("large.txt.vorlex-", 0) == 0;
      }
    }
    if (seen) writing.Interrupt();
    ProgramResult run = writing.Wait();
    EXPECT_TRUE(seen) << "the run ended before its temporary file was seen";
    // The run may have finished just before Ctrl-C came.
    if (run.exitStatus == 0) {
      EXPECT_TRUE(Content("work/large.txt") ==
                  WithSystemLineEnds(Encoded(large)))
          << "the file is not the new one whole";
    } else {
      EXPECT_EQ(run.exitStatus, kInterrupted) << run.out;
      EXPECT_TRUE(Content("work/large.txt") == WithSystemLineEnds(large))
          << "the file is not the old one whole";
    }
    const std::vector<std::string> names = Names("work");
    EXPECT_EQ(std::count_if(names.begin(), names.end(),
                            [](const std::string& name) {
                              return name.find(".vorlex-") != std::string::npos;
                            }),
              0)
        << testing::PrintToString(names);
    for (const std::string& name : names) {
      if (name != "notes.txt") fs::remove(fs::u8path(Path("work/" + name)));
    }
  }

  {
    SCOPED_TRACE("while the editor runs");
    std::unique_ptr<StartedProgram> edit =
        StartWaitingEdit("notes.txt", "Goodbye!\n");
    edit->Interrupt();
    EXPECT_TRUE(edit->EndsWithin(60)) << "Ctrl-C did not end the edit";
    EXPECT_NE(edit->Wait().exitStatus, 0);
    EXPECT_EQ(Content("work/notes.txt"), text);
    EXPECT_EQ(Names("work"), std::vector<std::string>{"notes.txt"});
    EXPECT_EQ(Names("tmp"), std::vector<std::string>{}) << "the plain copy";
  }
}

TEST_F(EverywhereTest, AnEditIsSavedInTheFilesForm) {
  struct Case {
    const char* what;
    std::string content;
    std::string after;
  } cases[] = {
      {"encoded", Encoded(kHello), Encoded(kHello + "Goodbye!\n")},
      {"plain", kHeader + kHello, kHeader + kHello + "Goodbye!\n"},
      {"missing, made encoded", "", Encoded("Goodbye!\n")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(fs::u8path(Path("work/notes.txt")));
    if (!c.content.empty()) WriteFileBytes(Path("work/notes.txt"), c.content);
    ProgramResult edit =
        RunProgram(Call(VORLEX_COMMAND, {"edit", "work/notes.txt"},
                        EditorEnvironment("Goodbye!\n", /*wait=*/false)));
    EXPECT_EQ(edit.exitStatus, 0) << edit.err;
    EXPECT_EQ(Content("record/seen"), c.content.empty() ? "" : kHello)
        << "the editor's copy";
    EXPECT_EQ(Content("work/notes.txt"), c.after);
    EXPECT_EQ(Vorlex({"cat", "work/notes.txt"}).out,
              (c.content.empty() ? "" : kHello) + "Goodbye!\n");
    EXPECT_EQ(Names("work"), std::vector<std::string>{"notes.txt"});
    EXPECT_EQ(Names("tmp"), std::vector<std::string>{}) << "the plain copy";
  }
}

#if defined(_WIN32)
// Windows' own rules, which Wine does not show.
using WindowsRulesTest = EverywhereTest;

TEST_F(WindowsRulesTest, TheLockOfAnEditLetsOthersRead) {
  if (UnderWine()) {
    GTEST_SKIP() << "Wine lets a process read bytes that another one's "
                    "byte-range lock covers";
  }
  // A byte-range lock keeps other processes from reading the bytes it
  // covers: the file's lock must cover none of its text.
  WriteFileBytes(Path("work/notes.txt"), Encoded(kHello));
  std::unique_ptr<StartedProgram> edit = StartWaitingEdit("notes.txt", "");
  EXPECT_EQ(Content("work/notes.txt"), Encoded(kHello));
  ProgramResult cat = Vorlex({"cat", "work/notes.txt"});
  EXPECT_EQ(cat.exitStatus, 0) << cat.err;
  EXPECT_EQ(cat.out, kHello);
  LetTheEditorGo();
  EXPECT_EQ(edit->Wait().exitStatus, 0);
}

TEST_F(WindowsRulesTest, NamesThatDifferOnlyInCaseAreOneFile) {
  if (UnderWine()) {
    GTEST_SKIP() << "Wine finds a name in any case on a POSIX file system "
                    "that keeps both";
  }
  WriteFileBytes(Path("work/notes.txt"), WithSystemLineEnds(kHello));
  ProgramResult encode = Exe({"work/NOTES.TXT"});
  EXPECT_EQ(encode.exitStatus, 0) << encode.out;
  ProgramResult status = Vorlex({"status", "work/Notes.Txt"});
  EXPECT_EQ(status.out,
            "work/Notes.Txt: encoded (work/Notes.Txt.bak is "
            "plain)\n");
  // One file and its backup, whatever case their names take.
  const std::vector<std::string> names = Names("work");
  ASSERT_EQ(names.size(), 2u) << testing::PrintToString(names);
  EXPECT_EQ(Content("work/notes.txt"), WithSystemLineEnds(kHelloEncoded));
  EXPECT_EQ(Content("work/notes.txt.bak"), WithSystemLineEnds(kHello));
}
#endif

}  // namespace
}  // namespace vorlex
