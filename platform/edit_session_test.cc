#include "platform/edit_session.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "platform/wildcards.h"
#include "test/scoped_temp_dir.h"
#include "vorlex/base/error.h"

namespace vorlex {
namespace {

#if defined(_WIN32)
// GetTempPathW() looks at TMP first.
constexpr char kTemporaryVariable[] = "TMP";
constexpr char kSeparator = '\\';
#else
constexpr char kTemporaryVariable[] = "TMPDIR";
constexpr char kSeparator = '/';
#endif

// No process has this id: above POSIX's largest and a multiple of four,
// as Windows' ids are.
constexpr char kEndedProcess[] = "2147483644";

void SetVariable(const char* name, const char* value) {
#if defined(_WIN32)
  // The C runtime passes it on to the system's environment.
  _putenv_s(name, value != nullptr ? value : "");
#else
  if (value != nullptr) {
    setenv(name, value, 1);
  } else {
    unsetenv(name);
  }
#endif
}

// Private folders are made in a folder of the test's own while one lives,
// and TidyEarlierEdits() looks there alone.
class EditSessionTest : public testing::Test {
 protected:
  void SetUp() override {
    const char* saved = std::getenv(kTemporaryVariable);
    had_variable_ = saved != nullptr;
    if (had_variable_) saved_ = saved;
    SetVariable(kTemporaryVariable, dir_.path().c_str());
  }
  void TearDown() override {
    SetVariable(kTemporaryVariable, had_variable_ ? saved_.c_str() : nullptr);
  }

  // The copies TidyEarlierEdits() finds for the file `file`.
  static std::vector<std::string> KeptCopiesOf(const std::string& file) {
    std::vector<std::string> copies;
    TidyEarlierEdits(file, "notes.txt",
                     [&](const std::string& copy) { copies.push_back(copy); });
    return copies;
  }

  // The folder that holds `copy`.
  static std::string FolderOf(const std::string& copy) {
    return copy.substr(0, copy.rfind(kSeparator));
  }

  ScopedTempDir dir_;
  std::string file_ = dir_.Path("notes.txt");

