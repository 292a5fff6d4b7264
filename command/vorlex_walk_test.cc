// End-to-end tests of vorlex's -r walk, each in a fresh folder: what it
// leaves alone (version-control data, files it cannot reach), what it says
// of what it cannot open or examine, and that it never leaves the tree, not
// even through a subfolder swapped for a link while it walks.

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "test/scoped_temp_dir.h"
#include "test/strace_driver.h"
#include "test/tool_fixture.h"

namespace vorlex {
namespace {

using Contents = std::map<std::string, std::string>;

// The names whose content differs between `before` and `after`, or that
// only one of them holds, sorted.
std::vector<std::string> Changed(const Contents& before,
                                 const Contents& after) {
  std::vector<std::string> names;
  for (const auto& [name, content] : before) {
    auto now = after.find(name);
    if (now == after.end() || now->second != content) names.push_back(name);
  }
  for (const auto& [name, content] : after) {
    if (before.count(name) == 0) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Kill the process `pid` and its children: a tracer, and the process it
// traces, which would otherwise stay as it is, stopped or not.
void KillWithChildren(pid_t pid) {
  const std::string id = std::to_string(pid);
  std::ifstream children("/proc/" + id + "/task/" + id + "/children");
  for (pid_t child; children >> child;) kill(child, SIGKILL);
  kill(pid, SIGKILL);
}

class WalkTest : public StraceTest {
 protected:
  // Every regular file below `folder`, relative to it, with its content.
  Contents ContentsOf(const std::string& folder) {
    Contents contents;
    const std::filesystem::path base = Path(folder);
    for (const auto& entry :
         std::filesystem::recursive_directory_iterator(base)) {
      if (entry.is_regular_file()) {
        contents[std::filesystem::relative(entry.path(), base).string()] =
            ReadFileIfAny(entry.path()).value_or("(unreadable)");
      }
    }
    return contents;
  }

  // tree/open.txt, tree/closed/inside.txt and tree/closed/deeper/deep.txt,
  // each plain, in place of whatever tree held.
  void MakeTree() {
    std::filesystem::remove_all(Path("tree"));
    for (const char* folder : {"tree", "tree/closed", "tree/closed/deeper"}) {
      MakeFolder(folder);
    }
    for (const char* file : {"tree/open.txt", "tree/closed/inside.txt",
                             "tree/closed/deeper/deep.txt"}) {
      WriteFileBytes(Path(file), kHello);
    }
  }

  // Expect that `run`, a run of `command` -r over tree (MakeTree()), found
  // the files `reached` (relative to tree, sorted) and no other: status
  // printed theirs alone, encode encoded them alone.
  void ExpectReached(const std::string& command, const ToolRun& run,
                     const std::vector<std::string>& reached) {
    const Contents contents = ContentsOf("tree");
    std::vector<std::string> encoded;
    for (const auto& [name, content] : contents) {
      if (content != kHello) encoded.push_back(name);
    }
    std::vector<std::string> lines;
    for (const std::string& name : reached) {
      lines.push_back("tree/" + name + ": plain, no header");
    }
    if (command == "status") {
      EXPECT_EQ(SortedLines(run.output), lines);
      EXPECT_EQ(encoded, std::vector<std::string>{});
    } else {
      EXPECT_EQ(run.output, "");
      EXPECT_EQ(encoded, reached);
      for (const std::string& name : encoded) {
        EXPECT_EQ(contents.at(name), kHelloEncoded) << name;
      }
    }
  }
};

TEST_F(WalkTest, VersionControlDataIsLeftAlone) {
  if (!HaveProgram("git")) GTEST_SKIP() << "git is not installed";
  RunOptions git;
  git.program = "git";
  git.capture_errors = true;
  git.environment = {{"HOME", dir_.path()},
                     {"GIT_CONFIG_NOSYSTEM", "1"},
                     {"GIT_AUTHOR_NAME", "Walk Test"},
                     {"GIT_AUTHOR_EMAIL", "walk@example.org"},
                     {"GIT_COMMITTER_NAME", "Walk Test"},
                     {"GIT_COMMITTER_EMAIL", "walk@example.org"}};
  auto git_in = [&](const std::string& folder, std::vector<std::string> args) {
    args.insert(args.begin(), {"-C", folder});
    return RunTool(args, git);
  };
  // A repository with a commit, a worktree of it (whose .git is a file
  // that names the repository's folder for it), and the folders of other
  // systems, each beside files of the user's.
  for (const char* folder :
       {"work", "work/repo", "work/repo/docs", "work/others"}) {
    MakeFolder(folder);
  }
  const std::vector<std::string> users_files = {
      "others/notes.txt", "repo/docs/readme.txt", "repo/notes.txt",
      "wt/docs/readme.txt", "wt/notes.txt"};
  for (const char* file :
       {"repo/notes.txt", "repo/docs/readme.txt", "others/notes.txt"}) {
    WriteFileBytes(Path(std::string("work/") + file), kHello);
  }
  for (const std::string kept : {".hg", ".svn", ".bzr", "_darcs", "CVS"}) {
    MakeFolder("work/others/" + kept);
    WriteFileBytes(Path("work/others/" + kept + "/format"), kHello);
  }
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{
           {"init", "-q"},
           {"add", "."},
           {"commit", "-q", "-m", "first"},
           {"worktree", "add", "-q", "../wt"}}) {
    ToolRun run = git_in("work/repo", args);
    ASSERT_EQ(run.status, 0) << args[0] << ": " << run.errors;
  }
  ASSERT_EQ(ReadFileIfAny(Path("work/wt/.git")).value_or("").rfind("gitdir:"),
            0u)
      << "the worktree's .git is no file";
  // git reads the repository's files, so it sees them whole or fails.
  auto expect_git_sees = [&](const std::string& changes) {
    for (const char* copy : {"work/repo", "work/wt"}) {
      ToolRun status = git_in(copy, {"status", "--porcelain"});
      EXPECT_EQ(status.status, 0) << copy << ": " << status.errors;
      EXPECT_EQ(status.output, changes) << copy;
    }
  };
  expect_git_sees("");

  ToolRun status = Vorlex({"status", "-r", "work"});
  EXPECT_EQ(status.status, 0);
  EXPECT_EQ(status.errors, "");
  std::vector<std::string> listed;
  for (const std::string& name : users_files) {
    listed.push_back("work/" + name + ": plain, no header");
  }
  EXPECT_EQ(SortedLines(status.output), listed);

  for (const auto& [direction, content] :
       {std::pair{"encode", kHelloEncoded}, std::pair{"decode", kHello}}) {
    SCOPED_TRACE(direction);
    const Contents before = ContentsOf("work");
    ToolRun run = Vorlex({direction, "-r", "work"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.errors, "");
    const Contents after = ContentsOf("work");
    EXPECT_EQ(Changed(before, after), users_files);
    for (const std::string& name : users_files) {
      EXPECT_EQ(after.at(name), content) << name;
    }
    expect_git_sees(
        content == kHelloEncoded ? " M docs/readme.txt\n M notes.txt\n" : "");
  }
}

TEST_F(WalkTest, FilesThatCannotBeReachedAreFailures) {
  // Root searches and reads every folder, so root runs the command as
  // nobody, the tree's owner.
  RunOptions as_owner;
  const passwd* owner = nullptr;
  if (geteuid() == 0) {
    if (!HaveProgram("setpriv")) {
      GTEST_SKIP() << "root reaches every file, and setpriv, which would run "
                      "the command as another user, is not installed";
    }
    owner = getpwnam("nobody");
    if (owner == nullptr) {
      GTEST_SKIP() << "root reaches every file, and there is no user nobody "
                      "to run the command as";
    }
    as_owner = RunOptions::Under(
        {"setpriv", "--reuid=" + std::to_string(owner->pw_uid),
         "--regid=" + std::to_string(owner->pw_gid), "--clear-groups"});
    ASSERT_EQ(chmod(dir_.path().c_str(), 0711), 0);
  }
  // A folder that may be read but not searched lists names whose files no
  // one but its owner or root can open, and one that may be searched but
  // not read cannot be listed at all: either is a failure, never passed
  // over in silence.
  struct Case {
    const char* what;
    const char* folder;  // the folder whose access rights are `mode`
    mode_t mode;
    int status;
    std::string errors;
    std::vector<std::string> reached;
  } cases[] = {
      {"a subfolder read, not searched",
       "tree/closed",
       0644,
       1,
       "vorlex: tree/closed: Permission denied\n",
       {"open.txt"}},
      {"a subfolder searched, not read",
       "tree/closed",
       0311,
       1,
       "vorlex: tree/closed: Permission denied\n",
       {"open.txt"}},
      {"the folder named read, not searched",
       "tree",
       0644,
       1,
       "vorlex: tree: Permission denied\n",
       {}},
  };
  for (const Case& c : cases) {
    for (const std::string command : {"status", "encode"}) {
      SCOPED_TRACE(command + ", " + c.what);
      MakeTree();
      if (owner != nullptr) {
        for (const auto& entry :
             std::filesystem::recursive_directory_iterator(Path("tree"))) {
          ASSERT_EQ(lchown(entry.path().c_str(), owner->pw_uid, owner->pw_gid),
                    0);
        }
        ASSERT_EQ(chown(Path("tree").c_str(), owner->pw_uid, owner->pw_gid), 0);
      }
      ASSERT_EQ(chmod(Path(c.folder).c_str(), c.mode), 0);
      ToolRun run = Vorlex({command, "-r", "tree"}, as_owner);
      ASSERT_EQ(chmod(Path(c.folder).c_str(), 0755), 0);
      EXPECT_EQ(run.status, c.status);
      EXPECT_EQ(run.errors, c.errors);
      ExpectReached(command, run, c.reached);
    }
  }
}

TEST_F(WalkTest, EntriesThatCannotBeExaminedAreFailures) {
  if (!HaveProgram("strace")) GTEST_SKIP() << "strace is not installed";
  // A disk that fails to say what tree/closed/inside.txt is the first time
  // it is asked, which is the walk's.
  const RunOptions failing_disk =
      Inject({"?newfstatat,?statx,?fstatat64:error=EIO:when=1"}, "inside.txt");
  for (const std::string command : {"status", "encode"}) {
    SCOPED_TRACE(command);
    MakeTree();
    ToolRun run = Vorlex({command, "-r", "tree"}, failing_disk);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.errors,
              "vorlex: tree/closed/inside.txt: Input/output error\n");
    ExpectReached(command, run, {"closed/deeper/deep.txt", "open.txt"});
  }
}

TEST_F(WalkTest, SubfolderSwappedForALinkLeadsNowhereElse) {
  if (!HaveProgram("strace")) GTEST_SKIP() << "strace is not installed";
  // The walk is stopped right after it lists a folder (strace sends it
  // SIGSTOP and says so in the trace); meanwhile tree/sub goes out of the
  // tree and a link to the folder outside takes its place, which holds a
  // file of the same name as the one in tree/sub and one of its own. The
  // files besides are in a folder of their own: the conversion of a file
  // lists its folder too, and tree's listings are to be the walk's alone.
  struct Case {
    const char* what;
    std::string command;
    const char* listed;  // the folder whose listing the walk stops after
    int listing;         // which read of it: 1 the first, 2 the end
    const char* failed;  // what the run cannot reach once swapped
  } cases[] = {
      {"the subfolder not yet opened", "status", "tree", 2, "tree/sub"},
      {"the subfolder not yet opened", "encode", "tree", 2, "tree/sub"},
      {"the subfolder listed, its files not yet converted", "encode",
       "tree/sub", 1, "tree/sub/inside.txt"},
      {"the subfolder listed, its files not yet read", "status", "tree/sub", 1,
       "tree/sub/inside.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command + ", " + c.what);
    for (const char* gone : {"tree", "outside", "moved"}) {
      std::filesystem::remove_all(Path(gone));
    }
    for (const char* folder : {"tree", "tree/sub", "tree/other", "outside"}) {
      MakeFolder(folder);
    }
    for (const char* file : {"tree/other/open.txt", "tree/sub/inside.txt",
                             "outside/inside.txt", "outside/secret.txt"}) {
      WriteFileBytes(Path(file), kHello);
    }
    const Contents outside = ContentsOf("outside");
    const std::string listed =
        std::filesystem::canonical(Path(c.listed)).string();
    pid_t stopped;
    StartedTool tool = StartStoppedAt({c.command, "-r", "tree"}, "getdents64",
                                      c.listing, ForVorlex(), &stopped, listed);
    if (stopped > 0) {
      EXPECT_EQ(rename(Path("tree/sub").c_str(), Path("moved").c_str()), 0);
      EXPECT_EQ(symlink("../outside", Path("tree/sub").c_str()), 0);
      kill(stopped, SIGCONT);
    } else {
      KillWithChildren(tool.pid);
    }
    ToolRun run = FinishTool(tool);
    ASSERT_GT(stopped, 0) << "the walk was never stopped";

    EXPECT_EQ(ContentsOf("outside"), outside);
    EXPECT_EQ((run.output + run.errors).find("secret"), std::string::npos)
        << "the run listed the folder outside:\n"
        << run.output << run.errors;
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.errors.rfind("vorlex: " + std::string(c.failed) + ": ", 0),
              0u)
        << run.errors;
    EXPECT_EQ(SortedLines(run.errors).size(), 1u) << run.errors;
    EXPECT_EQ(ReadFileIfAny(Path("moved/inside.txt")), kHello);
    EXPECT_EQ(run.output, c.command == "status"
                              ? "tree/other/open.txt: plain, no header\n"
                              : "");
    EXPECT_EQ(Content("tree/other/open.txt"),
              c.command == "status" ? kHello : kHelloEncoded);
  }
}

}  // namespace
}  // namespace vorlex
