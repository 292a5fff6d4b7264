// End-to-end tests of the built vorlex command, each in a fresh folder:
// what each command does to a batch of files, what it says and with which
// exit status, what it leaves on the disk, and how an edit meets its editor
// and signals.

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "test/scoped_temp_dir.h"
#include "test/tool_fixture.h"

namespace vorlex {
namespace {

const std::string kHello = "Hello, World!\n";
const std::string kHelloEncoded = "s@pEF/qH sxUZ<]S;}JD{i~%g\n$)-b{feGN3Qr+\n";
// A NUL byte at the start: the file looks binary.
const std::string kBinary = std::string("GIF\0\x01\n", 6) + kHello;

const char* const kCommands[] = {"encode", "decode", "rekey",
                                 "cat",    "edit",   "status"};

// The lines of `text`, each without its line end, sorted: messages about
// different files of a batch may come in any order.
std::vector<std::string> SortedLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  return lines;
}

// Whether the last line of `text` starts with `start`.
bool LastLineStarts(const std::string& text, const std::string& start) {
  if (text.empty() || text.back() != '\n') return false;
  size_t end = text.rfind('\n', text.size() - 2);
  size_t begin = end == std::string::npos ? 0 : end + 1;
  return text.compare(begin, start.size(), start) == 0;
}

// `text` in single quotes, for a shell.
std::string Quoted(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return quoted + "'";
}

// The number of bytes of 128 and above in `text`.
size_t HighBytes(const std::string& text) {
  return static_cast<size_t>(std::count_if(
      text.begin(), text.end(),
      [](char c) { return static_cast<unsigned char>(c) >= 128; }));
}

// Text of about `size` bytes in lines of many lengths, the longest far
// beyond any buffer a line might be read into, ASCII only.
std::string LongText(size_t size) {
  std::string text;
  unsigned draw = 12345;
  while (text.size() < size) {
    draw = draw * 1103515245u + 12345u;
    size_t length =
        (draw >> 8) % 5 == 0 ? (draw >> 4) % 300000 : (draw >> 8) % 120;
    for (size_t i = 0; i < length; ++i) {
      text += static_cast<char>(' ' + (i * 7 + length) % 95);
    }
    text += (draw & 1) != 0 ? "\n" : "\r\n";
  }
  return text;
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

// What a name below a folder is, as far as a run could change it.
struct Entry {
  mode_t mode;          // type and permission bits
  std::string content;  // a regular file's bytes, a link's text
  ino_t inode;
  timespec mtime;
  timespec ctime;
};

bool operator==(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

class VorlexCommandTest : public ToolTest {
 protected:
  // How vorlex is run: its messages kept apart from its output, and no
  // editor or option order of the test runner's own. An edit that a test
  // did not mean to start fails at once rather than open a real editor.
  static RunOptions Options(RunOptions options = {}) {
    options.program = VORLEX_COMMAND;
    options.capture_errors = true;
    options.environment.insert(options.environment.begin(),
                               {{"VISUAL", "false"},
                                {"EDITOR", std::nullopt},
                                {"POSIXLY_CORRECT", std::nullopt}});
    return options;
  }
  static RunOptions WithEnvironment(
      std::vector<std::pair<std::string, std::optional<std::string>>>
          environment) {
    RunOptions options;
    options.environment = std::move(environment);
    return options;
  }
  static RunOptions WithInput(std::string input) {
    RunOptions options;
    options.input = std::move(input);
    return options;
  }

  ToolRun Vorlex(const std::vector<std::string>& args,
                 const RunOptions& options = {}) {
    return RunTool(args, Options(options));
  }
  StartedTool StartVorlex(const std::vector<std::string>& args,
                          const RunOptions& options = {}) {
    return StartTool(args, Options(options));
  }

  // The other form of `content`, plain or encoded, as Vorlex.exe makes it;
  // the tests of that tool hold it to the format.
  std::string OtherForm(const std::string& content) {
    WriteFileBytes(oracle_.Path("file"), content);
    RunOptions quiet;
    quiet.discard_errors = true;
    EXPECT_EQ(RunTool({oracle_.Path("file")}, quiet).status, 0);
    return ReadFileBytes(oracle_.Path("file"));
  }
  // The plain text of the encoded `content`, without its header line.
  std::string TextOf(const std::string& encoded) {
    std::string plain = OtherForm(encoded);
    EXPECT_EQ(plain.rfind(kHeader, 0), 0u) << "not encoded";
    return plain.substr(std::min(plain.size(), kHeader.size()));
  }

  // Remove everything from the test's folder, for the next case.
  void Clear() {
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
      std::filesystem::remove_all(entry.path());
    }
  }
  void MakeFolder(const std::string& name) {
    ASSERT_EQ(mkdir(Path(name).c_str(), 0755), 0) << name;
  }
  // An editor that leaves a file "edited" in the test's folder, were it
  // run: for command lines that must not get as far as running one.
  std::string MarkingEditor() {
    const std::string editor = Path("editor");
    WriteFileBytes(editor, "#!/bin/sh\n: >" + Quoted(Path("edited")) + "\n");
    EXPECT_EQ(chmod(editor.c_str(), 0755), 0);
    return editor;
  }

  // Every name below `folder` (a path in the test's folder), relative to
  // it; links are listed, not followed.
  std::map<std::string, Entry> Snapshot(const std::string& folder = ".") {
    std::map<std::string, Entry> entries;
    const std::filesystem::path base = Path(folder);
    std::error_code ignored;
    for (auto walk = std::filesystem::recursive_directory_iterator(base);
         walk != std::filesystem::recursive_directory_iterator();
         walk.increment(ignored)) {
      const std::string path = walk->path().string();
      struct stat info;
      if (lstat(path.c_str(), &info) != 0) continue;
      Entry entry = {info.st_mode, "", info.st_ino, info.st_mtim, info.st_ctim};
      if (S_ISREG(info.st_mode)) {
        entry.content = ReadFileIfAny(path).value_or("(unreadable)");
      } else if (S_ISLNK(info.st_mode)) {
        entry.content = std::filesystem::read_symlink(walk->path()).string();
      }
      entries.emplace(
          std::filesystem::relative(walk->path(), base).lexically_normal(),
          entry);
    }
    return entries;
  }

  // Expect every name below `folder` as `before` found it, except the
  // files named in `changed` (relative to `folder`), which must hold the
  // content given. With nothing changed, the folders must be untouched
  // too: nothing was created or removed in them even for a moment.
  void ExpectOnlyChanged(const std::map<std::string, Entry>& before,
                         const std::map<std::string, std::string>& changed,
                         const std::string& folder = ".") {
    const std::map<std::string, Entry> after = Snapshot(folder);
    std::set<std::string> names;
    for (const auto& [name, entry] : before) names.insert(name);
    for (const auto& [name, entry] : after) names.insert(name);
    for (const auto& [name, content] : changed) names.insert(name);
    for (const std::string& name : names) {
      SCOPED_TRACE(name);
      auto was = before.find(name);
      auto is = after.find(name);
      auto to = changed.find(name);
      if (to != changed.end()) {
        ASSERT_NE(is, after.end()) << "missing";
        EXPECT_EQ(is->second.content, to->second);
        continue;
      }
      ASSERT_EQ(was != before.end(), is != after.end())
          << (is != after.end() ? "created" : "removed");
      const Entry& old_entry = was->second;
      const Entry& new_entry = is->second;
      EXPECT_EQ(new_entry.mode, old_entry.mode);
      EXPECT_EQ(new_entry.content, old_entry.content);
      if (S_ISDIR(old_entry.mode) && !changed.empty()) continue;
      EXPECT_EQ(new_entry.inode, old_entry.inode) << "replaced";
      EXPECT_TRUE(new_entry.mtime == old_entry.mtime) << "modified";
      EXPECT_TRUE(new_entry.ctime == old_entry.ctime) << "changed";
    }
  }

  // The files of a mixed batch: one plain, one encoded, one that looks
  // binary in each form, a folder with one of each form; missing.txt does
  // not exist.
  void WriteMixedBatch() {
    WriteFileBytes(Path("plain.txt"), kHello);
    WriteFileBytes(Path("encoded.txt"), kHelloEncoded);
    WriteFileBytes(Path("binary.dat"), kBinary);
    WriteFileBytes(Path("binary.enc"), OtherForm(kBinary));
    MakeFolder("folder");
    WriteFileBytes(Path("folder/plain.txt"), kHello);
    WriteFileBytes(Path("folder/encoded.txt"), kHelloEncoded);
  }

  ScopedTempDir oracle_;
};

TEST_F(VorlexCommandTest, ConvertsWhatIsNotInTheAskedFormAndSaysWhyNot) {
  // Each batch goes on past the files it cannot do; only those are named,
  // with the system's reason, and they make the exit status 1.
  // Decoding gives back exactly the text that encoding took.
  const std::string decoded = kHello;
  const std::string missing = "vorlex: missing.txt: No such file or directory";
  const std::string folder = "vorlex: folder: Is a directory";
  // The reason for a binary file is the command's own.
  const std::string binary = "vorlex: binary.dat: ";
  const std::string encoded_binary = "vorlex: binary.enc: ";
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int status;
    std::map<std::string, std::string> changed;
    std::vector<std::string> messages;  // sorted; "...: " a prefix only
  };
  const std::vector<Case> cases = {
      {"encode, all done",
       {"encode", "plain.txt", "encoded.txt"},
       0,
       {{"plain.txt", kHelloEncoded}},
       {}},
      {"decode, all done",
       {"decode", "plain.txt", "encoded.txt"},
       0,
       {{"encoded.txt", decoded}},
       {}},
      {"encode, only files already encoded",
       {"encode", "encoded.txt", "folder/encoded.txt"},
       0,
       {},
       {}},
      {"decode, only files already plain",
       {"decode", "plain.txt", "folder/plain.txt"},
       0,
       {},
       {}},
      {"encode, a mixed batch",
       {"encode", "plain.txt", "missing.txt", "binary.dat", "folder",
        "encoded.txt"},
       1,
       {{"plain.txt", kHelloEncoded}},
       {binary, folder, missing}},
      {"decode, a mixed batch",
       {"decode", "missing.txt", "encoded.txt", "folder", "binary.enc",
        "plain.txt"},
       1,
       {{"encoded.txt", decoded}},
       {encoded_binary, folder, missing}},
      {"encode, a mixed batch with -r",
       {"encode", "-r", "binary.dat", "folder", "missing.txt", "plain.txt"},
       1,
       {{"plain.txt", kHelloEncoded}, {"folder/plain.txt", kHelloEncoded}},
       {binary, missing}},
      {"decode, a mixed batch with -r",
       {"decode", "folder", "binary.enc", "--recursive", "encoded.txt"},
       1,
       {{"encoded.txt", decoded}, {"folder/encoded.txt", decoded}},
       {encoded_binary}},
      {"encode, a folder with -r and files",
       {"encode", "-r", "folder", "plain.txt", "encoded.txt"},
       0,
       {{"plain.txt", kHelloEncoded}, {"folder/plain.txt", kHelloEncoded}},
       {}},
      {"status of a mixed batch",
       {"status", "missing.txt", "folder", "plain.txt"},
       1,
       {},
       {folder, missing}},
      {"cat of a mixed batch",
       {"cat", "missing.txt", "folder", "plain.txt"},
       1,
       {},
       {folder, missing}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Clear();
    WriteMixedBatch();
    const auto before = Snapshot();
    ToolRun run = Vorlex(c.args);
    EXPECT_EQ(run.status, c.status);
    if (c.args[0] == "encode" || c.args[0] == "decode") {
      EXPECT_EQ(run.output, "");
    }
    const std::vector<std::string> messages = SortedLines(run.errors);
    ASSERT_EQ(messages.size(), c.messages.size()) << run.errors;
    for (size_t i = 0; i < messages.size(); ++i) {
      if (c.messages[i].back() == ' ') {
        EXPECT_EQ(messages[i].rfind(c.messages[i], 0), 0u) << messages[i];
        EXPECT_GT(messages[i].size(), c.messages[i].size()) << "no reason";
      } else {
        EXPECT_EQ(messages[i], c.messages[i]);
      }
    }
    ExpectOnlyChanged(before, c.changed);
  }
}

TEST_F(VorlexCommandTest, KeepBackupKeepsThePreviousContent) {
  const std::string older = "an older backup\n";
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::map<std::string, std::string> changed;
  };
  const std::vector<Case> cases = {
      {"encode -k",
       {"encode", "-k", "plain.txt", "encoded.txt"},
       {{"plain.txt", kHelloEncoded}, {"plain.txt.bak", kHello}}},
      {"encode --keep-backup over an older backup",
       {"encode", "--keep-backup", "old.txt"},
       {{"old.txt", kHelloEncoded}, {"old.txt.bak", kHello}}},
      {"decode -k",
       {"decode", "-k", "plain.txt", "encoded.txt"},
       {{"encoded.txt", kHello}, {"encoded.txt.bak", kHelloEncoded}}},
      // Without -k, encoding leaves no plain copy behind, and an older
      // backup is someone else's to remove.
      {"encode without -k",
       {"encode", "plain.txt", "old.txt"},
       {{"plain.txt", kHelloEncoded}, {"old.txt", kHelloEncoded}}},
      {"decode without -k",
       {"decode", "encoded.txt"},
       {{"encoded.txt", kHello}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Clear();
    WriteFileBytes(Path("plain.txt"), kHello);
    WriteFileBytes(Path("encoded.txt"), kHelloEncoded);
    WriteFileBytes(Path("old.txt"), kHello);
    WriteFileBytes(Path("old.txt.bak"), older);
    const auto before = Snapshot();
    ToolRun run = Vorlex(c.args);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.output, "");
    EXPECT_EQ(run.errors, "");
    ExpectOnlyChanged(before, c.changed);
  }
}

TEST_F(VorlexCommandTest, ForceConvertsFilesThatLookBinary) {
  // A NUL byte within the first 8 KiB makes a file look binary; one past
  // them does not.
  const std::string line(8191, 'a');
  struct Case {
    const char* what;
    std::string direction;
    std::string content;
    bool looks_binary;
  } cases[] = {
      {"NUL first", "encode", kBinary, true},
      {"NUL as the last byte looked at", "encode", line + '\0' + "\nb\n", true},
      {"NUL just past the bytes looked at", "encode",
       line + "a" + '\0' + "\nb\n", false},
      {"NUL in an encoded file", "decode", OtherForm(kBinary), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const std::string force : {"-f", "--force", ""}) {
      SCOPED_TRACE(force);
      Clear();
      WriteFileBytes(Path("file"), c.content);
      std::vector<std::string> args = {c.direction, "file"};
      std::vector<std::string> piped_args = {c.direction, "-"};
      if (!force.empty()) {
        args.push_back(force);
        piped_args.push_back(force);
      }
      const auto before = Snapshot();
      ToolRun run = Vorlex(args);
      ToolRun piped = Vorlex(piped_args, WithInput(c.content));
      EXPECT_EQ(run.output, "");
      if (c.looks_binary && force.empty()) {
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.errors.rfind("vorlex: file: ", 0), 0u) << run.errors;
        EXPECT_EQ(piped.status, 1);
        EXPECT_EQ(piped.output, "");
        EXPECT_EQ(piped.errors.rfind("vorlex: -: ", 0), 0u) << piped.errors;
        ExpectOnlyChanged(before, {});
        continue;
      }
      // Decoding gives the text alone, without the header line.
      const std::string converted =
          c.direction == "decode" ? TextOf(c.content) : OtherForm(c.content);
      EXPECT_EQ(run.status, 0);
      EXPECT_EQ(run.errors, "");
      EXPECT_EQ(piped.status, 0);
      EXPECT_EQ(piped.errors, "");
      EXPECT_TRUE(piped.output == converted);
      ExpectOnlyChanged(before, {{"file", converted}});
    }
  }
}

TEST_F(VorlexCommandTest, BinaryFileInTheAskedFormCountsAsDone) {
  // A file already in the asked form is left alone and counts as done, so
  // a NUL byte in it has nothing to keep from harm; a run over a folder of
  // pictures and text must not fail for the pictures. A file and the same
  // bytes on standard input must fare alike.
  struct Case {
    const char* what;
    std::string direction;
    std::string content;
  } cases[] = {
      {"decode, plain", "decode", kBinary},
      {"encode, encoded", "encode", OtherForm(kBinary)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Clear();
    WriteFileBytes(Path("file"), c.content);
    const auto before = Snapshot();
    ToolRun run = Vorlex({c.direction, "file"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.errors, "");
    ToolRun piped = Vorlex({c.direction, "-"}, WithInput(c.content));
    EXPECT_EQ(piped.status, 0);
    EXPECT_EQ(piped.errors, "");
    EXPECT_TRUE(piped.output == c.content);
    ExpectOnlyChanged(before, {});
  }
}

TEST_F(VorlexCommandTest, RecursiveTakesEveryRegularFileBelowAFolder) {
  MakeFolder("tree");
  MakeFolder("tree/sub");
  MakeFolder("tree/sub/deeper");
  MakeFolder("outside");
  WriteFileBytes(Path("tree/a.txt"), kHello);
  WriteFileBytes(Path("tree/sub/b.txt"), kHello);
  WriteFileBytes(Path("tree/sub/deeper/c.txt"), kHelloEncoded);
  // Backups and the temporary files of an interrupted rewrite are passed
  // over, and so is anything but a regular file: a FIFO would block the
  // walk if it were opened.
  WriteFileBytes(Path("tree/a.txt.bak"), kHello);
  WriteFileBytes(Path("tree/sub/gone.txt.vorlex-Ab12Cd"), kHello);
  ASSERT_EQ(mkfifo(Path("tree/sub/fifo").c_str(), 0644), 0);
  // A link to a folder is not followed, out of the tree or back into it.
  WriteFileBytes(Path("outside/o.txt"), kHello);
  ASSERT_EQ(symlink("../../outside", Path("tree/sub/out").c_str()), 0);
  ASSERT_EQ(symlink("..", Path("tree/sub/up").c_str()), 0);

  const auto before = Snapshot();
  ToolRun status = Vorlex({"status", "-r", "tree"});
  EXPECT_EQ(status.status, 0);
  EXPECT_EQ(status.errors, "");
  EXPECT_EQ(SortedLines(status.output),
            (std::vector<std::string>{"tree/a.txt: plain, no header",
                                      "tree/sub/b.txt: plain, no header",
                                      "tree/sub/deeper/c.txt: encoded"}));
  ExpectOnlyChanged(before, {});

  ToolRun encode = Vorlex({"encode", "-r", "tree"});
  EXPECT_EQ(encode.status, 0);
  EXPECT_EQ(encode.output, "");
  EXPECT_EQ(encode.errors, "");
  ExpectOnlyChanged(before, {{"tree/a.txt", kHelloEncoded},
                             {"tree/sub/b.txt", kHelloEncoded}});

  ToolRun decode = Vorlex({"decode", "--recursive", "tree"});
  EXPECT_EQ(decode.status, 0);
  EXPECT_EQ(decode.errors, "");
  ExpectOnlyChanged(before, {{"tree/a.txt", kHello},
                             {"tree/sub/b.txt", kHello},
                             {"tree/sub/deeper/c.txt", kHello}});

  // -r on a file is just the file.
  ToolRun file = Vorlex({"encode", "-r", "tree/a.txt"});
  EXPECT_EQ(file.status, 0);
  EXPECT_EQ(Content("tree/a.txt"), kHelloEncoded);
}

TEST_F(VorlexCommandTest, StandardInputGoesOutConvertedAsAFileWouldBe) {
  const std::string piece(1023, 'p');
  struct Case {
    const char* what;
    std::string content;
  } cases[] = {
      {"plain", kHello},
      {"plain with a header", kHeader + kHello},
      {"encoded", kHelloEncoded},
      {"empty", ""},
      {"no final line end", "a\nb"},
      {"CRLF line ends", "a\r\nb\r\n"},
      {"last line of exactly one piece", "a\n" + piece},
      {"outside ASCII", "caf\xc3\xa9 na\xc3\xafve\n\xff\n"},
      {"megabytes of long lines", LongText(3 << 20)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const std::string direction : {"encode", "decode"}) {
      SCOPED_TRACE(direction);
      Clear();
      WriteFileBytes(Path("file.txt"), c.content);
      ASSERT_EQ(Vorlex({direction, "file.txt"}).status, 0);
      const std::string expected = Content("file.txt");
      WriteFileBytes(Path("input.txt"), c.content);
      const auto before = Snapshot();

      ToolRun piped = Vorlex({direction, "-"}, WithInput(c.content));
      EXPECT_EQ(piped.status, 0) << piped.errors;
      EXPECT_TRUE(piped.output == expected) << "from a pipe";
      // Redirected from a file, the input is a file that can be read
      // twice, not a pipe.
      RunOptions redirected =
          RunOptions::Under({"sh", "-c", "exec \"$0\" \"$@\" <input.txt"});
      ToolRun from_file = Vorlex({direction, "-"}, redirected);
      EXPECT_EQ(from_file.status, 0) << from_file.errors;
      EXPECT_TRUE(from_file.output == expected) << "from a file";
      if (HighBytes(c.content) == 0) {
        EXPECT_EQ(piped.errors, "");
        EXPECT_EQ(from_file.errors, "");
      }
      ExpectOnlyChanged(before, {});
    }
  }
}

TEST_F(VorlexCommandTest, StandardInputAmongFiles) {
  WriteFileBytes(Path("a.txt"), kHello);
  WriteFileBytes(Path("b.txt"), kHelloEncoded);
  ToolRun encode =
      Vorlex({"encode", "a.txt", "-", "b.txt"}, WithInput(kHeader + kHello));
  EXPECT_EQ(encode.status, 0);
  EXPECT_EQ(encode.errors, "");
  EXPECT_EQ(encode.output, kHelloEncoded);
  EXPECT_EQ(Content("a.txt"), kHelloEncoded);

  ToolRun cat =
      Vorlex({"cat", "a.txt", "-", "b.txt"}, WithInput(kHelloEncoded));
  EXPECT_EQ(cat.status, 0);
  EXPECT_EQ(cat.errors, "");
  EXPECT_EQ(cat.output, kHello + kHello + kHello);
  EXPECT_EQ(Names(), (std::vector<std::string>{"a.txt", "b.txt"}));

  ToolRun status =
      Vorlex({"status", "a.txt", "-"}, WithInput(kHeader + kHello));
  EXPECT_EQ(status.status, 0);
  EXPECT_EQ(status.output, "a.txt: encoded\n-: plain\n");

  // Standard input has no place to be written back to.
  ToolRun edit = Vorlex({"edit", "-"}, WithInput(kHello));
  EXPECT_EQ(edit.status, 2);
  EXPECT_EQ(Names(), (std::vector<std::string>{"a.txt", "b.txt"}));
}

TEST_F(VorlexCommandTest, DoubleDashEndsTheOptions) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int status;
    std::string output;
    std::map<std::string, std::string> changed;
  };
  const std::vector<Case> cases = {
      {"encode",
       {"encode", "--", "-k", "--help"},
       0,
       "",
       {{"-k", kHelloEncoded}, {"--help", kHelloEncoded}}},
      {"decode with an option before",
       {"decode", "-k", "--", "-r"},
       0,
       "",
       {{"-r", kHello}, {"-r.bak", kHelloEncoded}}},
      {"status",
       {"status", "--", "--help", "-r"},
       0,
       "--help: plain, no header\n-r: encoded\n",
       {}},
      {"cat", {"cat", "--", "-r", "--help"}, 0, kHello + kHello, {}},
      // Without it the names are options, and no FILE is left.
      {"encode without it", {"encode", "-k"}, 2, "", {}},
      {"status without it", {"status", "-r"}, 2, "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Clear();
    WriteFileBytes(Path("-k"), kHello);
    WriteFileBytes(Path("--help"), kHello);
    WriteFileBytes(Path("-r"), kHelloEncoded);
    const auto before = Snapshot();
    ToolRun run = Vorlex(c.args);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.output, c.output);
    EXPECT_EQ(run.errors.empty(), c.status == 0) << run.errors;
    ExpectOnlyChanged(before, c.changed);
  }
}

TEST_F(VorlexCommandTest, OptionsMayComeAfterTheNames) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string output;
    std::map<std::string, std::string> changed;
  };
  const std::vector<Case> cases = {
      {"encode",
       {"encode", "a.txt", "-k"},
       "",
       {{"a.txt", kHelloEncoded}, {"a.txt.bak", kHello}}},
      {"encode, options between names",
       {"encode", "a.txt", "-r", "tree", "-fk"},
       "",
       {{"a.txt", kHelloEncoded},
        {"a.txt.bak", kHello},
        {"tree/b.txt", kHelloEncoded},
        {"tree/b.txt.bak", kHello},
        {"tree/binary.dat", OtherForm(kBinary)},
        {"tree/binary.dat.bak", kBinary}}},
      {"decode",
       {"decode", "tree", "--recursive", "--keep-backup", "--force"},
       "",
       {{"tree/c.txt", kHello}, {"tree/c.txt.bak", kHelloEncoded}}},
      {"status",
       {"status", "tree", "-r"},
       "tree/b.txt: plain, no header\n"
       "tree/binary.dat: plain, no header\n"
       "tree/c.txt: encoded\n",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Clear();
    WriteFileBytes(Path("a.txt"), kHello);
    MakeFolder("tree");
    WriteFileBytes(Path("tree/b.txt"), kHello);
    WriteFileBytes(Path("tree/c.txt"), kHelloEncoded);
    WriteFileBytes(Path("tree/binary.dat"), kBinary);
    const auto before = Snapshot();
    ToolRun run = Vorlex(c.args);
    EXPECT_EQ(run.status, 0) << run.errors;
    EXPECT_EQ(run.errors, "");
    std::vector<std::string> expected_lines = SortedLines(c.output);
    EXPECT_EQ(SortedLines(run.output), expected_lines);
    ExpectOnlyChanged(before, c.changed);
  }
}

