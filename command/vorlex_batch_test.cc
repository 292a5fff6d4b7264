// vorlex over many files at once, at the edge of what the machine allows.

#include <map>
#include <string>
#include <vector>

#include "test/scoped_temp_dir.h"
#include "test/tool_fixture.h"
#include "test/vorlex_fixture.h"

namespace vorlex {
namespace {

class VorlexBatchTest : public VorlexTest {};

TEST_F(VorlexBatchTest, RunningOutOfMemoryFailsFilesNeverTheBatch) {
  if (kUnderAddressSanitizer || kUnderThreadSanitizer) {
    GTEST_SKIP() << "a sanitizer's runtime reserves more address space than "
                    "the limits tried here";
  }
  // Files of many sizes, converted with the second thread busy: a limit
  // on address space makes allocations fail at many points of either
  // thread, from the one file to the folders' sync.
  const std::string text = "Locker code: 4711, the cabin's Wi-Fi.\n";
  std::vector<std::string> contents;
  std::vector<std::string> args = {"encode", "-q"};
  for (int i = 0; i < 600; ++i) {
    std::string content;
    for (int lines = 0; lines < 1 + (i * 37) % 100; ++lines) content += text;
    contents.push_back(content);
    args.push_back("f" + std::to_string(i));
  }
  // Their encoded forms, made without a limit.
  for (size_t i = 0; i < contents.size(); ++i) {
    WriteFileBytes(Path(args[i + 2]), contents[i]);
  }
  ASSERT_EQ(Vorlex(args).status, 0);
  std::vector<std::string> encoded;
  for (size_t i = 0; i < contents.size(); ++i) {
    encoded.push_back(Content(args[i + 2]));
  }
  for (rlim_t megabytes = 14; megabytes <= 40; megabytes += 2) {
    SCOPED_TRACE(std::to_string(megabytes) + " MB");
    for (size_t i = 0; i < contents.size(); ++i) {
      WriteFileBytes(Path(args[i + 2]), contents[i]);
    }
    ToolRun run = Vorlex(args, RunOptions::AddressSpaceLimit(megabytes << 20));
    EXPECT_LT(run.status, 128) << "ended by a signal:\n" << run.errors;
    // Each file is whole, converted or as it was, and nothing else is
    // left beside them.
    EXPECT_EQ(Names().size(), contents.size());
    for (size_t i = 0; i < contents.size(); ++i) {
      const std::string content = Content(args[i + 2]);
      EXPECT_TRUE(content == contents[i] || content == encoded[i])
          << args[i + 2];
    }
  }
}

TEST_F(VorlexBatchTest, AFileNamedTwiceIsConvertedOnceWithoutWaitingOnItself) {
  // A batch holds the lock of each file it has written until the file is
  // renamed. Named again while that lock is held, a file must not wait for
  // it, which only the batch itself would let go: the batch completes what
  // it holds, then finds the file in the form asked for. A run that waits
  // on itself is ended after a minute, and fails.
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::vector<std::string> said;  // with -v, sorted
    std::map<std::string, std::string> after;
  };
  const std::vector<Case> cases = {
      {"twice in a row",
       {"encode", "-v", "a", "a"},
       {"a: encoded"},
       {{"a", kHelloEncoded}, {"b", kHello}, {"c", kHelloEncoded}}},
      {"with another file between",
       {"encode", "-v", "a", "b", "a"},
       {"a: encoded", "b: encoded"},
       {{"a", kHelloEncoded}, {"b", kHelloEncoded}, {"c", kHelloEncoded}}},
      {"under two names",
       {"encode", "-v", "a", "./a"},
       {"a: encoded"},
       {{"a", kHelloEncoded}, {"b", kHello}, {"c", kHelloEncoded}}},
      {"decoded",
       {"decode", "-v", "c", "c"},
       {"c: decoded"},
       {{"a", kHello}, {"b", kHello}, {"c", kHello}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Clear();
    WriteFileBytes(Path("a"), kHello);
    WriteFileBytes(Path("b"), kHello);
    WriteFileBytes(Path("c"), kHelloEncoded);
    ToolRun run = Vorlex(c.args, RunOptions::Under({"timeout", "60"}));
    EXPECT_EQ(run.status, 0) << run.errors;
    // Nothing else, a wait for the lock least of all.
    EXPECT_EQ(SortedLines(run.errors), c.said);
    for (const auto& [name, content] : c.after) {
      EXPECT_EQ(Content(name), content) << name;
    }
    EXPECT_EQ(Names(), (std::vector<std::string>{"a", "b", "c"}));
  }
}

}  // namespace
}  // namespace vorlex
