#include "convert/convert.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cstdio>
#include <new>

#include "linefile/coded_text_file.h"
#include "rewrite/locked_file.h"
#include "rewrite/replacement.h"
#include "text/coded_input.h"

namespace vorlex {

namespace {

constexpr char kBackupSuffix[] = ".bak";
// How much output goes between two requests to start writing it to the
// disk: the sync at the end then waits only for the last of it.
constexpr size_t kWritebackInterval = 8 * 1024 * 1024;

bool IsAlreadyInForm(Form form, Direction direction) {
  return (direction == Direction::kEncode && form == Form::kEncoded) ||
         (direction == Direction::kDecode && form != Form::kEncoded);
}

// The reason the last failed call left in errno; EIO when it left none, so
// that a failure never reads as success.
std::error_code LastError() {
  return {errno != 0 ? errno : EIO, std::generic_category()};
}

// The conversion proper, on a file found, opened and locked.
std::error_code ConvertLocked(const LockedFile& file,
                              const ConvertOptions& options,
                              ConvertReport* report) {
  const KeystreamSeed& seed = options.seed;
  report->failedStep = ConvertStep::kOpenForRead;
  std::string backup = file.name() + kBackupSuffix;
  if (options.keepBackup && backup.size() > NAME_MAX) {
    return std::make_error_code(std::errc::filename_too_long);
  }
  // The reader gets a descriptor of its own: closing it must not let go of
  // the lock, which belongs to the file's first descriptor.
  int read_fd = dup(file.fd());
  FILE* input = read_fd < 0 ? nullptr : fdopen(read_fd, "r");
  if (input == nullptr) {
    std::error_code error = LastError();
    if (read_fd >= 0) close(read_fd);
    return error;
  }
  CodedTextFile reader(input, "r", seed.state, seed.counter, false);
  report->before = FormOf(reader);
  if (reader.HasFailed()) {
    report->failedStep = ConvertStep::kRead;
    return std::make_error_code(std::errc::io_error);
  }
  if (IsAlreadyInForm(report->before, options.direction)) {
    return Error::kAlreadyInForm;
  }

  report->failedStep = ConvertStep::kOpenForWrite;
  Replacement replacement(file);
  FILE* output;
  if (std::error_code error = replacement.Create(&output)) return error;
  // An encoded input is written back plain, a plain one enciphered.
  CodedTextFile writer(output, "w", seed.state, seed.counter, reader.isEncoded);

  report->failedStep = ConvertStep::kWrite;
  reader.skipComments = false;
  errno = 0;
  char line[kLineBufferSize];
  int32_t written;
  size_t unsynced = 0;
  while ((written = CopyLine(&reader, &writer, line)) >= 0) {
    unsynced += static_cast<size_t>(written);
    if (unsynced >= kWritebackInterval) {
      // A write error stops the copy here; one in the last stretch is
      // found when the writer is closed.
      if (writer.HasFailed()) return LastError();
      replacement.StartWriteback();
      unsynced = 0;
    }
  }
  if (reader.HasFailed()) {
    report->failedStep = ConvertStep::kRead;
    return std::make_error_code(std::errc::io_error);
  }
  // The stream keeps no reason of its own; errno still holds the failed
  // write's.
  if (!writer.Close()) return LastError();
  if (std::error_code error = replacement.Finish()) return error;
  if (options.keepBackup) {
    report->failedStep = ConvertStep::kOpenForRead;
    if (std::error_code error = replacement.KeepBackup(backup)) return error;
  }
  report->failedStep = ConvertStep::kWrite;
  return replacement.Commit();
}

}  // namespace

std::error_code ConvertFile(const std::string& path,
                            const ConvertOptions& options,
                            ConvertReport* report) {
  ConvertReport ignored;
  if (report == nullptr) report = &ignored;
  report->failedStep = ConvertStep::kOpenForRead;
  // Whatever runs out of memory unwinds through the objects that put the
  // file back; nothing escapes to the caller.
  try {
    LockedFile file;
    if (std::error_code error = file.Open(path)) return error;
    return ConvertLocked(file, options, report);
  } catch (const std::bad_alloc&) {
    return std::make_error_code(std::errc::not_enough_memory);
  }
}

}  // namespace vorlex