TEST_F(VorlexCommandTest, StatusSaysWhichFilesAreEncoded) {
  WriteFileBytes(Path("encoded.txt"), kHelloEncoded);
  WriteFileBytes(Path("plain.txt"), kHeader + kHello);
  WriteFileBytes(Path("header only.txt"), kHeader);
  WriteFileBytes(Path("no header.txt"), kHello);
  WriteFileBytes(Path("empty.txt"), "");
  WriteFileBytes(Path("binary.dat"), kBinary);
  MakeFolder("folder");
  const auto before = Snapshot();

  // One line for each FILE, in the order given; the failures on standard
  // error, and the others still said.
  ToolRun run =
      Vorlex({"status", "plain.txt", "missing.txt", "encoded.txt", "folder",
              "no header.txt", "header only.txt", "empty.txt", "binary.dat"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.output,
            "plain.txt: plain\n"
            "encoded.txt: encoded\n"
            "no header.txt: plain, no header\n"
            "header only.txt: plain\n"
            "empty.txt: plain, no header\n"
            "binary.dat: plain, no header\n");
  EXPECT_EQ(SortedLines(run.errors),
            (std::vector<std::string>{
                "vorlex: folder: Is a directory",
                "vorlex: missing.txt: No such file or directory"}));
  ExpectOnlyChanged(before, {});

  ToolRun all_there = Vorlex({"status", "encoded.txt", "./plain.txt"});
  EXPECT_EQ(all_there.status, 0);
  EXPECT_EQ(all_there.errors, "");
  EXPECT_EQ(all_there.output, "encoded.txt: encoded\n./plain.txt: plain\n");
}

TEST_F(VorlexCommandTest, SeedComesFromTheEnvironment) {
  const RunOptions other = RunOptions::Seed("12345,6");
  const RunOptions same_as_default = RunOptions::Seed("0x1E3779B9,4093");
  WriteFileBytes(Path("notes.txt"), kHello);
  ASSERT_EQ(Vorlex({"encode", "notes.txt"}, other).status, 0);
  const std::string encoded = Content("notes.txt");
  EXPECT_NE(encoded, kHelloEncoded);
  EXPECT_EQ(encoded.size(), kHelloEncoded.size());

  // Under its own seed the file is encoded; under the default it is not.
  EXPECT_EQ(Vorlex({"status", "notes.txt"}, other).output,
            "notes.txt: encoded\n");
  EXPECT_NE(Vorlex({"status", "notes.txt"}).output, "notes.txt: encoded\n");
  ToolRun cat = Vorlex({"cat", "notes.txt"}, other);
  EXPECT_EQ(cat.status, 0);
  EXPECT_EQ(cat.output, kHello);
  RunOptions piped_options = other;
  piped_options.input = kHello;
  ToolRun piped = Vorlex({"encode", "-"}, piped_options);
  EXPECT_EQ(piped.output, encoded);
  ASSERT_EQ(Vorlex({"decode", "notes.txt"}, other).status, 0);
  EXPECT_EQ(Content("notes.txt"), kHello);

  // Empty is the default, and so is the default written out.
  for (const RunOptions& options : {RunOptions::Seed(""), same_as_default}) {
    WriteFileBytes(Path("notes.txt"), kHello);
    ASSERT_EQ(Vorlex({"encode", "notes.txt"}, options).status, 0);
    EXPECT_EQ(Content("notes.txt"), kHelloEncoded);
  }
}

TEST_F(VorlexCommandTest, InvalidSeedStopsEveryCommandBeforeItTouchesAFile) {
  WriteFileBytes(Path("plain.txt"), kHello);
  WriteFileBytes(Path("encoded.txt"), kHelloEncoded);
  const std::string editor = MarkingEditor();
  const auto before = Snapshot();
  const std::vector<std::vector<std::string>> command_lines = {
      {"encode", "plain.txt"},   {"decode", "encoded.txt"},
      {"encode", "-r", "."},     {"cat", "encoded.txt"},
      {"status", "encoded.txt"}, {"edit", "encoded.txt"},
      {"edit", "new.txt"},       {"encode", "-"},
  };
  for (const std::string seed : {"1", "1,2,3", " 1,2", "1,65521", "x,1", "1,-1",
                                 "4294967296000,1", "secret-seed-text"}) {
    for (const auto& args : command_lines) {
      SCOPED_TRACE(args[0] + " " + args[1] + " with " + seed);
      RunOptions options = RunOptions::Seed(seed);
      options.input = kHello;
      options.environment = {{"VISUAL", editor}};
      ToolRun run = Vorlex(args, options);
      EXPECT_EQ(run.status, 2);
      EXPECT_EQ(run.output, "");
      EXPECT_EQ(run.errors.rfind("vorlex: ", 0), 0u) << run.errors;
      // The value is never printed.
      EXPECT_EQ(run.errors.find(seed), std::string::npos) << run.errors;
    }
  }
  ExpectOnlyChanged(before, {});
}

TEST_F(VorlexCommandTest, HelpAndVersionGoToStandardOutput) {
  WriteFileBytes(Path("notes.txt"), kHello);
  const auto before = Snapshot();
  auto expect_done = [&](const std::vector<std::string>& args) {
    ToolRun run = Vorlex(args);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.errors, "");
    EXPECT_NE(run.output, "");
    return run.output;
  };

  const std::string help = expect_done({"--help"});
  EXPECT_EQ(help.rfind("Usage: vorlex ", 0), 0u) << help;
  // Each command on a line of its own.
  for (const std::string command : kCommands) {
    EXPECT_TRUE(std::regex_search(help, std::regex("\n +" + command + " ")))
        << command;
  }
  EXPECT_EQ(expect_done({"-h"}), help);
  EXPECT_EQ(expect_done({"help"}), help);
  EXPECT_TRUE(
      std::regex_match(expect_done({"--version"}),
                       std::regex("vorlex [0-9]+\\.[0-9]+\\.[0-9]+\n")));

  for (const std::string command : kCommands) {
    SCOPED_TRACE(command);
    const std::string text = expect_done({"help", command});
    EXPECT_EQ(text.rfind("Usage: vorlex " + command + " ", 0), 0u) << text;
    EXPECT_EQ(expect_done({command, "--help"}), text);
    EXPECT_EQ(expect_done({command, "-h"}), text);
    // Asking for help does nothing else, wherever it is asked.
    EXPECT_EQ(expect_done({command, "notes.txt", "--help"}), text);
    // Each command's help shows the options it takes, and only those.
    const bool converts = command == "encode" || command == "decode";
    const bool rekeys = command == "rekey";
    const bool walks = converts || rekeys || command == "status";
    EXPECT_EQ(text.find("--recursive") != std::string::npos, walks) << text;
    EXPECT_EQ(text.find("--keep-backup") != std::string::npos,
              converts || rekeys)
        << text;
    EXPECT_EQ(text.find("--force") != std::string::npos,
              converts || command == "cat")
        << text;
    EXPECT_EQ(text.find("--quiet") != std::string::npos, converts || rekeys)
        << text;
    EXPECT_EQ(text.find("--old-seed") != std::string::npos, rekeys) << text;
  }
  ExpectOnlyChanged(before, {});
}

