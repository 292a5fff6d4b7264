#include "tool/convert.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "linefile/coded_text_file.h"
#include "tool/atomic_file.h"

namespace vorlex {

namespace {

constexpr char kBackupSuffix[] = ".bak";
// How much output goes between two requests to start writing it to the
// disk: the sync at the end then waits only for the last of it.
constexpr size_t kWritebackInterval = 8 * 1024 * 1024;

bool IsEncoded(const std::string& name, const KeystreamSeed& seed) {
  CodedTextFile probe(name.c_str(), "r", seed.state, seed.counter, false);
  return probe.isEncoded;
}

// Write the opposite form of `source` to a new file that takes the name
// `target` once it is complete.
ConversionResult CopyConverted(const std::string& source,
                               const std::string& target,
                               const struct stat& original,
                               const KeystreamSeed& seed) {
  CodedTextFile reader(source.c_str(), "r", seed.state, seed.counter, false);
  if (!reader.isOpen) return ConversionResult::kCannotOpenForRead;

  AtomicFile output(target);
  FILE* stream = output.Create(original);
  if (stream == nullptr) return ConversionResult::kCannotOpenForWrite;
  // An encoded input is written back plain, a plain one enciphered.
  CodedTextFile writer(stream, "w", seed.state, seed.counter, reader.isEncoded);

  reader.skipComments = false;
  char line[kLineBufferSize];
  int32_t written;
  size_t unsynced = 0;
  while ((written = CopyLine(&reader, &writer, line)) >= 0) {
    unsynced += static_cast<size_t>(written);
    if (unsynced >= kWritebackInterval) {
      // A write error stops the copy here; one in the last stretch is
      // found when the writer is closed.
      if (writer.HasFailed()) return ConversionResult::kWriteFailed;
      output.StartWriteback();
      unsynced = 0;
    }
  }
  if (reader.HasFailed()) return ConversionResult::kReadFailed;
  if (!writer.Close() || !output.Commit()) {
    return ConversionResult::kWriteFailed;
  }
  return ConversionResult::kConverted;
}

}  // namespace

ConversionResult ConvertFile(const std::string& name, bool encodeOnly,
                             const KeystreamSeed& seed) {
  // Only a regular file is converted: a FIFO or a device would be opened,
  // or renamed, to no purpose, and a FIFO would block the probe below.
  struct stat original;
  if (stat(name.c_str(), &original) != 0 || !S_ISREG(original.st_mode)) {
    return ConversionResult::kCannotOpenForRead;
  }
  if (encodeOnly && IsEncoded(name, seed)) {
    return ConversionResult::kAlreadyEncoded;
  }

  std::string backup = name + kBackupSuffix;
  // unlink() rather than remove(): a directory under the backup name stays,
  // and the rename below fails on it.
  unlink(backup.c_str());
  if (std::rename(name.c_str(), backup.c_str()) != 0) {
    return ConversionResult::kCannotOpenForRead;
  }
  ConversionResult result = CopyConverted(backup, name, original, seed);
  if (result != ConversionResult::kConverted) {
    std::rename(backup.c_str(), name.c_str());
  }
  return result;
}

}  // namespace vorlex