 private:
  bool had_variable_ = false;
  std::string saved_;
};

TEST_F(EditSessionTest, APrivateFolderHoldsTheCopyAndGoesUnlessKept) {
  std::string folder;
  {
    PrivateFolder made;
    ASSERT_FALSE(made.Create(file_, "notes.txt", "text\n"));
    folder = FolderOf(made.copy());
    EXPECT_EQ(folder.rfind(dir_.path() + kSeparator + "vorlex-edit-", 0), 0u)
        << folder;
    EXPECT_EQ(ReadFileBytes(made.copy()), "text\n");
    EXPECT_EQ(ReadFileBytes(folder + kSeparator + ".vorlex-editing"),
              file_ + "\n");
  }
  EXPECT_FALSE(NameExists(folder));
}

TEST_F(EditSessionTest, AKeptEditIsFoundByTheNextEditOfItsFileAlone) {
  std::string copy;
  {
    PrivateFolder kept;
    ASSERT_FALSE(kept.Create(file_, "notes.txt", "edited\n"));
    kept.Keep();
    copy = kept.copy();
  }
  ASSERT_TRUE(NameExists(copy));
  EXPECT_TRUE(NameExists(FolderOf(copy) + kSeparator + ".vorlex-kept"));
  EXPECT_EQ(KeptCopiesOf(file_), std::vector<std::string>{copy});
  EXPECT_EQ(KeptCopiesOf(dir_.Path("other.txt")), std::vector<std::string>{});
  EXPECT_EQ(ReadFileBytes(copy), "edited\n");
}

TEST_F(EditSessionTest, AnEndedProcesssFolderWithoutAKeptEditIsRemoved) {
  // A folder as a private folder is made, left by an edit killed outright.
  std::string left;
  {
    PrivateFolder killed;
    ASSERT_FALSE(killed.Create(file_, "notes.txt", "text\n"));
    killed.Keep();
    const std::string folder = FolderOf(killed.copy());
    left = dir_.Path(std::string("vorlex-edit-") + kEndedProcess + "-abcdef");
    ASSERT_TRUE(std::filesystem::remove(folder + kSeparator + ".vorlex-kept"));
    std::filesystem::rename(folder, left);
  }
  // Its own process's folder stays, with no kept edit in it.
  PrivateFolder running;
  ASSERT_FALSE(running.Create(file_, "notes.txt", "text\n"));
  EXPECT_EQ(KeptCopiesOf(file_), std::vector<std::string>{});
  EXPECT_FALSE(NameExists(left));
  EXPECT_TRUE(NameExists(running.copy()));
}

TEST_F(EditSessionTest, ReadingBackRefusesWhatIsNoRegularFile) {
  WriteFileBytes(file_, "text\n");
  std::string text;
  EXPECT_FALSE(ReadWholeFile(file_, &text));
  EXPECT_EQ(text, "text\n");
  EXPECT_EQ(ReadWholeFile(dir_.path(), &text), Error::kNotRegularFile);
  EXPECT_EQ(ReadWholeFile(dir_.Path("missing"), &text),
            std::errc::no_such_file_or_directory);
  std::error_code error;
  std::filesystem::create_symlink(file_, dir_.Path("link"), error);
  if (error) {
    GTEST_SKIP() << "no symbolic link can be made here: " << error.message();
  }
  EXPECT_EQ(ReadWholeFile(dir_.Path("link"), &text), Error::kNotRegularFile);
  bool same = true;
  EXPECT_EQ(HoldsText(dir_.Path("link"), "text\n", &same),
            Error::kNotRegularFile);
}

TEST_F(EditSessionTest, HoldsTextComparesEveryByteAcrossBlocks) {
  // Longer than a block of the read, so that a difference in the second
  // block or in the length alone must be found too.
  const std::string text(100 * 1024, 'a');
  const struct {
    std::string content;
    bool same;
  } cases[] = {
      {text, true},
      {text.substr(0, text.size() - 1), false},
      {text + "a", false},
      {text.substr(0, 80 * 1024) + "b" + text.substr(80 * 1024 + 1), false},
      {"", false},
  };
  for (const auto& row : cases) {
    WriteFileBytes(file_, row.content);
    bool same = !row.same;
    EXPECT_FALSE(HoldsText(file_, text, &same));
    EXPECT_EQ(same, row.same) << row.content.size() << " bytes";
  }
}

TEST(WildcardsTest, PatternsStandForTheNamesTheyMatch) {
  ScopedTempDir dir;
  for (const char* name : {"b.txt", "a.txt", "c.md"}) {
    WriteFileBytes(dir.Path(name), "x");
  }
  const std::string folder = dir.path() + kSeparator;
#if defined(_WIN32)
  // The shell leaves them to the program.
  const std::vector<std::string> text_files = {folder + "a.txt",
                                               folder + "b.txt"};
  const bool expanded = true;
#else
  // The shell has expanded them: what is left is a name.
  const std::vector<std::string> text_files = {folder + "*.txt"};
  const bool expanded = false;
#endif
  // What a pattern that matches nothing stands for.
  const auto unmatched = [&](const std::string& pattern) {
    return expanded ? std::vector<std::string>{}
                    : std::vector<std::string>{pattern};
  };
  const struct {
    std::string pattern;
    std::vector<std::string> names;
    bool missing;
  } cases[] = {
      {"-", {"-"}, false},
      {folder + "a.txt", {folder + "a.txt"}, false},
      {folder + "new.txt", {folder + "new.txt"}, false},
      {folder + "*.txt", text_files, false},
      {folder + "*.zzz", unmatched(folder + "*.zzz"), expanded},
      // Matches only "." and "..", which stand for no file.
      {folder + ".*", unmatched(folder + ".*"), expanded},
  };
  for (const auto& row : cases) {
    std::vector<std::string> names;
    const std::error_code error = ExpandWildcards(row.pattern, &names);
    EXPECT_EQ(bool(error), row.missing) << row.pattern << ": " << error;
    EXPECT_EQ(error == std::errc::no_such_file_or_directory, row.missing)
        << row.pattern;
    EXPECT_EQ(names, row.names) << row.pattern;
  }
}

}  // namespace
}  // namespace vorlex
