// The fault suite, durability: what reaches the disk, and in which order.
// The new content is synced before it takes the name and the folder after
// the last rename, and a large file goes out in large blocks.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "test/fault_fixture.h"
#include "test/scoped_temp_dir.h"
#include "test/strace_driver.h"
#include "test/tool_fixture.h"

namespace vorlex {
namespace {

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

}  // namespace
}  // namespace vorlex
