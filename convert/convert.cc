#include "convert/convert.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include "convert/block_copy.h"
#include "linefile/coded_text_file.h"
#include "rewrite/locked_file.h"
#include "rewrite/pending_names.h"
#include "rewrite/replacement.h"
#include "text/coded_input.h"
#include "text/last_error.h"

namespace vorlex {

namespace {

// A batch syncs its folders, and reports the files in them, at least this
// often, so that what it holds meanwhile stays bounded.
constexpr size_t kMaxUnsyncedFiles = 1024;
constexpr size_t kMaxUnsyncedFolders = 64;
constexpr size_t kDescriptorsPerFile = 3;
// Each file of the two groups a batch holds has a temporary name, and the
// file being completed up to two more while it makes its backup.
static_assert(2 * kBatchGroupSize + 2 <= kMaxPendingNames,
              "a signal must find every temporary name of a batch");
constexpr size_t kBatchDescriptors =
    2 * kDescriptorsPerFile * kBatchGroupSize + kMaxUnsyncedFolders;
constexpr size_t kSpareDescriptors = 32;

bool IsAlreadyInForm(Form form, Direction direction) {
  return (direction == Direction::kEncode && form == Form::kEncoded) ||
         (direction == Direction::kDecode && form != Form::kEncoded);
}

// True if the file behind `fd` has a NUL byte in its first
// kBinaryProbeSize bytes.
bool LooksBinary(int fd) {
  char start[kBinaryProbeSize];
  ssize_t got = pread(fd, start, sizeof start, 0);
  return got > 0 && std::memchr(start, '\0', static_cast<size_t>(got));
}

// Write the opposite form of what `reader` holds to `output`: the header
// line, then the body in blocks through the keystream, as copying it line
// by line would. `input` is the reader's file, taken up to `inputEnd` (-1:
// to its end). With `startWriteback`, `output` is a file to be synced. On
// success, return an empty code; on error, the reason and the step in
// `report`.
std::error_code WriteConverted(CodedTextFile* reader, int input,
                               int64_t inputEnd, FILE* output,
                               const ConvertOptions& options,
                               bool startWriteback, ConvertReport* report) {
  report->failedStep = ConvertStep::kRead;
  int64_t body = reader->Tell();
  if (body < 0) {
    std::error_code error = LastError();
    std::fclose(output);
    return error;
  }
  report->failedStep = ConvertStep::kWrite;
  errno = 0;
  // An encoded input is written back plain, a plain one enciphered; the
  // writer's stream holds the header line until it is flushed.
  CodedTextFile writer(output, "w", options.seed.state, options.seed.counter,
                       reader->isEncoded);
  if (std::fflush(output) != 0) return LastError();
  BodyCopy copy;
  copy.input = input;
  copy.inputOffset = body;
  copy.inputEnd = inputEnd;
  copy.output = fileno(output);
  CodedTextFile* keystream = reader->isEncoded ? reader : &writer;
  copy.state = &keystream->cipherState;
  copy.counter = &keystream->cipherCounter;
  if (options.countReadableBytes && !reader->isEncoded) {
    copy.highBytes = &report->readableBytes;
  }
  copy.startWriteback = startWriteback;
  bool read_failed;
  if (std::error_code error = CopyBody(copy, &read_failed)) {
    if (read_failed) report->failedStep = ConvertStep::kRead;
    return error;
  }
  if (!writer.Close()) return LastError();
  return {};
}

// A reader of what `fd` holds, on a descriptor of its own (closing it must
// not let go of a lock that belongs to `fd`), with its form recognised and
// held against the direction asked. On success, return an empty code;
// otherwise the reason, with the step in `report`.
std::error_code OpenChecked(int fd, const ConvertOptions& options,
                            std::unique_ptr<CodedTextFile>* reader,
                            ConvertReport* report) {
  int read_fd = dup(fd);
  if (read_fd < 0) return LastError();
  std::error_code error =
      OpenCodedDescriptor(read_fd, options.seed, reader, &report->before);
  if (error) {
    // The reading that recognises the form failed, not the opening.
    if (error.value() == EIO) report->failedStep = ConvertStep::kRead;
    return error;
  }
  if (IsAlreadyInForm(report->before, options.direction)) {
    return Error::kAlreadyInForm;
  }
  return {};
}

}  // namespace

// A file whose new content is written, waiting to be synced and renamed.
struct StagedFile {
  std::string path;
  LockedFile file;
  std::unique_ptr<Replacement> replacement;
  ConvertReport report;
};

namespace {

// Everything up to the wait for the disk: open and lock the file, write
// its new content beside it and start writing that to the disk.
std::error_code Stage(const ConvertOptions& options, StagedFile* staged,
                      const LockedFile::OpenOptions& open) {
  ConvertReport* report = &staged->report;
  report->failedStep = ConvertStep::kOpenForRead;
  LockedFile& file = staged->file;
  if (std::error_code error = file.Open(staged->path, open)) return error;
  if (options.keepBackup &&
      file.name().size() + sizeof kBackupSuffix - 1 > NAME_MAX) {
    return std::make_error_code(std::errc::filename_too_long);
  }
  std::unique_ptr<CodedTextFile> reader;
  if (std::error_code error =
          OpenChecked(file.fd(), options, &reader, report)) {
    return error;
  }
  // After the form: a file already in the form asked for is done, binary
  // or not.
  if (options.skipBinary && LooksBinary(file.fd())) return Error::kLooksBinary;

  report->failedStep = ConvertStep::kOpenForWrite;
  staged->replacement.reset(new Replacement(file));
  Replacement& replacement = *staged->replacement;
  FILE* output;
  if (std::error_code error = replacement.Create(&output)) return error;
  if (std::error_code error = WriteConverted(
          reader.get(), file.fd(), file.status().st_size, output, options,
          /*startWriteback=*/true, report)) {
    return error;
  }
  return replacement.Finish();
}

// The rest: wait for the disk (unless the caller has synced the whole
// file system since the file was written), make the backup and take the
// name.
std::error_code Complete(const ConvertOptions& options, StagedFile* staged,
                         bool synced, bool syncFolder) {
  ConvertReport* report = &staged->report;
  Replacement& replacement = *staged->replacement;
  report->failedStep = ConvertStep::kWrite;
  if (!synced) {
    if (std::error_code error = replacement.Sync()) return error;
  }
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
    StagedFile staged;
    staged.path = path;
    std::error_code error = Stage(options, &staged, LockedFile::OpenOptions());
    if (!error) {
      error = Complete(options, &staged, /*synced=*/false, /*syncFolder=*/true);
    }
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
            OpenChecked(fileno(input), options, &reader, report)) {
      return error;
    }
    if (options.skipBinary && LooksBinary(fileno(input))) {
      return Error::kLooksBinary;
    }
    // The writer works on its own stream over `output`'s descriptor, so
    // that closing it leaves `output` to the caller.
    if (std::fflush(output) != 0) return LastError();
    int write_fd = dup(fileno(output));
    FILE* stream = write_fd < 0 ? nullptr : fdopen(write_fd, "w");
    if (stream == nullptr) {
      std::error_code error = LastError();
      if (write_fd >= 0) close(write_fd);
      return error;
    }
    return WriteConverted(reader.get(), fileno(input), /*inputEnd=*/-1, stream,
                          options,
                          /*startWriteback=*/false, report);
  } catch (const std::bad_alloc&) {
    return std::make_error_code(std::errc::not_enough_memory);
  }
}

