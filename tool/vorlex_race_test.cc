// The fault suite, races: the folder swapped by another user while a run
// works in it, the file and its backup linked to each other, and the one
// lookup of the folder and the file that every later step works from.

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "test/fault_fixture.h"
#include "test/scoped_temp_dir.h"
#include "test/strace_driver.h"
#include "test/tool_fixture.h"

namespace vorlex {
namespace {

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

}  // namespace
}  // namespace vorlex