TEST_F(VorlexCommandTest, WrongCommandLinesTouchNothing) {
  WriteFileBytes(Path("plain.txt"), kHello);
  WriteFileBytes(Path("encoded.txt"), kHelloEncoded);
  const std::string editor = MarkingEditor();
  const auto before = Snapshot();
  const std::vector<std::vector<std::string>> command_lines = {
      {},
      {"plain.txt"},
      {"frobnicate", "plain.txt"},
      {"Encode", "plain.txt"},
      {"-k", "encode", "plain.txt"},
      {"encode"},
      {"decode", "-k", "-r"},
      {"encode", "-x", "plain.txt"},
      {"encode", "plain.txt", "-kx"},
      {"encode", "--bogus", "plain.txt"},
      {"encode", "--keep-backup=yes", "plain.txt"},
      {"cat"},
      {"cat", "-r", "encoded.txt"},
      {"cat", "-k", "encoded.txt"},
      {"cat", "encoded.txt", "-q"},
      {"encode", "-q", "-v", "plain.txt"},
      {"rekey", "encoded.txt"},
      {"rekey", "--old-seed", "encoded.txt"},
      {"rekey", "--old-seed=1", "encoded.txt"},
      {"encode", "--old-seed=1,1", "plain.txt"},
      {"status"},
      {"status", "-k", "plain.txt"},
      {"status", "plain.txt", "--force"},
      {"edit"},
      {"edit", "plain.txt", "encoded.txt"},
      {"edit", "-r", "plain.txt"},
      {"edit", "-k", "plain.txt"},
      {"help", "frobnicate"},
      {"help", "encode", "decode"},
  };
  for (const auto& args : command_lines) {
    std::string shown;
    for (const std::string& arg : args) shown += " " + arg;
    SCOPED_TRACE("vorlex" + shown);
    RunOptions options;
    options.environment = {{"VISUAL", editor}};
    ToolRun run = Vorlex(args, options);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.output, "");
    EXPECT_NE(run.errors, "");
  }
  ExpectOnlyChanged(before, {});
}

