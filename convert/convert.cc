#include "convert/convert.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <new>
#include <utility>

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
// A batch syncs its folders, and reports the files in them, at least this
// often, so that what it holds meanwhile stays bounded.
constexpr size_t kMaxUnsyncedFiles = 1024;
constexpr size_t kMaxUnsyncedFolders = 64;

// The reason the last failed call left in errno; EIO when it left none, so
// that a failure never reads as success.
std::error_code LastError() {
  return {errno != 0 ? errno : EIO, std::generic_category()};
}

bool IsAlreadyInForm(Form form, Direction direction) {
  return (direction == Direction::kEncode && form == Form::kEncoded) ||
         (direction == Direction::kDecode && form != Form::kEncoded);
}

// The number of bytes of 128 and above in the `length` bytes at `text`.
uint64_t CountHighBytes(const char* text, size_t length) {
  uint64_t count = 0;
  for (size_t i = 0; i < length; ++i) {
    count += static_cast<unsigned char>(text[i]) >> 7;
  }
  return count;
}

// True if the file behind `fd` has a NUL byte in its first
// kBinaryProbeSize bytes.
bool LooksBinary(int fd) {
  char start[kBinaryProbeSize];
  ssize_t got = pread(fd, start, sizeof start, 0);
  return got > 0 && std::memchr(start, '\0', static_cast<size_t>(got));
}

// Copy the opposite form of what `reader` holds to `writer`, line by line.
// Between two stretches of kWritebackInterval bytes, `stretch_written` is
// called; it returns false to stop. On success, return an empty code; on
// error, the reason and the step in `report`.
template <typename StretchWritten>
std::error_code CopyConverted(CodedTextFile* reader, CodedTextFile* writer,
                              ConvertReport* report,
                              StretchWritten stretch_written) {
  report->failedStep = ConvertStep::kWrite;
  reader->skipComments = false;
  const bool count_high_bytes = writer->isEncoded;
  errno = 0;
  char line[kLineBufferSize];
  int32_t written;
  size_t unsynced = 0;
  while ((written = CopyLine(reader, writer, line)) >= 0) {
    if (count_high_bytes) {
      report->readableBytes +=
          CountHighBytes(line, static_cast<size_t>(written));
    }
    unsynced += static_cast<size_t>(written);
    if (unsynced >= kWritebackInterval) {
      // A write error stops the copy here; one in the last stretch is
      // found when the writer is closed.
      if (writer->HasFailed()) return LastError();
      stretch_written();
      unsynced = 0;
    }
  }
  if (reader->HasFailed()) {
    report->failedStep = ConvertStep::kRead;
    return std::make_error_code(std::errc::io_error);
  }
  // The stream keeps no reason of its own; errno still holds the failed
  // write's.
  if (!writer->Close()) return LastError();
  return {};
}

// A reader on its own descriptor of `fd`, so that closing it does not let
// go of a lock that belongs to `fd`.
std::error_code OpenReader(int fd, const KeystreamSeed& seed,
                           std::unique_ptr<CodedTextFile>* reader) {
  int read_fd = dup(fd);
  FILE* input = read_fd < 0 ? nullptr : fdopen(read_fd, "r");
  if (input == nullptr) {
    std::error_code error = LastError();
    if (read_fd >= 0) close(read_fd);
    return error;
  }
  reader->reset(new CodedTextFile(input, "r", seed.state, seed.counter, false));
  return {};
}

// Recognise what `reader` holds and decide whether to go on. On success,
// return an empty code; otherwise the reason, with the step in `report`.
std::error_code CheckForm(const CodedTextFile& reader,
                          const ConvertOptions& options,
                          ConvertReport* report) {
  report->before = FormOf(reader);
  if (reader.HasFailed()) {
    report->failedStep = ConvertStep::kRead;
    return std::make_error_code(std::errc::io_error);
  }
  if (IsAlreadyInForm(report->before, options.direction)) {
    return Error::kAlreadyInForm;
  }
  return {};
}

}  // namespace

// A file whose new content is written, waiting to be synced and renamed.
struct ConversionBatch::Staged {
  std::string path;
  LockedFile file;
  std::unique_ptr<Replacement> replacement;
  ConvertReport report;
};

namespace {

// Everything up to the wait for the disk: open and lock the file, write
// its new content beside it and start writing that to the disk.
std::error_code Stage(const ConvertOptions& options,
                      ConversionBatch::Staged* staged) {
  ConvertReport* report = &staged->report;
  report->failedStep = ConvertStep::kOpenForRead;
  LockedFile& file = staged->file;
  if (std::error_code error = file.Open(staged->path)) return error;
  if (options.keepBackup &&
      file.name().size() + sizeof kBackupSuffix - 1 > NAME_MAX) {
    return std::make_error_code(std::errc::filename_too_long);
  }
  if (options.skipBinary && LooksBinary(file.fd())) return Error::kLooksBinary;
  std::unique_ptr<CodedTextFile> reader;
  if (std::error_code error = OpenReader(file.fd(), options.seed, &reader)) {
    return error;
  }
  if (std::error_code error = CheckForm(*reader, options, report)) {
    return error;
  }

  report->failedStep = ConvertStep::kOpenForWrite;
  staged->replacement.reset(new Replacement(file));
  Replacement& replacement = *staged->replacement;
  FILE* output;
  if (std::error_code error = replacement.Create(&output)) return error;
  // An encoded input is written back plain, a plain one enciphered.
  CodedTextFile writer(output, "w", options.seed.state, options.seed.counter,
                       reader->isEncoded);
  if (std::error_code error =
          CopyConverted(reader.get(), &writer, report,
                        [&replacement] { replacement.StartWriteback(); })) {
    return error;
  }
  return replacement.Finish();
}

// The rest: wait for the disk, make the backup and take the name.
std::error_code Complete(const ConvertOptions& options,
                         ConversionBatch::Staged* staged, bool syncFolder) {
  ConvertReport* report = &staged->report;
  Replacement& replacement = *staged->replacement;
  report->failedStep = ConvertStep::kWrite;
  if (std::error_code error = replacement.Sync()) return error;
  if (options.keepBackup) {
    report->failedStep = ConvertStep::kOpenForRead;
    std::string backup = staged->file.name() + kBackupSuffix;
    if (std::error_code error = replacement.KeepBackup(backup)) return error;
  }
  report->failedStep = ConvertStep::kWrite;
  return replacement.Commit(syncFolder);
}

}  // namespace

