// The fault suite's fixture: Vorlex.exe converts notes.txt, with an earlier
// backup beside it, while a test makes its system calls fail, kills or
// signals it, runs others beside it or swaps its names; whatever happens,
// the user's content must survive whole under its own name.

#ifndef VORLEX_TEST_FAULT_FIXTURE_H_
#define VORLEX_TEST_FAULT_FIXTURE_H_

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "test/strace_driver.h"
#include "test/tool_fixture.h"

namespace vorlex {

// The mode notes.txt has before a run, and must have after it.
inline constexpr mode_t kMode = 0640;
// What notes.txt.bak holds before a run: the backup of an earlier one.
inline const std::string kOldBackup = "the backup of an earlier run\n";
inline const std::vector<std::string> kFileAndBackup = {"notes.txt",
                                                        "notes.txt.bak"};

// About `size` bytes of text lines that end with a line end.
std::string TextOfSize(size_t size, const std::string& first_line = "");

// True if `name` is one of the tool's temporary names for the file `file`:
// the file's name, ".vorlex-" and six ASCII letters or digits.
bool IsTemporaryName(const std::string& name, const std::string& file);

// How many rounds of a repeated check to make, and how large a file to
// convert where only the time a run takes matters: less under
// AddressSanitizer, where every run takes several times as long.
int Rounds(int rounds);
size_t LargeSize(size_t size);

class FaultTest : public StraceTest {
 protected:
  // Convert `original` once, untouched, and return how long that took here
  // (the moments of interruptions are spread over it), with the result in
  // `*converted`.
  std::chrono::duration<double> TimeOneConversion(const std::string& original,
                                                  std::string* converted);

  // notes.txt holds `content` with kMode, notes.txt.bak an earlier backup,
  // and nothing else is in the folder.
  void Prepare(const std::string& content);

  // What one conversion makes of `content`, found by converting a copy in
  // another folder.
  std::string ConvertedOnce(const std::string& content);

  // notes.txt holds `content` with its mode and notes.txt.bak `backup`,
  // and nothing else is beside them. (The contents can be megabytes: they
  // are compared, not printed.)
  void ExpectFiles(const std::string& content, const std::string& backup);

  // The run failed with `message`, and notes.txt holds `content` with its
  // mode, its backup the earlier backup.
  void ExpectUnchanged(const ToolRun& run, const std::string& message,
                       const std::string& content);

  // The run converted: notes.txt holds `converted` with its mode, its
  // backup `original`.
  void ExpectConverted(const ToolRun& run, const std::string& original,
                       const std::string& converted);

  // After a run that was cut short, by a kill or a signal: notes.txt holds
  // either the original or the complete converted file, and the backup
  // what goes with that. Nothing else is left but temporary files, and
  // those only where `temporaries_may_stay`. Return what notes.txt holds,
  // or nothing.
  std::optional<std::string> ExpectWholeAfterCut(const std::string& original,
                                                 const std::string& converted,
                                                 bool temporaries_may_stay);

  // A run after one that was cut short, when notes.txt held `before`, does
  // the next conversion in full and clears what the cut one left.
  void ExpectNextRunConverts(const std::string& before,
                             const std::string& original,
                             const std::string& converted);

  // notes.txt as strace -P wants it.
  std::string FilePath() const { return Folder() + "/notes.txt"; }

  // The reads of notes.txt and the writes of its new content that an
  // injection can strike, in order, in a conversion of `content`. The reads
  // are counted among the calls on the file alone: strike them with
  // Inject(..., FilePath()). The writes are those whose number no other
  // thread reaches, not even with one write more (a message after the
  // failure), so that the injection strikes them and nothing else; none
  // under the sanitizers, whose runtime writes to a pipe of its own from
  // whichever thread first meets a type, so that no two runs number their
  // writes alike.
  struct Transfers {
    std::vector<TracedCall> reads;
    std::vector<TracedCall> writes;
  };
  Transfers TransfersOf(const std::string& content);

  // The folder under test as strace -y shows it: no link in its path.
  std::string Folder() const;
};

}  // namespace vorlex

#endif  // VORLEX_TEST_FAULT_FIXTURE_H_