// What a batch holds between its calls. Groups of files are written on the
// caller's thread and handed to a second thread, which waits for the disk
// and renames them while the caller writes the next group; results come
// back to the caller's thread, which alone calls `done`.
struct ConversionBatch::State {
  // A file renamed into place whose folder is still to be synced.
  struct Renamed {
    std::string path;
    ConvertReport report;
    int folder;  // a descriptor in `folders`, or -1 for none to sync
  };
  struct Result {
    std::string path;
    std::error_code error;
    ConvertReport report;
  };

  // The caller's thread only.
  ConvertOptions options;
  Done done;
  size_t groupSize = kBatchGroupSize;
  size_t maxFolders = kMaxUnsyncedFolders;
  std::vector<std::unique_ptr<StagedFile>> group;
  LeftoverListing leftovers;
  size_t listedFiles = 0;

  // The second thread's while it is busy, else the caller's.
  std::vector<Renamed> renamed;
  // The folders to sync, by device and inode, each opened once.
  std::map<std::pair<dev_t, ino_t>, int> folders;

  // Shared, under `mutex`.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::unique_ptr<StagedFile>> handed;
  bool busy = false;
  bool stopping = false;
  std::vector<Result> results;
  std::thread worker;

  void Report(const std::string& path, std::error_code error,
              const ConvertReport& report);
  void CompleteGroup(std::vector<std::unique_ptr<StagedFile>>* staged);
  void SyncFolders();
  void Work();
  void HandOver();
  void WaitIdle();
  void WaitAndStop();
  void Deliver();
};