TEST_F(VorlexCommandTest, CatPrintsThePlainTextByteForByte) {
  const std::string piece(1023, 'p');
  struct Case {
    const char* what;
    std::string text;
  } cases[] = {
      {"one line", kHello},
      {"empty", ""},
      {"no final line end", "a\nb"},
      {"CR and CRLF", "a\r\nb\rc\r\n\r\n"},
      {"NUL bytes", std::string("a\0b\n\0\n\0", 7)},
      {"control and high bytes", "\x01\x7f\xe9\xff\r\n\x1b[0m\n"},
      {"blank lines", "\n\n \n\t\n"},
      {"last line of exactly one piece", "a\n" + piece},
      {"last line of two pieces", "a\n" + piece + piece},
      {"megabytes of long lines", LongText(3 << 20)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Clear();
    WriteFileBytes(Path("plain"), c.text);
    WriteFileBytes(Path("with header"), kHeader + c.text);
    const std::string encoded = OtherForm(c.text);
    WriteFileBytes(Path("encoded"), encoded);
    // The encoded form may end its last line where the plain text did
    // not; the encoded file's text is what it holds.
    const std::string encoded_text = TextOf(encoded);
    const auto before = Snapshot();
    for (const auto& [name, expected] :
         std::vector<std::pair<std::string, std::string>>{
             {"plain", c.text},
             {"with header", c.text},
             {"encoded", encoded_text}}) {
      SCOPED_TRACE(name);
      ToolRun run = Vorlex({"cat", name});
      EXPECT_EQ(run.status, 0);
      EXPECT_EQ(run.errors, "");
      EXPECT_TRUE(run.output == expected)
          << run.output.size() << " bytes, not " << expected.size();
    }
    ToolRun all = Vorlex({"cat", "encoded", "plain", "-", "with header"},
                         WithInput(encoded));
    EXPECT_EQ(all.status, 0);
    EXPECT_TRUE(all.output == encoded_text + c.text + encoded_text + c.text);
    ExpectOnlyChanged(before, {});
  }
}

TEST_F(VorlexCommandTest, CatAndStatusWriteNothing) {
  // Not even the temporary files that a killed rewrite left: removing
  // those is a rewrite's business.
  MakeFolder("notes");
  MakeFolder("tmp");
  WriteFileBytes(Path("notes/encoded.txt"), kHelloEncoded);
  WriteFileBytes(Path("notes/plain.txt"), kHello);
  WriteFileBytes(Path("notes/encoded.txt.vorlex-Ab12Cd"), "half a file");
  ASSERT_EQ(chmod(Path("notes/encoded.txt").c_str(), 0400), 0);
  ASSERT_EQ(chmod(Path("notes").c_str(), 0555), 0);
  const auto before = Snapshot();
  RunOptions options;
  // ThreadSanitizer's runtime writes a file of its own into $TMPDIR.
  if (!kUnderThreadSanitizer) options.environment = {{"TMPDIR", Path("tmp")}};
  ToolRun cat =
      Vorlex({"cat", "notes/encoded.txt", "notes/plain.txt"}, options);
  EXPECT_EQ(cat.status, 0);
  EXPECT_EQ(cat.errors, "");
  EXPECT_EQ(cat.output, kHello + kHello);
  ToolRun status = Vorlex({"status", "-r", "notes"}, options);
  EXPECT_EQ(status.status, 0);
  EXPECT_EQ(status.errors, "");
  EXPECT_EQ(SortedLines(status.output),
            (std::vector<std::string>{"notes/encoded.txt: encoded",
                                      "notes/plain.txt: plain, no header"}));
  ExpectOnlyChanged(before, {});
}

TEST_F(VorlexCommandTest, FailuresGiveTheSystemsReason) {
  if (geteuid() == 0) {
    GTEST_SKIP() << "root reads and writes whatever the access rights say";
  }
  MakeFolder("locked");
  WriteFileBytes(Path("locked/notes.txt"), kHello);
  WriteFileBytes(Path("unreadable.txt"), kHelloEncoded);
  WriteFileBytes(Path("plain.txt"), kHello);
  ASSERT_EQ(chmod(Path("unreadable.txt").c_str(), 0), 0);
  ASSERT_EQ(chmod(Path("locked").c_str(), 0555), 0);
  const std::string denied = ": Permission denied";
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> messages;
    std::map<std::string, std::string> changed;
  };
  const std::vector<Case> cases = {
      {{"encode", "locked/notes.txt", "plain.txt"},
       {"vorlex: locked/notes.txt" + denied},
       {{"plain.txt", kHelloEncoded}}},
      {{"decode", "unreadable.txt"}, {"vorlex: unreadable.txt" + denied}, {}},
      {{"cat", "unreadable.txt"}, {"vorlex: unreadable.txt" + denied}, {}},
      {{"status", "unreadable.txt"}, {"vorlex: unreadable.txt" + denied}, {}},
      {{"edit", "unreadable.txt"}, {"vorlex: unreadable.txt" + denied}, {}},
      {{"edit", "locked/new.txt"}, {"vorlex: locked/new.txt" + denied}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    const auto before = Snapshot();
    // An editor that changes the text, so that there is something to write.
    ToolRun run =
        Vorlex(c.args, WithEnvironment({{"VISUAL", "printf 'x\\n' >"}}));
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(SortedLines(run.errors), c.messages);
    ExpectOnlyChanged(before, c.changed);
  }
}

TEST_F(VorlexCommandTest, BytesOutsideAsciiGetANoteWhenEncoding) {
  // The note goes with the encoding, not instead of it, and only to
  // standard error: it must never mix with converted text on standard
  // output.
  std::string large = LongText(2 << 20);
  for (size_t at = 17; at < large.size(); at += 997) {
    if (large[at] != '\n' && large[at] != '\r') large[at] = '\xe9';
  }
  const std::string accents = "na\xc3\xafve caf\xc3\xa9 \xe2\x82\xac\n";
  WriteFileBytes(Path("accents.txt"), accents);
  WriteFileBytes(Path("large.txt"), large);
  WriteFileBytes(Path("ascii.txt"), kHello);
  const std::map<std::string, std::string> encoded = {
      {"accents.txt", OtherForm(accents)},
      {"large.txt", OtherForm(large)},
      {"ascii.txt", kHelloEncoded}};

  ToolRun run = Vorlex({"encode", "accents.txt", "ascii.txt", "large.txt"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.output, "");
  for (const auto& [name, content] : encoded) {
    EXPECT_TRUE(Content(name) == content) << name;
  }
  // One note for each file with such bytes, saying how many.
  std::vector<std::string> notes = SortedLines(run.errors);
  EXPECT_EQ(notes.size(), 2u) << run.errors;
  notes.resize(2);
  for (const auto& [note, name, count] :
       {std::make_tuple(notes[0], "accents.txt", HighBytes(accents)),
        std::make_tuple(notes[1], "large.txt", HighBytes(large))}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(note.rfind(std::string("vorlex: ") + name + ": ", 0), 0u) << note;
    EXPECT_TRUE(std::regex_search(
        note, std::regex("(^|[^0-9])" + std::to_string(count) + "([^0-9]|$)")))
        << note << " does not say " << count;
  }

  // Decoding hides nothing, and so has nothing to say.
  ToolRun decode = Vorlex({"decode", "accents.txt", "large.txt"});
  EXPECT_EQ(decode.status, 0);
  EXPECT_EQ(decode.errors, "");

  ToolRun piped = Vorlex({"encode", "-"}, WithInput(accents));
  EXPECT_EQ(piped.status, 0);
  EXPECT_EQ(piped.output, encoded.at("accents.txt"));
}

// The edit tests give vorlex an editor of their own: a shell script that
// notes what it was given and then does what the test asks.
class VorlexEditTest : public VorlexCommandTest {
 protected:
  void SetUp() override {
    MakeFolder("work");    // where FILE lies
    MakeFolder("tmp");     // TMPDIR
    MakeFolder("record");  // what the editor saw
  }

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

  // What the editor noted; nothing if it has not noted it.
  std::optional<std::string> Noted(const std::string& what) {
    return ReadFileIfAny(Path("record/" + what));
  }

  RunOptions EditorOptions(const std::string& editor) {
    return WithEnvironment({{"VISUAL", editor}, {"TMPDIR", Path("tmp")}});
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

  // Wait until the started `vorlex` has its editor ready, or has ended
  // without (left to FinishTool() to collect); true when ready.
  bool WaitUntilEditing(const StartedTool& vorlex) {
    for (int poll = 0; poll < 12000; ++poll) {
      if (NameExists(Path("record/ready"))) return true;
      siginfo_t ended = {};
      if (waitid(P_PID, static_cast<id_t>(vorlex.pid), &ended,
                 WEXITED | WNOHANG | WNOWAIT) == 0 &&
          ended.si_pid == vorlex.pid) {
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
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
  const std::string editor =
      WriteEditor("editor", Writes("Goodbye!\n"), /*wait=*/true);
  StartedTool vorlex =
      StartVorlex({"edit", "work/notes.txt"}, EditorOptions(editor));
  const bool editing = WaitUntilEditing(vorlex);
  EXPECT_TRUE(editing) << "the editor did not start";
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
    const std::string editor =
        WriteEditor("editor", Writes("Goodbye!\n"), /*wait=*/true);
    StartedTool vorlex =
        StartVorlex({"edit", "work/notes.txt"}, EditorOptions(editor));
    const bool editing = WaitUntilEditing(vorlex);
    EXPECT_TRUE(editing) << "the editor did not start";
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

TEST_F(VorlexCommandTest, KeepsModeAndOwner) {
  MakeFolder("tmp");
  for (mode_t mode : {0600, 0640, 0604, 0755, 0400, 02750}) {
    SCOPED_TRACE(testing::Message() << std::oct << mode);
    unlink(Path("notes.txt").c_str());
    WriteFileBytes(Path("notes.txt"), kHello);
    ASSERT_EQ(chmod(Path("notes.txt").c_str(), mode), 0);
    ASSERT_EQ(Vorlex({"encode", "notes.txt"}).status, 0);
    EXPECT_EQ(Mode("notes.txt"), mode);
    ToolRun edit = Vorlex({"edit", "notes.txt"},
                          WithEnvironment({{"VISUAL", "printf 'Goodbye!\\n' >"},
                                           {"TMPDIR", Path("tmp")}}));
    EXPECT_EQ(edit.status, 0) << edit.errors;
    EXPECT_EQ(Mode("notes.txt"), mode);
    ASSERT_EQ(Vorlex({"decode", "notes.txt"}).status, 0);
    EXPECT_EQ(Mode("notes.txt"), mode);
    EXPECT_EQ(Content("notes.txt"), "Goodbye!\n");
  }

  if (geteuid() != 0) GTEST_SKIP() << "only root can give files away";
  WriteFileBytes(Path("owned.txt"), kHello);
  ASSERT_EQ(chown(Path("owned.txt").c_str(), 1234, 5678), 0);
  ASSERT_EQ(chmod(Path("owned.txt").c_str(), 0640), 0);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"encode", "owned.txt"},
        std::vector<std::string>{"edit", "owned.txt"},
        std::vector<std::string>{"decode", "owned.txt"}}) {
    SCOPED_TRACE(args[0]);
    ToolRun run = Vorlex(args, WithEnvironment({{"VISUAL", "printf 'x\\n' >"},
                                                {"TMPDIR", Path("tmp")}}));
    ASSERT_EQ(run.status, 0) << run.errors;
    struct stat info;
    ASSERT_EQ(stat(Path("owned.txt").c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, 1234u);
    EXPECT_EQ(info.st_gid, 5678u);
    EXPECT_EQ(info.st_mode & 07777, 0640u);
  }
}

}  // namespace
}  // namespace vorlex