std::error_code ConvertFile(const std::string& path,
                            const ConvertOptions& options,
                            ConvertReport* report) {
  // Whatever runs out of memory unwinds through the objects that put the
  // file back; nothing escapes to the caller.
  try {
    ConversionBatch::Staged staged;
    staged.path = path;
    std::error_code error = Stage(options, &staged);
    if (!error) error = Complete(options, &staged, /*syncFolder=*/true);
    if (report != nullptr) *report = staged.report;
    return error;
  } catch (const std::bad_alloc&) {
    if (report != nullptr) report->failedStep = ConvertStep::kOpenForWrite;
    return std::make_error_code(std::errc::not_enough_memory);
  }
}

std::error_code ConvertStream(std::FILE* input, std::FILE* output,
                              const ConvertOptions& options,
                              ConvertReport* report) {
  ConvertReport ignored;
  if (report == nullptr) report = &ignored;
  *report = ConvertReport();
  try {
    std::unique_ptr<CodedTextFile> reader;
    report->failedStep = ConvertStep::kRead;
    if (std::error_code error =
            OpenReader(fileno(input), options.seed, &reader)) {
      return error;
    }
    if (std::error_code error = CheckForm(*reader, options, report)) {
      return error;
    }
    if (options.skipBinary && LooksBinary(fileno(input))) {
      return Error::kLooksBinary;
    }
    // The writer works on its own stream over `output`'s descriptor, so
    // that closing it leaves `output` to the caller.
    if (std::fflush(output) != 0) return LastError();
    std::unique_ptr<CodedTextFile> writer;
    int write_fd = dup(fileno(output));
    FILE* stream = write_fd < 0 ? nullptr : fdopen(write_fd, "w");
    if (stream == nullptr) {
      std::error_code error = LastError();
      if (write_fd >= 0) close(write_fd);
      return error;
    }
    writer.reset(new CodedTextFile(stream, "w", options.seed.state,
                                   options.seed.counter, reader->isEncoded));
    return CopyConverted(reader.get(), writer.get(), report, [] {});
  } catch (const std::bad_alloc&) {
    return std::make_error_code(std::errc::not_enough_memory);
  }
}

ConversionBatch::ConversionBatch(const ConvertOptions& options, Done done)
    : options_(options), done_(std::move(done)) {}

ConversionBatch::~ConversionBatch() { Finish(); }

void ConversionBatch::Add(const std::string& path) {
  std::unique_ptr<Staged> staged(new Staged);
  staged->path = path;
  std::error_code error;
  try {
    error = Stage(options_, staged.get());
  } catch (const std::bad_alloc&) {
    error = std::make_error_code(std::errc::not_enough_memory);
  }
  if (error) {
    done_(path, error, staged->report);
    return;
  }
  group_.push_back(std::move(staged));
  if (group_.size() >= kBatchGroupSize) CompleteGroup();
}

void ConversionBatch::CompleteGroup() {
  // Every file of the group is on its way to the disk; the syncs now wait
  // for writes that overlap.
  for (std::unique_ptr<Staged>& staged : group_) {
    std::error_code error =
        Complete(options_, staged.get(), /*syncFolder=*/false);
    if (error) {
      done_(staged->path, error, staged->report);
      continue;
    }
    // The file counts as converted once its folder is synced too.
    int folder = -1;
    struct stat status;
    const LockedFile& file = staged->file;
    if (file.folderReadable() && fstat(file.folder(), &status) == 0) {
      auto key = std::make_pair(status.st_dev, status.st_ino);
      auto found = folders_.find(key);
      if (found == folders_.end()) {
        int copy = fcntl(file.folder(), F_DUPFD_CLOEXEC, 0);
        if (copy < 0) {
          // No descriptor to keep: sync it now instead.
          done_(staged->path, SyncFolder(file.folder()), staged->report);
          continue;
        }
        found = folders_.emplace(key, copy).first;
      }
      folder = found->second;
    }
    renamed_.push_back({staged->path, staged->report, folder});
  }
  group_.clear();
  if (renamed_.size() >= kMaxUnsyncedFiles ||
      folders_.size() >= kMaxUnsyncedFolders) {
    SyncFolders();
  }
}

void ConversionBatch::SyncFolders() {
  std::map<int, std::error_code> synced;
  for (const auto& folder : folders_) {
    synced[folder.second] = SyncFolder(folder.second);
  }
  for (Renamed& file : renamed_) {
    std::error_code error;
    if (file.folder >= 0) error = synced[file.folder];
    if (error) file.report.failedStep = ConvertStep::kWrite;
    done_(file.path, error, file.report);
  }
  for (const auto& folder : folders_) close(folder.second);
  folders_.clear();
  renamed_.clear();
}

void ConversionBatch::Finish() {
  CompleteGroup();
  SyncFolders();
}

}  // namespace vorlex
