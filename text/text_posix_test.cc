// The tests of WriteText, ReadText and LineWriter that need POSIX: modes
// and owners, a file-size limit for a full disk, folders and files that
// may not be written or read.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "test/scoped_temp_dir.h"
#include "vorlex/base/form.h"
#include "vorlex/text/line_writer.h"
#include "vorlex/text/text_file.h"

namespace vorlex {
namespace {

class TextPosixTest : public testing::Test {
 protected:
  // The names in the test's folder.
  std::vector<std::string> Names() const { return NamesIn(dir_.path()); }

  ScopedTempDir dir_;
  std::string path_ = dir_.Path("settings.conf");
};

TEST_F(TextPosixTest, ReadingAFileWithoutReadAccessIsDenied) {
  std::string text;
  if (geteuid() == 0) GTEST_SKIP() << "root reads files whatever their mode";
  WriteFileBytes(path_, "secret\n");
  ASSERT_EQ(chmod(path_.c_str(), 0), 0);
  EXPECT_EQ(ReadText(path_, &text), std::errc::permission_denied);
}

TEST_F(TextPosixTest, AFullDiskLeavesTheFileAsItWas) {
  WriteFileBytes(path_, "old = 1\n");
  // A file-size limit fails the write as a full disk would; ignoring
  // SIGXFSZ makes it fail with EFBIG instead of ending the test.
  struct sigaction ignore = {}, previous;
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGXFSZ, &ignore, &previous);
  rlimit saved;
  getrlimit(RLIMIT_FSIZE, &saved);
  rlimit limit = {4096, saved.rlim_max};
  setrlimit(RLIMIT_FSIZE, &limit);
  std::error_code error =
      WriteText(path_, std::string(10000, 'x') + "\n", Form::kEncoded);
  setrlimit(RLIMIT_FSIZE, &saved);
  sigaction(SIGXFSZ, &previous, nullptr);

  EXPECT_EQ(error, std::errc::file_too_large);
  EXPECT_EQ(ReadFileBytes(path_), "old = 1\n");
}

TEST_F(TextPosixTest, KeepsModeAndOwnerAndMakesNewFilesPrivate) {
  mode_t old_mask = umask(0);
  ASSERT_FALSE(WriteText(path_, "new\n", Form::kEncoded));
  umask(old_mask);
  struct stat info;
  ASSERT_EQ(stat(path_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);

  ASSERT_EQ(chmod(path_.c_str(), 0640), 0);
  ASSERT_FALSE(WriteText(path_, "changed\n", Form::kEncoded));
  ASSERT_EQ(stat(path_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0640u);

  if (geteuid() != 0) GTEST_SKIP() << "only root can give files away";
  ASSERT_EQ(chown(path_.c_str(), 1234, 5678), 0);
  ASSERT_FALSE(WriteText(path_, "again\n", Form::kPlain));
  ASSERT_EQ(stat(path_.c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, 1234u);
  EXPECT_EQ(info.st_gid, 5678u);
  EXPECT_EQ(info.st_mode & 07777, 0640u);
}

TEST_F(TextPosixTest, LineWriterMakesANewFilePrivate) {
  LineWriter writer(path_, Form::kEncoded);
  writer.Write("new");
  ASSERT_FALSE(writer.Commit());
  struct stat status;
  ASSERT_EQ(stat(path_.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0600u);
}

TEST_F(TextPosixTest, LineWriterFailuresOfTheDiskChangeNothing) {
  // Writes that fail: a file-size limit stands in for a full disk.
  WriteFileBytes(path_, "old\n");
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  void (*old_handler)(int) = signal(SIGXFSZ, SIG_IGN);
  {
    LineWriter writer(path_, Form::kEncoded);
    struct rlimit small = {4096, saved.rlim_max};
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    for (int i = 0; i < 1000; ++i) writer.Write(std::string(100, 'x'));
    std::error_code error = writer.Commit();
    setrlimit(RLIMIT_FSIZE, &saved);
    EXPECT_EQ(error, std::errc::file_too_large);
  }
  signal(SIGXFSZ, old_handler);
  EXPECT_EQ(ReadFileBytes(path_), "old\n");
  EXPECT_EQ(Names(), std::vector<std::string>{"settings.conf"});

  // A folder that may not be written.
  if (geteuid() == 0) {
    GTEST_SKIP() << "root writes in a read-only folder";
  }
  ASSERT_EQ(chmod(dir_.path().c_str(), 0555), 0);
  {
    LineWriter writer(path_, Form::kEncoded);
    writer.Write("new");
    EXPECT_EQ(writer.Commit(), std::errc::permission_denied);
  }
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
  EXPECT_EQ(ReadFileBytes(path_), "old\n");
}

}  // namespace
}  // namespace vorlex
