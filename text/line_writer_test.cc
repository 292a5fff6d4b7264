#include "vorlex/text/line_writer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "test/scoped_temp_dir.h"
#include "vorlex/base/form.h"
#include "vorlex/text/line_reader.h"
#include "vorlex/text/text_file.h"

namespace vorlex {
namespace {

const std::string kHeader = "ZEB Version 2 Revision 13\n";
// "Hello, World!\n" encoded from the default seed.
const std::string kHelloEncoded = "s@pEF/qH sxUZ<]S;}JD{i~%g\n$)-b{feGN3Qr+\n";

class LineWriterTest : public testing::Test {
 protected:
  // The names in the test's folder.
  std::vector<std::string> Names() const { return NamesIn(dir_.path()); }

  ScopedTempDir dir_;
  std::string path_ = dir_.Path("app.conf");
};

TEST_F(LineWriterTest, WritesEachFormAsWriteTextDoes) {
  struct Case {
    Form form;
    std::string bytes;
  } cases[] = {
      {Form::kEncoded, kHelloEncoded},
      {Form::kPlain, kHeader + "Hello, World!\n"},
      {Form::kPlainWithoutHeader, "Hello, World!\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(FormName(c.form));
    LineWriter writer(path_, c.form);
    writer.Write("Hello, World!");
    ASSERT_FALSE(writer.Commit());
    EXPECT_EQ(ReadFileBytes(path_), c.bytes);
  }
}

TEST_F(LineWriterTest, StreamsManyLinesThatReadBackWhole) {
  const KeystreamSeed seed = {4711, 42};
  {
    LineWriter writer(path_, Form::kEncoded, seed);
    for (int i = 0; i < 100000; ++i) {
      writer.Write("setting " + std::to_string(i) + " = " +
                   std::string(static_cast<size_t>(i % 1500), 'v'));
    }
    ASSERT_FALSE(writer.Commit());
  }
  ReadOptions options;
  options.seed = seed;
  LineReader reader(path_, options);
  EXPECT_EQ(reader.form(), Form::kEncoded);
  std::string line;
  int count = 0;
  while (reader.Next(&line)) {
    ASSERT_EQ(line, "setting " + std::to_string(count) + " = " +
                        std::string(static_cast<size_t>(count % 1500), 'v'));
    ++count;
  }
  EXPECT_FALSE(reader.error());
  EXPECT_EQ(count, 100000);
}

TEST_F(LineWriterTest, WithoutCommitNothingChanges) {
  {
    LineWriter writer(path_, Form::kEncoded);
    writer.Write("never");
  }
  EXPECT_TRUE(Names().empty()) << "a new file or a temporary name was left";
  WriteFileBytes(path_, "old\n");
  {
    LineWriter writer(path_, Form::kPlain);
    writer.Write("never");
  }
  EXPECT_EQ(ReadFileBytes(path_), "old\n");
  EXPECT_EQ(Names(), std::vector<std::string>{"app.conf"});
}

TEST_F(LineWriterTest, FailuresComeBackFromCommitAndChangeNothing) {
  // A form no file is written in.
  {
    LineWriter writer(path_, Form::kOtherSeed);
    writer.Write("x");
    EXPECT_EQ(writer.Commit(), std::errc::invalid_argument);
  }
  EXPECT_TRUE(Names().empty());
}

TEST_F(LineWriterTest, WritersOfOneFileTakeTurns) {
  // Also of a file that does not exist yet: the first makes it, empty, to
  // hold the lock.
  for (const bool exists : {true, false}) {
    SCOPED_TRACE(exists ? "an existing file" : "a new file");
    std::filesystem::remove(path_);
    if (exists) WriteFileBytes(path_, "old\n");
    LineWriter first(path_, Form::kPlainWithoutHeader);
    std::atomic<bool> second_made{false};
    std::error_code second_error;
    std::thread second([&] {
      LineWriter writer(path_, Form::kPlainWithoutHeader);
      second_made = true;
      writer.Write("second");
      second_error = writer.Commit();
    });
    // The second writer waits for the first one's lock.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(second_made) << "the second writer did not wait";
    first.Write("first");
    EXPECT_FALSE(first.Commit());
    second.join();
    EXPECT_FALSE(second_error);
    EXPECT_EQ(ReadFileBytes(path_), "second\n");
    EXPECT_EQ(Names(), std::vector<std::string>{"app.conf"});
  }
}

}  // namespace
}  // namespace vorlex