ConversionBatch::ConversionBatch(const ConvertOptions& options, Done done)
    : state_(new State) {
  state_->options = options;
  state_->done = std::move(done);
  // A file held in a group takes up to three descriptors (its folder, the
  // file, its new content), two groups are held at once, and a folder
  // waiting for its sync one more; some are left for everything else.
  rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 &&
      limit.rlim_cur < kBatchDescriptors + kSpareDescriptors) {
    const size_t available = limit.rlim_cur > kSpareDescriptors
                                 ? limit.rlim_cur - kSpareDescriptors
                                 : 1;
    state_->maxFolders =
        std::max<size_t>(1, std::min(kMaxUnsyncedFolders, available / 8));
    state_->groupSize = std::max<size_t>(
        1, (available - std::min(available, state_->maxFolders)) /
               (2 * kDescriptorsPerFile));
  }
}

ConversionBatch::~ConversionBatch() { Finish(); }

void ConversionBatch::Add(const std::string& path, size_t walkedFrom) {
  State& state = *state_;
  // A folder listed long ago may hold new leftovers by now.
  if (++state.listedFiles > kMaxUnsyncedFiles) {
    state.leftovers = LeftoverListing();
    state.listedFiles = 0;
  }
  LockedFile::OpenOptions open;
  open.listing = &state.leftovers;
  open.followUpTo = walkedFrom;
  // The batch holds the locks of the files it has written and not yet
  // renamed. Waiting for another lock while holding them could wait
  // forever, for another run that waits for one of them, or for this batch
  // itself (one file named twice): so a file locked by someone else is
  // taken only once the batch has let go of all it holds.
  open.wait = false;
  std::unique_ptr<StagedFile> staged;
  std::error_code error;
  for (;;) {
    staged.reset(new StagedFile);
    staged->path = path;
    try {
      error = Stage(state.options, staged.get(), open);
    } catch (const std::bad_alloc&) {
      error = std::make_error_code(std::errc::not_enough_memory);
    }
    if (error != std::errc::resource_unavailable_try_again || open.wait) break;
    staged.reset();
    if (!state.group.empty()) state.HandOver();
    state.WaitIdle();
    open.wait = true;
  }
  if (error) {
    state.done(path, error, staged->report);
  } else {
    state.group.push_back(std::move(staged));
    if (state.group.size() >= state.groupSize) state.HandOver();
  }
  state.Deliver();
}

void ConversionBatch::Finish() {
  State& state = *state_;
  if (!state.group.empty()) state.HandOver();
  state.WaitAndStop();
  state.SyncFolders();
  state.Deliver();
}

void ConversionBatch::State::Report(const std::string& path,
                                    std::error_code error,
                                    const ConvertReport& report) {
  std::lock_guard<std::mutex> lock(mutex);
  results.push_back({path, error, report});
}

void ConversionBatch::State::Deliver() {
  std::vector<Result> delivered;
  {
    std::lock_guard<std::mutex> lock(mutex);
    delivered.swap(results);
  }
  for (const Result& result : delivered) {
    done(result.path, result.error, result.report);
  }
}

