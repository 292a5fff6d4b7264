#include "vorlex/convert/convert.h"

#include <cerrno>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "base/out_of_memory.h"
#include "convert/block_copy.h"
#include "convert/text_mode.h"
#include "platform/file.h"
#include "platform/last_error.h"
#include "platform/locked_file.h"
#include "platform/pending_names.h"
#include "platform/replacement.h"
#include "text/coded_input.h"
#include "vorlex/linefile/coded_text_file.h"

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

bool IsAlreadyInForm(Form form, const ConvertOptions& options) {
  switch (options.direction) {
    case Direction::kEncode:
    case Direction::kRekey:
      return form == Form::kEncoded;
    case Direction::kDecode:
      // Exact text drops a plain header line too.
      return options.exactText ? form == Form::kPlainWithoutHeader
                               : form != Form::kEncoded;
    case Direction::kToggle:
      break;
  }
  return false;
}

// True if the file behind `fd` has a NUL byte in its first
// kBinaryProbeSize bytes.
bool LooksBinary(int fd) {
  char start[kBinaryProbeSize];
  std::error_code ignored;
  const int64_t got = ReadAt(fd, start, sizeof start, 0, &ignored);
  return got > 0 && std::memchr(start, '\0', static_cast<size_t>(got));
}

// Write the converted form of the text that `source` holds (its input
// fields set, from the text's start on) to `output`, which this closes:
// the header line (none when decoding exact text), then the body in blocks
// through the keystream, as copying it line by line would. `start` tells
// the form the text was found in. With `crLfLineEnds`, every line end is
// written as CR LF. With `startWriteback`, `output` is a file to be synced. On success, return an empty code; on error, the
// reason and the step in `report`.
std::error_code WriteConverted(const TextStart& start, BodyCopy copy,
                               FILE* output, const ConvertOptions& options,
                               bool crLfLineEnds, bool startWriteback,
                               ConvertReport* report) {
  report->failedStep = ConvertStep::kWrite;
  std::unique_ptr<FILE, int (*)(FILE*)> stream(output, std::fclose);
  // A plain file decoded as exact text loses its header line and keeps
  // the rest as it is.
  const bool decoding =
      options.direction == Direction::kDecode ||
      (options.direction == Direction::kToggle && start.form == Form::kEncoded);
  const bool header = !(decoding && options.exactText);
  copy.output = fileno(output);
  copy.exact = options.exactText;
  copy.crLfOutput = crLfLineEnds;
  // The header line is plain when decoding, else enciphered by the
  // keystream that goes on into the body.
  KeystreamSeed writing = options.seed;
  if (header) {
    std::string line = HeaderLine();
    if (!decoding) {
      TransformKeystream(&line[0], line.size(), &writing.state,
                         &writing.counter);
    }
    line += crLfLineEnds ? "\r\n" : "\n";
    if (std::error_code error = WriteAll(copy.output, line.data(), line.size())) {
      return error;
    }
  }
  KeystreamSeed reading = start.keystream;
  int32_t** enciphering_state = &copy.state;
  int32_t** enciphering_counter = &copy.counter;
  if (start.form == Form::kEncoded) {
    copy.state = &reading.state;
    copy.counter = &reading.counter;
    enciphering_state = &copy.reencipherState;
    enciphering_counter = &copy.reencipherCounter;
  }
  if (header && !decoding) {
    *enciphering_state = &writing.state;
    *enciphering_counter = &writing.counter;
  }
  if (options.countReadableBytes && start.form != Form::kEncoded) {
    copy.highBytes = &report->readableBytes;
  }
  copy.startWriteback = startWriteback;
  bool read_failed;
  if (std::error_code error = CopyBody(copy, &read_failed)) {
    if (read_failed) report->failedStep = ConvertStep::kRead;
    return error;
  }
  errno = 0;
  if (std::fclose(stream.release()) != 0) return LastError();
  return {};
}

// Find where the text of the file behind `fd` begins and in what form,
// and hold it against what `options` ask: for a change of seed, the text
// under the old seed. On success, store it in `*start` and return an empty
// code; otherwise the reason, with the step in `report`.
std::error_code FindChecked(int fd, const ConvertOptions& options,
                            TextStart* start, ConvertReport* report) {
  std::error_code error =
      FindTextStart(fd, options.seed, options.exactText, start);
  bool under_old_seed = false;
  if (!error && options.direction == Direction::kRekey &&
      start->form != Form::kEncoded) {
    error = FindTextStart(fd, options.oldSeed, options.exactText, start);
    under_old_seed = true;
  }
  if (error) {
    // The reading that recognises the form failed, not the opening.
    if (error == std::errc::io_error) report->failedStep = ConvertStep::kRead;
    return error;
  }
  report->before = start->form;
  if (under_old_seed) {
    if (start->form == Form::kEncoded) return {};
    return start->form == Form::kOtherSeed ? Error::kOtherSeed
                                           : Error::kNotEncoded;
  }
  if (start->form == Form::kOtherSeed) {
    if (!options.acceptOtherSeed) return Error::kOtherSeed;
    start->form = Form::kPlainWithoutHeader;
  }
  if (IsAlreadyInForm(start->form, options)) return Error::kAlreadyInForm;
  return {};
}

