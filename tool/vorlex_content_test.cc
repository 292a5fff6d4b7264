// The fault suite, awkward input: names with blanks, dashes, bytes outside
// ASCII and lengths at the system's limit, and content no text file has.

#include <unistd.h>

#include <string>
#include <vector>

#include "test/fault_fixture.h"
#include "test/scoped_temp_dir.h"
#include "test/strace_driver.h"
#include "test/tool_fixture.h"

namespace vorlex {
namespace {

// What converting a file without a header line twice gives: the header in
// front and, where the last line lacks a line end, one added, unless its
// last piece fills a whole line buffer (1,023 bytes).
std::string AfterTwoRuns(const std::string& content) {
  std::string result = kHeader + content;
  size_t last_line_start = content.rfind('\n');
  last_line_start =
      last_line_start == std::string::npos ? 0 : last_line_start + 1;
  size_t last_line = content.size() - last_line_start;
  if (last_line > 0 && last_line % 1023 != 0) result += '\n';
  return result;
}

TEST_F(FaultTest, AwkwardNamesAreConvertedOrRefusedWhole) {
  const std::string content = "Hello, World!\n";
  for (const std::string& name : std::vector<std::string>{
           "my notes.txt", "-notes.txt", "caf\xc3\xa9 \xe9.txt",
           std::string(241, 'n')}) {
    SCOPED_TRACE(name);
    WriteFileBytes(Path(name), content);
    ASSERT_EQ(RunTool({name}).status, 0);
    EXPECT_EQ(Content(name + ".bak"), content);
    ASSERT_EQ(RunTool({name}).status, 0);
    EXPECT_EQ(Content(name), kHeader + content);
  }

  // A name as long as the system allows leaves no room for the backup's
  // name, and one a little shorter none for the temporary file's.
  struct Case {
    size_t length;
    std::string message_end;
  } cases[] = {{255, " for read access\n"}, {245, " for write access\n"}};
  for (const Case& c : cases) {
    std::string name(c.length, 'l');
    SCOPED_TRACE(c.length);
    WriteFileBytes(Path(name), content);
    bool has_backup = name.size() + 4 <= 255;
    if (has_backup) WriteFileBytes(Path(name + ".bak"), kOldBackup);
    ToolRun run = RunTool({name});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.output, "...couldn't open " + name + c.message_end);
    EXPECT_EQ(Content(name), content);
    if (has_backup) {
      EXPECT_EQ(Content(name + ".bak"), kOldBackup);
    }
    std::vector<std::string> expected = {name};
    if (has_backup) expected.push_back(name + ".bak");
    std::vector<std::string> names;
    for (const std::string& left : Names()) {
      if (left.rfind(name, 0) == 0) names.push_back(left);
    }
    EXPECT_EQ(names, expected);
    unlink(Path(name).c_str());
    unlink(Path(name + ".bak").c_str());
  }
}

TEST_F(FaultTest, HostileContentComesBackWhole) {
  std::string random_bytes(1 << 20, '\0');
  unsigned draw = 12345;
  for (char& byte : random_bytes) {
    draw = draw * 1103515245u + 12345u;
    byte = static_cast<char>(draw >> 23);
  }
  struct Case {
    const char* what;
    std::string content;
  } cases[] = {
      {"random bytes", random_bytes},
      {"only NUL bytes", std::string(1 << 20, '\0')},
      {"only line feeds", std::string(1 << 20, '\n')},
      {"only carriage returns", std::string(1 << 20, '\r')},
      {"one 100 MB line", std::string(100 << 20, 'x')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Prepare(c.content);
    ASSERT_EQ(RunTool({"notes.txt"}).status, 0);
    ASSERT_EQ(RunTool({"notes.txt"}).status, 0);
    EXPECT_TRUE(Content("notes.txt") == AfterTwoRuns(c.content));
    EXPECT_EQ(Mode("notes.txt"), kMode);
  }
}

}  // namespace
}  // namespace vorlex
