// The fault suite, durability: what reaches the disk, and in which order.
// The new content is synced before it takes the name, by either command,
// by the library's WriteText and by vorlex edit, and in a batch every
// group of files before its renames; the folder is synced after the last
// rename, and a large file goes out in large blocks.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "test/fault_fixture.h"
#include "test/scoped_temp_dir.h"
#include "test/strace_driver.h"
#include "test/tool_fixture.h"

namespace vorlex {
namespace {

// The calls that sync a file, or its whole file system, and the renames,
// as an strace list.
const std::string kSyncsAndRenames =
    std::string("?fsync,?fdatasync,?syncfs,") + kRenameCalls;

// The names in double quotes in `line`, in order: a rename's old name and
// its new one, as strace -y shows them (descriptors' paths go in angle
// brackets).
std::vector<std::string> QuotedNames(const std::string& line) {
  std::vector<std::string> names;
  for (size_t open = line.find('"'); open != std::string::npos;) {
    const size_t close = line.find('"', open + 1);
    if (close == std::string::npos) break;
    names.push_back(line.substr(open + 1, close - open - 1));
    open = line.find('"', close + 1);
  }
  return names;
}

// The temporary name that `call`, a rename traced with -y, moves over a
// name, with that name in `*file`; nothing if it is no such rename.
std::optional<std::string> TemporaryRenamed(const TracedCall& call,
                                            std::string* file) {
  if (!IsRename(call.name)) return std::nullopt;
  const std::vector<std::string> names = QuotedNames(call.line);
  if (names.size() < 2 || !IsTemporaryName(names[0], names[1])) {
    return std::nullopt;
  }
  *file = names[1];
  return names[0];
}

// Whether the file under the temporary name `temporary` is synced, with
// success, by one of `calls` from `first` up to `end`.
bool SyncedIn(const std::vector<TracedCall>& calls, size_t first, size_t end,
              const std::string& temporary) {
  for (size_t i = first; i < end; ++i) {
    const std::string& line = calls[i].line;
    if ((calls[i].name == "fsync" || calls[i].name == "fdatasync") &&
        line.find("/" + temporary + ">") != std::string::npos &&
        line.find(") = 0") != std::string::npos) {
      return true;
    }
  }
  return false;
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

TEST_F(FaultTest, WrittenTextsAndEditsAreSyncedBeforeTheyTakeTheName) {
  if (!HaveProgram("strace")) GTEST_SKIP() << "strace is not installed";
  // The library's WriteText and vorlex edit replace a file as a conversion
  // does: the new content goes to a temporary name beside it and must be
  // on the disk before it is renamed over the name. Renamed first, a power
  // loss could leave the name with an empty or half-written file.
  MakeFolder("tmp");
  const std::string text = "password = pine cone 19\n";
  RunOptions write_text;
  write_text.program = VORLEX_WRITE_TEXT;
  write_text.capture_errors = true;
  const RunOptions edit = ForVorlex(WithEnvironment(
      {{"VISUAL", "printf 'Goodbye!\\n' >"}, {"TMPDIR", Path("tmp")}}));
  struct Case {
    const char* what;
    std::vector<std::string> args;
    RunOptions options;
    bool exists;
    std::string text;  // what the file holds afterwards, encoded
  };
  const std::vector<Case> cases = {
      {"WriteText over a file", {"notes.txt", text}, write_text, true, text},
      {"WriteText, a new file", {"notes.txt", text}, write_text, false, text},
      {"vorlex edit", {"edit", "notes.txt"}, edit, true, "Goodbye!\n"},
      {"vorlex edit, a new file",
       {"edit", "notes.txt"},
       edit,
       false,
       "Goodbye!\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    unlink(Path("notes.txt").c_str());
    if (c.exists) WriteFileBytes(Path("notes.txt"), kHelloEncoded);
    const std::vector<TracedCall> calls =
        Trace(c.args, kSyncsAndRenames, "", c.options);
    size_t named = calls.size();
    std::string temporary;
    for (size_t i = 0; i < calls.size() && named == calls.size(); ++i) {
      std::string file;
      std::optional<std::string> renamed = TemporaryRenamed(calls[i], &file);
      if (renamed && file == "notes.txt") {
        named = i;
        temporary = *renamed;
      }
    }
    ASSERT_LT(named, calls.size()) << "no new file took the name notes.txt";
    EXPECT_TRUE(SyncedIn(calls, 0, named, temporary))
        << temporary << " was not synced before " << calls[named].line;
    ToolRun cat = Vorlex({"cat", "notes.txt"});
    EXPECT_EQ(cat.output, c.text);
    EXPECT_EQ(Vorlex({"status", "notes.txt"}).output, "notes.txt: encoded\n");
  }
}

TEST_F(FaultTest, EveryGroupOfABatchIsSyncedBeforeItsRenames) {
  if (!HaveProgram("strace")) GTEST_SKIP() << "strace is not installed";
  // vorlex converts many files in groups of 128: each group is written on
  // the first thread and handed to a second, which syncs the file system
  // once for the whole group and renames its files while the next group is
  // written. Every group's files, not only the first's, must be on the
  // disk before any of them takes its name: the sync must come after a
  // file's last write and before its rename.
  const int files = 320;
  std::vector<std::string> args = {"encode", "-q"};
  for (int i = 0; i < files; ++i) {
    const std::string name = "f" + std::to_string(i);
    WriteFileBytes(Path(name), "file " + std::to_string(i) + ": " + kHello);
    args.push_back(name);
  }
  const std::vector<TracedCall> calls = Trace(
      args, std::string(kWriteCalls) + "," + kSyncsAndRenames, "", ForVorlex());
  int renamed = 0;
  std::vector<std::string> unsynced;
  for (size_t i = 0; i < calls.size(); ++i) {
    std::string file;
    const std::optional<std::string> temporary =
        TemporaryRenamed(calls[i], &file);
    if (!temporary) continue;
    ++renamed;
    size_t last_write = i;
    for (size_t j = 0; j < i; ++j) {
      if (IsWrite(calls[j].name) &&
          calls[j].line.find("/" + *temporary + ">") != std::string::npos) {
        last_write = j;
      }
    }
    if (last_write == i) {
      ADD_FAILURE() << file << " was renamed with no write before it";
      continue;
    }
    // One sync of the file system (its result may come on a later line,
    // with the other thread's calls in between), or one of the file.
    bool synced = SyncedIn(calls, last_write + 1, i, *temporary);
    for (size_t j = last_write + 1; j < i && !synced; ++j) {
      synced = calls[j].name == "syncfs";
    }
    if (!synced) unsynced.push_back(file);
  }
  EXPECT_EQ(renamed, files);
  EXPECT_EQ(unsynced, std::vector<std::string>{})
      << unsynced.size() << " files took their names unsynced";
  for (int i = 0; i < files; i += 97) {
    const std::string name = "f" + std::to_string(i);
    EXPECT_EQ(Vorlex({"cat", name}).output,
              "file " + std::to_string(i) + ": " + kHello);
  }
}

}  // namespace
}  // namespace vorlex
