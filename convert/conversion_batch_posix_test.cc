#include <dirent.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test/scoped_temp_dir.h"
#include "vorlex/convert/convert.h"

namespace vorlex {
namespace {

// The threads of this process, or -1 where the system does not list them.
int ThreadCount() {
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return -1;
  int count = 0;
  while (dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(tasks);
  return count;
}

// A batch's threads are a few for each worker asked for, whatever its
// groups hold: here groups in which nothing is renamed, every file being
// in the form asked for already, and groups of converted files.
TEST(ConversionBatchPosixTest, ThreadsStayFewWhateverTheGroupsHold) {
  const int before = ThreadCount();
  if (before < 0) GTEST_SKIP() << "no /proc/self/task to count threads in";
  ScopedTempDir dir;
  std::vector<std::string> paths;
  for (int i = 0; i < 300; ++i) {
    paths.push_back(dir.Path("notes" + std::to_string(i) + ".txt"));
    WriteFileBytes(paths.back(), "line " + std::to_string(i) + "\n");
  }
  constexpr unsigned kWorkers = 4;
  ConvertOptions encode;
  encode.direction = Direction::kEncode;
  for (int pass = 0; pass < 2; ++pass) {
    std::vector<std::string> reported;
    ConversionBatch batch(
        encode,
        [&](const std::string& path, std::error_code error,
            const ConvertReport&) {
          // The first pass encodes every file; the second finds each
          // encoded.
          if (pass == 0) {
            EXPECT_FALSE(error) << path << ": " << error.message();
          } else {
            EXPECT_TRUE(error == Error::kAlreadyInForm)
                << path << ": " << error.message();
          }
          reported.push_back(path);
        },
        kWorkers);
    for (const std::string& path : paths) batch.Add(path);
    batch.Finish();
    EXPECT_EQ(reported, paths);
    // Writers, the threads that complete and let go of groups, and those
    // that help them: a few dozen at most.
    EXPECT_LE(ThreadCount(), before + 32) << "pass " << pass;
  }
}

}  // namespace
}  // namespace vorlex