void ConversionBatch::State::HandOver() {
  std::unique_lock<std::mutex> lock(mutex);
  changed.wait(lock, [this] { return !busy; });
  if (!worker.joinable()) {
    stopping = false;
    try {
      // The thread starts with every signal held, so that the handlers
      // run on the caller's thread.
      SignalsHeld held;
      worker = std::thread(&State::Work, this);
    } catch (const std::system_error&) {
      // No thread to be had: the group is completed here, the same way.
      lock.unlock();
      CompleteGroup(&group);
      return;
    }
  }
  handed = std::move(group);
  group.clear();
  busy = true;
  changed.notify_all();
}

void ConversionBatch::State::WaitIdle() {
  std::unique_lock<std::mutex> lock(mutex);
  changed.wait(lock, [this] { return !busy; });
}

void ConversionBatch::State::WaitAndStop() {
  WaitIdle();
  {
    std::lock_guard<std::mutex> lock(mutex);
    stopping = true;
    changed.notify_all();
  }
  if (worker.joinable()) worker.join();
}

void ConversionBatch::State::Work() {
  std::unique_lock<std::mutex> lock(mutex);
  for (;;) {
    changed.wait(lock, [this] { return busy || stopping; });
    if (!busy) return;
    std::vector<std::unique_ptr<StagedFile>> mine = std::move(handed);
    handed.clear();
    lock.unlock();
    CompleteGroup(&mine);
    lock.lock();
    busy = false;
    changed.notify_all();
  }
}

void ConversionBatch::State::CompleteGroup(
    std::vector<std::unique_ptr<StagedFile>>* staged_files) {
  // Every file of the group is on its way to the disk. One sync of each
  // file system waits for them all at once, at the cost of one flush of
  // the disk's cache instead of one a file. Only if that reports an error
  // does each file sync on its own, to learn which failed.
  std::set<dev_t> devices;
  bool synced = true;
  for (std::unique_ptr<StagedFile>& staged : *staged_files) {
    if (devices.insert(staged->file.status().st_dev).second &&
        syncfs(staged->file.fd()) != 0) {
      synced = false;
    }
  }
  for (std::unique_ptr<StagedFile>& staged : *staged_files) {
    std::error_code error =
        Complete(options, staged.get(), synced, /*syncFolder=*/false);
    if (error) {
      Report(staged->path, error, staged->report);
      continue;
    }
    // The file counts as converted once its folder is synced too.
    int folder = -1;
    struct stat status;
    const LockedFile& file = staged->file;
    if (!file.folderReadable()) {
      Report(staged->path, SyncFolderOf(file, file.fd()), staged->report);
      continue;
    }
    if (fstat(file.folder(), &status) == 0) {
      auto key = std::make_pair(status.st_dev, status.st_ino);
      auto found = folders.find(key);
      if (found == folders.end()) {
        int copy = fcntl(file.folder(), F_DUPFD_CLOEXEC, 0);
        if (copy < 0) {
          // No descriptor to keep: sync it now instead.
          Report(staged->path, SyncFolder(file.folder()), staged->report);
          continue;
        }
        found = folders.emplace(key, copy).first;
      }
      folder = found->second;
    }
    renamed.push_back({staged->path, staged->report, folder});
  }
  staged_files->clear();
  if (renamed.size() >= kMaxUnsyncedFiles || folders.size() >= maxFolders) {
    SyncFolders();
  }
}

void ConversionBatch::State::SyncFolders() {
  std::map<int, std::error_code> synced;
  for (const auto& folder : folders) {
    synced[folder.second] = SyncFolder(folder.second);
  }
  for (Renamed& file : renamed) {
    std::error_code error;
    if (file.folder >= 0) error = synced[file.folder];
    if (error) file.report.failedStep = ConvertStep::kWrite;
    Report(file.path, error, file.report);
  }
  for (const auto& folder : folders) close(folder.second);
  folders.clear();
  renamed.clear();
}

}  // namespace vorlex
