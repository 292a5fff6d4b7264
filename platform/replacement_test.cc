#include "platform/replacement.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/locked_file.h"
#include "test/scoped_temp_dir.h"

namespace vorlex {
namespace {

class ReplacementTest : public testing::Test {
 protected:
  // The names in the test's folder, sorted.
  std::vector<std::string> Names() const { return NamesIn(dir_.path()); }

  // Take the replacement of the locked `file` through its steps up to
  // `last` (0: Create, 1: Finish, 2: Sync, 3: KeepBackup, 4: Commit),
  // writing "new\n"; the object then goes.
  void StepsUpTo(const LockedFile& file, int last) {
    Replacement replacement(file);
    FILE* stream;
    ASSERT_FALSE(replacement.Create(&stream));
    ASSERT_GE(std::fputs("new\n", stream), 0);
    ASSERT_EQ(std::fclose(stream), 0);
    if (last >= 1) {
      ASSERT_FALSE(replacement.Finish());
    }
    if (last >= 2) {
      ASSERT_FALSE(replacement.Sync());
    }
    if (last >= 3) {
      ASSERT_FALSE(replacement.KeepBackup(file.name() + ".bak"));
    }
    if (last >= 4) {
      ASSERT_FALSE(replacement.Commit());
    }
  }

  ScopedTempDir dir_;
};

TEST_F(ReplacementTest, EachStepLeftUndoneLeavesTheNamesAsTheyWere) {
  // The rows of the table in replacement.h: whatever step the object
  // goes away after, before Commit(), the file and its old backup are as
  // they were and no temporary name is left; after Commit(), the file is
  // new and the backup holds the old content.
  const char* const steps[] = {"Create", "Finish", "Sync", "KeepBackup",
                               "Commit"};
  for (int last = 0; last < 5; ++last) {
    SCOPED_TRACE(steps[last]);
    WriteFileBytes(dir_.Path("notes"), "old\n");
    WriteFileBytes(dir_.Path("notes.bak"), "older\n");
    {
      LockedFile file;
      ASSERT_FALSE(file.Open(dir_.Path("notes")));
      StepsUpTo(file, last);
    }
    EXPECT_EQ(Names(), (std::vector<std::string>{"notes", "notes.bak"}));
    const bool committed = last == 4;
    EXPECT_EQ(ReadFileBytes(dir_.Path("notes")), committed ? "new\n" : "old\n");
    EXPECT_EQ(ReadFileBytes(dir_.Path("notes.bak")),
              committed ? "old\n" : "older\n");
  }
}

TEST_F(ReplacementTest, ANewFileTakesOnlyAFreeName) {
  LockedFile::OpenOptions missing_is_new;
  missing_is_new.mayBeMissing = true;
  LockedFile file;
  ASSERT_FALSE(file.Open(dir_.Path("notes"), missing_is_new));
  ASSERT_FALSE(file.exists());
  Replacement replacement(file);
  FILE* stream;
  ASSERT_FALSE(replacement.Create(&stream));
  ASSERT_EQ(std::fclose(stream), 0);
  ASSERT_FALSE(replacement.Finish());
  ASSERT_FALSE(replacement.Sync());
  // Someone made the file meanwhile: it is theirs.
  WriteFileBytes(dir_.Path("notes"), "theirs\n");
  EXPECT_EQ(replacement.Commit(), std::errc::file_exists);
  EXPECT_EQ(ReadFileBytes(dir_.Path("notes")), "theirs\n");
}

}  // namespace
}  // namespace vorlex