// The part of `head` from where the text starts.
std::string_view TextIn(const std::string& head, const TextStart& start) {
  return std::string_view(head).substr(
      static_cast<size_t>(std::min<int64_t>(start.offset, head.size())));
}

// Read the head of `input`, front to back, into `*head` and recognise the
// form from it as FindChecked() does, a binary head refused where
// `options` ask. On success, store where the text starts in `*start` and
// return an empty code; on error, the reason, with the step in `report`.
std::error_code RecogniseHead(SequentialReader* input,
                              const ConvertOptions& options, std::string* head,
                              TextStart* start, ConvertReport* report) {
  UniqueFd head_copy;
  if (std::error_code error = ReadHead(input, head, &head_copy)) {
    report->failedStep = ConvertStep::kRead;
    return error;
  }
  std::error_code error = FindChecked(head_copy.get(), options, start, report);
  if (!error && options.skipBinary && LooksBinary(head_copy.get())) {
    error = Error::kLooksBinary;
  }
  return error;
}

// Store in `*others` how many names the file `file` has besides its own
// and its backup's.
std::error_code CountOtherLinks(const LockedFile& file, uint64_t* others) {
  FileFacts now;
  if (std::error_code error = FactsOf(file.fd(), &now)) return error;
  *others = now.links > 1 ? now.links - 1 : 0;
  FileFacts backup;
  if (*others > 0 &&
      !FactsAt(file.folder(), file.name() + kBackupSuffix, &backup) &&
      backup.device == now.device && backup.inode == now.inode) {
    --*others;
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
// its new content beside it and start writing that to the disk; with
// `crLfLineEnds`, reading and writing line ends as CR LF.
std::error_code Stage(const ConvertOptions& options, bool crLfLineEnds,
                      StagedFile* staged,
                      const LockedFile::OpenOptions& open) {
  ConvertReport* report = &staged->report;
  report->failedStep = ConvertStep::kOpenForRead;
  LockedFile& file = staged->file;
  if (std::error_code error = file.Open(staged->path, open)) return error;
  if (options.keepBackup &&
      file.name().size() + sizeof kBackupSuffix - 1 > kMaxNameLength) {
    return std::make_error_code(std::errc::filename_too_long);
  }
  // A file whose line ends are CR LF is read front to back, as text mode
  // reads it; its head, in memory, tells its form.
  std::optional<SequentialReader> crlf_reader;
  std::string head;
  TextStart start;
  if (crLfLineEnds) {
    crlf_reader.emplace(file.fd(), /*crLfAsLf=*/true);
    if (std::error_code error =
            RecogniseHead(&*crlf_reader, options, &head, &start, report)) {
      return error;
    }
  } else {
    if (std::error_code error =
            FindChecked(file.fd(), options, &start, report)) {
      return error;
    }
    // After the form: a file already in the form asked for is done,
    // binary, linked or not.
    if (options.skipBinary && LooksBinary(file.fd())) {
      return Error::kLooksBinary;
    }
  }
  if (options.refuseOtherLinks) {
    if (std::error_code error = CountOtherLinks(file, &report->otherLinks)) {
      return error;
    }
    if (report->otherLinks > 0) return Error::kHasOtherLinks;
  }

  report->failedStep = ConvertStep::kOpenForWrite;
  staged->replacement.reset(new Replacement(file));
  Replacement& replacement = *staged->replacement;
  FILE* output;
  if (std::error_code error = replacement.Create(&output)) return error;
  BodyCopy source;
  source.input = file.fd();
  if (crlf_reader) {
    source.sequential = &*crlf_reader;
    source.head = TextIn(head, start);
  } else {
    source.inputOffset = start.offset;
    source.inputEnd = file.facts().size;
  }
  if (std::error_code error =
          WriteConverted(start, source, output, options, crLfLineEnds,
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
  return ConvertFileInTextMode(path, options, /*crLfLineEnds=*/false, report);
}

std::error_code ConvertFileInTextMode(const std::string& path,
                                      const ConvertOptions& options,
                                      bool crLfLineEnds,
                                      ConvertReport* report) {
  // Whatever runs out of memory unwinds through the objects that put the
  // file back; nothing escapes to the caller.
  try {
    StagedFile staged;
    staged.path = path;
    LockedFile::OpenOptions open;
    if (options.waiting) open.waiting = [&] { options.waiting(path); };
    std::error_code error = Stage(options, crLfLineEnds, &staged, open);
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
  report->failedStep = ConvertStep::kRead;
  return OutOfMemoryAsError([&]() -> std::error_code {
    // Only the head is held, in memory, to recognise the form; the rest is
    // read once, as it comes.
    SequentialReader reader(fileno(input), /*crLfAsLf=*/false);
    std::string head;
    TextStart start;
    std::error_code error =
        RecogniseHead(&reader, options, &head, &start, report);
    const bool as_it_came = error == Error::kAlreadyInForm && options.exactText;
    if (error && !as_it_came) return error;
    // The writer works on its own stream over `output`'s descriptor, so
    // that closing it leaves `output` to the caller.
    if (std::fflush(output) != 0) return LastError();
    UniqueFd own_output;
    FILE* stream;
    if (std::error_code failed = Duplicate(fileno(output), &own_output)) {
      return failed;
    }
    const int write_fd = own_output.get();
    if (std::error_code failed = StreamOf(&own_output, "w", &stream)) {
      return failed;
    }
    BodyCopy source;
    source.input = fileno(input);
    source.sequential = &reader;
    if (as_it_came) {
      // Exact text already in the form asked for goes out as it came in.
      source.head = head;
      source.exact = true;
      source.output = write_fd;
      bool read_failed;
      error = CopyBody(source, &read_failed);
      if (std::fclose(stream) != 0 && !error) error = LastError();
      if (error) {
        report->failedStep =
            read_failed ? ConvertStep::kRead : ConvertStep::kWrite;
        return error;
      }
      return Error::kAlreadyInForm;
    }
    source.head = TextIn(head, start);
    return WriteConverted(start, source, stream, options,
                          /*crLfLineEnds=*/false, /*startWriteback=*/false,
                          report);
  });
}

// What a batch holds between its calls. Groups of files are written on the
// caller's thread and handed to a second thread, which waits for the disk
// and renames them while the caller writes the next group; results come
// back to the caller's thread, which alone calls `done`.
//
// The second thread allocates nothing it cannot do without: its lists have
// their room from the start, and a file it cannot complete for want of
// memory fails with not_enough_memory and is put back as it was.
struct ConversionBatch::State {
  // A folder that renames were made in, opened once, and its sync.
  struct Folder {
    UniqueFd fd;
    std::error_code synced;
  };
  // A file renamed into place whose folder is still to be synced.
  struct Renamed {
    std::string path;
    ConvertReport report;
    Folder* folder;  // in `folders`, or null for none to sync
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
  std::map<std::pair<uint64_t, uint64_t>, Folder> folders;

  // Shared, under `mutex`.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::unique_ptr<StagedFile>> handed;
  bool busy = false;
  bool stopping = false;
  std::vector<Result> results;
  std::thread worker;

  void Report(std::string* path, std::error_code error,
              const ConvertReport& report);
  void Complete(std::unique_ptr<StagedFile>* staged, bool synced);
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
  // Between two deliveries the second thread reports at most a group and
  // the files of one sync of their folders.
  state_->results.reserve(2 * (kBatchGroupSize + kMaxUnsyncedFiles));
  state_->renamed.reserve(kBatchGroupSize + kMaxUnsyncedFiles);
  // A file held in a group takes up to three descriptors (its folder, the
  // file, its new content), two groups are held at once, and a folder
  // waiting for its sync one more; some are left for everything else.
  const size_t limit = OpenFileLimit();
  if (limit < kBatchDescriptors + kSpareDescriptors) {
    const size_t available =
        limit > kSpareDescriptors ? limit - kSpareDescriptors : 1;
    state_->maxFolders =
        std::max<size_t>(1, std::min(kMaxUnsyncedFolders, available / 8));
    state_->groupSize = std::max<size_t>(
        1, (available - std::min(available, state_->maxFolders)) /
               (2 * kDescriptorsPerFile));
  }
}

ConversionBatch::~ConversionBatch() {
  try {
    Finish();
  } catch (const std::bad_alloc&) {
    // The caller's `done` ran out of memory: the files still held are put
    // back as they were, and the second thread ends with its group.
    state_->WaitAndStop();
  }
}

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
  ConvertReport report;
  std::error_code error;
  for (;;) {
    staged.reset();
    error = OutOfMemoryAsError([&]() -> std::error_code {
      staged.reset(new StagedFile);
      staged->path = path;
      std::error_code staging =
          Stage(state.options, /*crLfLineEnds=*/false, staged.get(), open);
      report = staged->report;
      return staging;
    });
    if (error != std::errc::resource_unavailable_try_again || open.wait) break;
    staged.reset();
    if (!state.group.empty()) state.HandOver();
    state.WaitIdle();
    open.wait = true;
    if (state.options.waiting) {
      open.waiting = [&] { state.options.waiting(path); };
    }
  }
  if (!error) {
    error = OutOfMemoryAsError([&]() -> std::error_code {
      state.group.push_back(std::move(staged));
      return {};
    });
  }
  if (error) {
    // What was staged goes back as it was, before the file is reported.
    staged.reset();
    state.done(path, error, report);
  } else if (state.group.size() >= state.groupSize) {
    state.HandOver();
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

// Moves `*path` into the results, whose room was made beforehand.
void ConversionBatch::State::Report(std::string* path, std::error_code error,
                                    const ConvertReport& report) {
  std::lock_guard<std::mutex> lock(mutex);
  results.push_back({std::move(*path), error, report});
}

void ConversionBatch::State::Deliver() {
  std::vector<Result> delivered;
  {
    std::lock_guard<std::mutex> lock(mutex);
    delivered.reserve(results.capacity());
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
    } catch (const std::exception&) {
      // No thread to be had (a limit on processes, or no memory for one):
      // the group is completed here, the same way.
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
  bool synced = true;
  uint64_t synced_device = 0;
  for (size_t i = 0; i < staged_files->size(); ++i) {
    const uint64_t device = (*staged_files)[i]->file.facts().device;
    // Most groups lie on one file system; a group that spans several
    // syncs each of them once.
    bool seen = i > 0 && device == synced_device;
    for (size_t j = 0; j < i && !seen; ++j) {
      seen = (*staged_files)[j]->file.facts().device == device;
    }
    if (!seen && SyncFileSystem((*staged_files)[i]->file.fd())) {
      synced = false;
    }
    synced_device = device;
  }
  for (std::unique_ptr<StagedFile>& staged : *staged_files) {
    Complete(&staged, synced);
  }
  staged_files->clear();
  if (renamed.size() >= kMaxUnsyncedFiles || folders.size() >= maxFolders) {
    SyncFolders();
  }
}

// Complete one file of a group and note its folder for the sync; the file
// is reported, and let go, unless it waits for that sync.
void ConversionBatch::State::Complete(std::unique_ptr<StagedFile>* staged,
                                      bool synced) {
  StagedFile& file = **staged;
  // Out of memory, the file is put back as it was when it is let go,
  // below.
  std::error_code error = OutOfMemoryAsError([&] {
    return vorlex::Complete(options, &file, synced, /*syncFolder=*/false);
  });
  if (error) {
    Report(&file.path, error, file.report);
    staged->reset();
    return;
  }
  // The file counts as converted once its folder is synced too.
  const LockedFile& locked = file.file;
  if (!locked.folderReadable()) {
    Report(&file.path, SyncFolderOf(locked, locked.fd()), file.report);
    staged->reset();
    return;
  }
  Folder* folder = nullptr;
  FileFacts facts;
  if (!FactsOf(locked.folder(), &facts)) {
    auto key = std::make_pair(facts.device, facts.inode);
    auto found = folders.find(key);
    if (found == folders.end()) {
      UniqueFd copy;
      bool kept = false;
      try {
        if (!Duplicate(locked.folder(), &copy)) {
          found = folders.emplace(key, Folder{std::move(copy), {}}).first;
          kept = true;
        }
      } catch (const std::bad_alloc&) {
        // No room to keep it: it is synced at once, below.
      }
      if (!kept) {
        // No descriptor to keep, or no room to keep it: sync it now.
        Report(&file.path, SyncFolder(locked.folder()), file.report);
        staged->reset();
        return;
      }
    }
    folder = &found->second;
  }
  renamed.push_back({std::move(file.path), file.report, folder});
  staged->reset();
}

void ConversionBatch::State::SyncFolders() {
  for (auto& folder : folders) {
    folder.second.synced = SyncFolder(folder.second.fd.get());
  }
  for (Renamed& file : renamed) {
    std::error_code error;
    if (file.folder != nullptr) error = file.folder->synced;
    if (error) file.report.failedStep = ConvertStep::kWrite;
    Report(&file.path, error, file.report);
  }
  folders.clear();
  renamed.clear();
}

}  // namespace vorlex
