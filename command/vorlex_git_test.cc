// vorlex as git's text converter: the README's set-up, as written, gives
// diffs of encoded files in plain text.

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>

#include "test/scoped_temp_dir.h"
#include "test/vorlex_fixture.h"

namespace vorlex {
namespace {

// The commands of the README's section on git, one a line, comments and
// the `git diff` line left out: the set-up a user copies.
std::string ReadmeGitSetUp() {
  const std::string readme =
      ReadFileBytes(std::string(VORLEX_SOURCE_DIR) + "/README.md");
  const size_t section = readme.find("## Using Vorlex with git");
  const size_t start = readme.find("```sh\n", section);
  const size_t end = readme.find("```\n", start + 6);
  if (section == std::string::npos || start == std::string::npos ||
      end == std::string::npos) {
    return "";
  }
  std::istringstream lines(readme.substr(start + 6, end - start - 6));
  std::string commands;
  for (std::string line; std::getline(lines, line);) {
    line = line.substr(0, line.find('#'));
    if (line.rfind("git diff", 0) == 0) continue;
    commands += line + "\n";
  }
  return commands;
}

class VorlexGitTest : public VorlexTest {
 protected:
  // Run `script` under sh in the repository, with the built vorlex first
  // on the PATH, as a user who installed it has it.
  ToolRun Shell(const std::string& script) {
    const std::string path =
        std::filesystem::path(VORLEX_COMMAND).parent_path().string() + ":" +
        std::getenv("PATH");
    RunOptions options;
    options.wrapper = {"sh", "-c", "cd repo && " + script};
    options.environment = {
        {"PATH", path}, {"HOME", dir_.path()}, {"GIT_CONFIG_NOSYSTEM", "1"}};
    return Vorlex({}, options);
  }
};

TEST_F(VorlexGitTest, DiffsOfEncodedFilesShowTheirPlainText) {
  if (!HaveProgram("git")) GTEST_SKIP() << "git is not installed";
  const std::string set_up = ReadmeGitSetUp();
  ASSERT_NE(set_up.find("textconv"), std::string::npos)
      << "the README's section on git has no set-up:\n"
      << set_up;
  ASSERT_TRUE(std::filesystem::create_directory(Path("repo")));
  ASSERT_EQ(Shell("git init -q . && git config user.email t@example.invalid "
                  "&& git config user.name Test")
                .status,
            0);
  ASSERT_EQ(Shell(set_up).status, 0) << set_up;
  WriteFileBytes(Path("repo/app.conf"), "user = ada\npassword = old secret\n");
  ASSERT_EQ(Vorlex({"encode", Path("repo/app.conf")}).status, 0);
  ASSERT_EQ(Shell("git add -A && git commit -qm first").status, 0);
  WriteFileBytes(Path("repo/app.conf"), "user = ada\npassword = new secret\n");
  ASSERT_EQ(Vorlex({"encode", Path("repo/app.conf")}).status, 0);

  ToolRun diff = Shell("git diff");
  EXPECT_EQ(diff.status, 0);
  EXPECT_NE(diff.output.find("\n-password = old secret\n"), std::string::npos)
      << diff.output;
  EXPECT_NE(diff.output.find("\n+password = new secret\n"), std::string::npos)
      << diff.output;
  EXPECT_NE(diff.output.find(" user = ada\n"), std::string::npos)
      << diff.output;
}

}  // namespace
}  // namespace vorlex
