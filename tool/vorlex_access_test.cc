// The fault suite, access rights: a folder the run may not write in, and
// the new file, which is its owner's alone from the moment it is made
// until its last step gives it the old file's access, and never open to a
// group that the old file's group could not be handed on to.

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "test/fault_fixture.h"
#include "test/scoped_temp_dir.h"
#include "test/strace_driver.h"
#include "test/tool_fixture.h"

namespace vorlex {
namespace {

// Expect one new file of `file` beside it, under a temporary name,
// readable and writable by its owner alone.
void ExpectOnePrivateNewFile(const std::vector<std::string>& names,
                             const std::string& folder,
                             const std::string& file) {
  int new_files = 0;
  for (const std::string& name : names) {
    if (!IsTemporaryName(name, file)) continue;
    ++new_files;
    struct stat made;
    ASSERT_EQ(stat((folder + "/" + name).c_str(), &made), 0);
    EXPECT_EQ(made.st_mode & 077, 0u)
        << name << " has mode " << std::oct << (made.st_mode & 07777);
  }
  EXPECT_EQ(new_files, 1);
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
          StartStoppedAt({"notes.txt"}, steps[i].name, steps[i].occurrence,
                         as_owner, &stopped);
      if (stopped < 0) {
        ADD_FAILURE() << "the run did not stop";
        kill(tool.pid, SIGKILL);
      } else {
        // With an ACL, the group's bits are its mask, which bounds every
        // entry but the owner's.
        ExpectOnePrivateNewFile(Names(), dir_.path(), "notes.txt");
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

TEST_F(FaultTest, NewFileIsPrivateFromTheMomentItIsMade) {
  if (!HaveProgram("strace")) GTEST_SKIP() << "strace is not installed";
  // Made open to others and shut only later, the new file could be opened
  // by anyone in between and read as its content is written. The run is
  // stopped as the call that creates it returns; no umask narrows the mode
  // it is made with, so that the mode seen is the one the tool asked for.
  struct UmaskRestored {
    mode_t saved;
    ~UmaskRestored() { umask(saved); }
  } restored{umask(0)};
  RunOptions write_text;
  write_text.program = VORLEX_WRITE_TEXT;
  struct Case {
    const char* what;
    std::vector<std::string> args;
    RunOptions options;
    std::string file;
    mode_t mode;  // the file's in the end
  };
  const std::vector<Case> cases = {
      {"Vorlex.exe", {"notes.txt"}, {}, "notes.txt", kMode},
      {"vorlex encode",
       {"encode", "notes.txt"},
       ForVorlex(),
       "notes.txt",
       kMode},
      {"WriteText, a new file",
       {"new.txt", kHello},
       write_text,
       "new.txt",
       0600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Prepare(TextOfSize(100000));
    const std::vector<TracedCall> creations =
        Reachable(Trace(c.args, "?open,?openat,?openat2,?creat", "", c.options),
                  [&c](const TracedCall& call) {
                    return call.line.find("O_CREAT") != std::string::npos &&
                           call.line.find("\"" + c.file + ".vorlex-") !=
                               std::string::npos;
                  });
    ASSERT_EQ(creations.size(), 1u) << "the new file was not made once";
    Prepare(TextOfSize(100000));
    pid_t stopped;
    StartedTool tool =
        StartStoppedAt(c.args, creations.front().name,
                       creations.front().occurrence, c.options, &stopped);
    if (stopped < 0) {
      ADD_FAILURE() << "the run did not stop";
      kill(tool.pid, SIGKILL);
    } else {
      ExpectOnePrivateNewFile(Names(), dir_.path(), c.file);
      kill(stopped, SIGCONT);
    }
    ToolRun run = FinishTool(tool);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(Mode(c.file), c.mode);
  }
}

TEST_F(FaultTest, OldGroupsAccessGoesWhereTheGroupCannotBeGiven) {
  // A user can give a file only a group they are in. Where the old file's
  // group is another, the new file keeps the user's own group, which the
  // old mode's group bits would open it to: those bits go, and the
  // set-group-id bit with them, while the owner's and the others' stay.
  // Only root can give a file a group its owner is not in; root runs the
  // tool as nobody, the file's owner.
  if (geteuid() != 0) {
    GTEST_SKIP() << "NOT RUN: this test needs root, to give a file a group "
                    "its owner is not in";
  }
  if (!HaveProgram("setpriv")) {
    GTEST_SKIP() << "NOT RUN: setpriv is not installed to run the tool as "
                    "nobody";
  }
  const passwd* nobody = getpwnam("nobody");
  if (nobody == nullptr) {
    GTEST_SKIP() << "NOT RUN: this system has no user nobody to run the "
                    "tool as";
  }
  const uid_t owner = nobody->pw_uid;
  const gid_t own_group = nobody->pw_gid;
  // root's group, which nobody is not in.
  const gid_t old_group = 0;
  ASSERT_NE(own_group, old_group);
  const RunOptions as_owner = RunOptions::Under(
      {"setpriv", "--reuid=" + std::to_string(owner),
       "--regid=" + std::to_string(own_group), "--clear-groups"});
  ASSERT_EQ(chmod(dir_.path().c_str(), 0711), 0);
  ASSERT_EQ(chown(dir_.path().c_str(), owner, own_group), 0);
  struct Command {
    const char* what;
    std::vector<std::string> args;
    RunOptions options;
  };
  const std::vector<Command> commands = {
      {"Vorlex.exe", {"notes.txt"}, as_owner},
      {"vorlex encode", {"encode", "notes.txt"}, ForVorlex(as_owner)},
  };
  struct Case {
    mode_t before;
    mode_t after;
  } cases[] = {
      {0660, 0600}, {0640, 0600}, {0664, 0604}, {02770, 0700}, {04750, 04700},
  };
  for (const Command& command : commands) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message()
                   << command.what << ", mode " << std::oct << c.before);
      for (const std::string& name : Names()) unlink(Path(name).c_str());
      WriteFileBytes(Path("notes.txt"), kHello);
      // The mode after the owner: a change of owner clears set-id bits.
      ASSERT_EQ(chown(Path("notes.txt").c_str(), owner, old_group), 0);
      ASSERT_EQ(chmod(Path("notes.txt").c_str(), c.before), 0);
      ToolRun run = RunTool(command.args, command.options);
      EXPECT_EQ(run.status, 0) << run.output << run.errors;
      struct stat made;
      ASSERT_EQ(stat(Path("notes.txt").c_str(), &made), 0);
      EXPECT_EQ(made.st_uid, owner);
      EXPECT_EQ(made.st_gid, own_group);
      EXPECT_EQ(made.st_mode & 07777, c.after)
          << "mode " << std::oct << (made.st_mode & 07777);
      EXPECT_EQ(Content("notes.txt"), kHelloEncoded);
    }
  }
}

}  // namespace
}  // namespace vorlex
