// vorlex over many files at once, at the edge of what the machine allows.

#include <string>
#include <vector>

#include "test/scoped_temp_dir.h"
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

}  // namespace
}  // namespace vorlex
