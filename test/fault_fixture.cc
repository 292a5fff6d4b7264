#include "test/fault_fixture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>

namespace vorlex {

std::string TextOfSize(size_t size, const std::string& first_line) {
  std::string text = first_line;
  for (unsigned i = 0; text.size() < size; ++i) {
    text += "line " + std::to_string(i) + ": the quick brown fox\tjumps\n";
  }
  return text;
}

bool IsTemporaryName(const std::string& name, const std::string& file) {
  const std::string prefix = file + ".vorlex-";
  return name.size() == prefix.size() + 6 && name.rfind(prefix, 0) == 0 &&
         std::all_of(name.begin() + prefix.size(), name.end(), [](char c) {
           return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                  (c >= '0' && c <= '9');
         });
}

int Rounds(int rounds) {
  return kUnderAddressSanitizer ? std::max(1, rounds / 2) : rounds;
}
size_t LargeSize(size_t size) {
  return kUnderAddressSanitizer ? size / 4 : size;
}

std::chrono::duration<double> FaultTest::TimeOneConversion(
    const std::string& original, std::string* converted) {
  Prepare(original);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(RunTool({"notes.txt"}).status, 0);
  std::chrono::duration<double> whole =
      std::chrono::steady_clock::now() - start;
  *converted = Content("notes.txt");
  return whole;
}

void FaultTest::Prepare(const std::string& content) {
  for (const std::string& name : Names()) {
    std::filesystem::remove_all(Path(name));
  }
  WriteFileBytes(Path("notes.txt"), content);
  ASSERT_EQ(chmod(Path("notes.txt").c_str(), kMode), 0);
  WriteFileBytes(Path("notes.txt.bak"), kOldBackup);
}

std::string FaultTest::ConvertedOnce(const std::string& content) {
  const std::string copy = scratch_.Path("copy.txt");
  WriteFileBytes(copy, content);
  EXPECT_EQ(RunTool({copy}).status, 0);
  std::string converted = ReadFileIfAny(copy).value_or("");
  unlink(copy.c_str());
  unlink((copy + ".bak").c_str());
  return converted;
}

void FaultTest::ExpectFiles(const std::string& content,
                            const std::string& backup) {
  EXPECT_TRUE(ReadFileIfAny(Path("notes.txt")) == content)
      << "notes.txt does not hold what it should";
  if (NameExists(Path("notes.txt"))) {
    EXPECT_EQ(Mode("notes.txt"), kMode);
  }
  EXPECT_TRUE(ReadFileIfAny(Path("notes.txt.bak")) == backup)
      << "notes.txt.bak does not hold what it should";
  EXPECT_EQ(Names(), kFileAndBackup);
}

void FaultTest::ExpectUnchanged(const ToolRun& run, const std::string& message,
                                const std::string& content) {
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.output, message);
  ExpectFiles(content, kOldBackup);
}

void FaultTest::ExpectConverted(const ToolRun& run, const std::string& original,
                                const std::string& converted) {
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.output, "");
  ExpectFiles(converted, original);
}

std::optional<std::string> FaultTest::ExpectWholeAfterCut(
    const std::string& original, const std::string& converted,
    bool temporaries_may_stay) {
  std::optional<std::string> under_name = ReadFileIfAny(Path("notes.txt"));
  std::optional<std::string> backup = ReadFileIfAny(Path("notes.txt.bak"));
  if (!under_name) {
    ADD_FAILURE() << "nothing is left under the name notes.txt";
    return std::nullopt;
  }
  EXPECT_EQ(Mode("notes.txt"), kMode);
  if (*under_name == converted) {
    EXPECT_TRUE(backup == original) << "converted, but the original is gone";
  } else if (*under_name == original) {
    EXPECT_TRUE(backup == kOldBackup || backup == original)
        << "notes.txt.bak holds neither the earlier backup nor the original";
  } else {
    ADD_FAILURE() << "notes.txt holds " << under_name->size()
                  << " bytes that are neither the original nor the "
                     "converted file";
    return std::nullopt;
  }
  for (const std::string& name : Names()) {
    bool allowed = name == "notes.txt" || name == "notes.txt.bak" ||
                   (temporaries_may_stay && IsTemporaryName(name, "notes.txt"));
    EXPECT_TRUE(allowed) << name << " is left in the folder";
  }
  return under_name;
}

void FaultTest::ExpectNextRunConverts(const std::string& before,
                                      const std::string& original,
                                      const std::string& converted) {
  ToolRun run = RunTool({"notes.txt"});
  ExpectConverted(run, before, before == original ? converted : original);
}

FaultTest::Transfers FaultTest::TransfersOf(const std::string& content) {
  Prepare(content);
  Transfers transfers;
  transfers.reads =
      Reachable(Trace({"notes.txt"}, kReadCalls, FilePath()),
                [](const TracedCall& call) { return IsRead(call.name); });
  if (kUnderAddressSanitizer) return transfers;
  Prepare(content);
  const std::vector<TracedCall> calls = Trace({"notes.txt"}, kWriteCalls);
  std::map<std::string, int> writes_by_thread;
  for (const TracedCall& call : calls) {
    writes_by_thread[call.thread] =
        std::max(writes_by_thread[call.thread], call.occurrence);
  }
  transfers.writes = Reachable(calls, [&](const TracedCall& call) {
    if (call.line.find("/notes.txt.vorlex-") == std::string::npos) {
      return false;
    }
    for (const auto& [thread, writes] : writes_by_thread) {
      if (thread != call.thread && writes + 1 >= call.occurrence) {
        return false;
      }
    }
    return true;
  });
  return transfers;
}

std::string FaultTest::Folder() const {
  return std::filesystem::canonical(dir_.path()).string();
}

}  // namespace vorlex
