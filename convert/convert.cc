#include "vorlex/convert/convert.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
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
// A file being written or completed holds its folder, itself and its new
// content; a file renamed into place and not yet let go, the first two.
constexpr size_t kDescriptorsPerFile = 3;
constexpr size_t kDescriptorsPerRenamedFile = 2;
// A batch holds three groups: one being written, one being completed, one
// being let go.
constexpr size_t kDescriptorsPerGroupedFile =
    2 * kDescriptorsPerFile + kDescriptorsPerRenamedFile;
// Each file of the groups being written and completed has a temporary
// name, and the file being completed up to two more while it makes its
// backup; a file being let go has none.
static_assert(2 * kBatchGroupSize + 2 <= kMaxPendingNames,
              "a signal must find every temporary name of a batch");
constexpr size_t kBatchDescriptors =
    kDescriptorsPerGroupedFile * kBatchGroupSize + kMaxUnsyncedFolders;
constexpr size_t kSpareDescriptors = 32;
// Letting go of a file whose name another took frees its old content,
// which may wait for the disk: several threads overlap those waits; many
// more only contend for the file system's locks.
constexpr unsigned kReleaseThreads = 8;
// Files written at once can fill the disk's cache faster than the disk
// empties it; the group's sync then waits for all of it. Once this much
// is written, the second thread, idle while a round is written, syncs
// their file system, so that the disk works beside the writers.
constexpr uint64_t kFlushEvery = 32 << 20;
// Beyond half the workers, a round of files gets a writer for each this
// much of their content: it keeps a core busy with the keystream for a few
// milliseconds, far longer than making a file's new name. Small files
// need the folder's lock in the system more than the cores: more writers
// for them would only spin on it, taking the cores that rename and free
// old content.
constexpr uint64_t kBytesPerWriter = 1 << 20;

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
// written as CR LF. With `startWriteback`, `output` is a file to be
// synced. On success, return an empty code; on error, the reason and the
// step in `report`.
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
    if (std::error_code error =
            WriteAll(copy.output, line.data(), line.size())) {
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
    if (IsGeneric(error, std::errc::io_error)) {
      report->failedStep = ConvertStep::kRead;
    }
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

// Hands out the numbers 0 to `count` - 1, each once, to threads that take
// turns at them, as far as they have been opened.
class Turns {
 public:
  Turns(size_t count, size_t opened) : count_(count), opened_(opened) {}

  // Make the numbers below `upTo` available to take.
  void Open(size_t upTo) {
    size_t before;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      before = opened_;
      opened_ = upTo;
    }
    // One number more wants one thread more; once all are open, every
    // waiting thread finds either a number or the end.
    if (upTo == before + 1 && upTo < count_) {
      opened_more_.notify_one();
    } else {
      opened_more_.notify_all();
    }
  }

  // Hand out no more numbers, taken or not.
  void Close() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      next_ = count_;
    }
    opened_more_.notify_all();
  }

  // Wait for a number nobody has taken yet. On success, store it in `*i`
  // and return true; return false once all are taken.
  bool Take(size_t* i) {
    std::unique_lock<std::mutex> lock(mutex_);
    opened_more_.wait(lock,
                      [this] { return next_ < opened_ || next_ >= count_; });
    if (next_ >= count_) return false;
    *i = next_++;
    return true;
  }

 private:
  const size_t count_;
  std::mutex mutex_;
  std::condition_variable opened_more_;
  size_t opened_;    // under `mutex_`
  size_t next_ = 0;  // under `mutex_`
};

// Up to `most` threads that help one caller at a time take turns, each
// started when first wanted and kept until this goes. A batch starts its
// threads once, not every round: starting and ending a thread maps and
// unmaps its stack, which stalls every thread of the process that touches
// new memory meanwhile.
class Helpers {
 public:
  explicit Helpers(unsigned most) : most_(most) { threads_.reserve(most); }
  Helpers(const Helpers&) = delete;
  Helpers& operator=(const Helpers&) = delete;
  ~Helpers() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    for (std::thread& thread : threads_) thread.join();
  }

  // Call `work(i)` for each number `turns` hands out, on the caller's
  // thread and up to `threads` - 1 helpers; the caller first calls
  // `lead(grow)`, where `grow(n)` has n threads in all take turns while it
  // leads. Return once every call has returned. Neither may throw.
  template <typename Work, typename Lead>
  void Run(Turns* turns, unsigned threads, const Work& work, const Lead& lead) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++job_;
      turns_ = turns;
      work_ = &work;
      call_ = [](const void* work, size_t i) {
        (*static_cast<const Work*>(work))(i);
      };
      allowed_ = 0;
    }
    auto grow = [&](size_t wanted) {
      std::lock_guard<std::mutex> lock(mutex_);
      const size_t all = std::min<size_t>({wanted, threads, most_ + 1u});
      // The caller is one of them.
      const size_t helpers = all > 0 ? all - 1 : 0;
      if (helpers <= allowed_) return;
      while (threads_.size() < helpers) {
        try {
          // The threads start with every signal held, so that the
          // handlers run on the caller's.
          SignalsHeld held;
          threads_.emplace_back(&Helpers::Help, this, threads_.size());
        } catch (const std::exception&) {
          // Fewer threads to be had (a limit on processes, or no memory
          // for one): those there are do the work.
          break;
        }
      }
      allowed_ = std::min(helpers, threads_.size());
      changed_.notify_all();
    };
    // However this returns, no helper is left with `turns` or `work`.
    struct Ending {
      Helpers* helpers;
      Turns* turns;
      ~Ending() {
        turns->Close();
        std::unique_lock<std::mutex> lock(helpers->mutex_);
        // No helper joins late; those that joined finish their turns.
        helpers->allowed_ = 0;
        helpers->changed_.wait(lock, [this] { return helpers->running_ == 0; });
      }
    } ending{this, turns};
    lead(grow);
    for (size_t i; turns->Take(&i);) work(i);
  }

 private:
  void Help(size_t index) {
    uint64_t helped = 0;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] {
        return stopping_ || (job_ != helped && index < allowed_);
      });
      if (stopping_) return;
      helped = job_;
      ++running_;
      Turns* turns = turns_;
      const void* work = work_;
      void (*call)(const void*, size_t) = call_;
      lock.unlock();
      for (size_t i; turns->Take(&i);) call(work, i);
      lock.lock();
      if (--running_ == 0) changed_.notify_all();
    }
  }

  const unsigned most_;
  std::vector<std::thread> threads_;  // the caller's
  std::mutex mutex_;
  std::condition_variable changed_;
  // Under `mutex_`: the caller's job, counted, and what it works at.
  uint64_t job_ = 0;
  Turns* turns_ = nullptr;
  const void* work_ = nullptr;
  void (*call_)(const void*, size_t) = nullptr;
  size_t allowed_ = 0;  // how many helpers may join the job
  size_t running_ = 0;  // how many have joined and not finished
  bool stopping_ = false;
};

// A thread that works through lists handed to it one at a time, while
// the thread that hands them over fills the next. The lists trade places
// at each hand-over, and their room with them: handing over allocates
// nothing. Where no thread can be had, the caller works through the list.
template <typename Item>
class HandedLists {
 public:
  // `work` empties the list it is given; `idle`, where given, is called
  // on the thread about every kIdlePeriod from a Start() until the next
  // list comes. Neither may throw.
  HandedLists(std::function<void(std::vector<Item>*)> work, size_t room,
              std::function<void()> idle = nullptr)
      : work_(std::move(work)), idle_(std::move(idle)) {
    handed_.reserve(room);
    working_.reserve(room);
  }
  HandedLists(const HandedLists&) = delete;
  HandedLists& operator=(const HandedLists&) = delete;
  ~HandedLists() { Stop(); }

  // Wait until the list handed over before is done with, then hand over
  // `*items`, which comes back empty, with the room of a list before.
  void Give(std::vector<Item>* items) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return !busy_; });
    if (!StartThread()) {
      // No thread to be had (a limit on processes, or no memory for one):
      // the list is worked through here, the same way.
      lock.unlock();
      work_(items);
      return;
    }
    handed_.swap(*items);
    busy_ = true;
    idling_ = false;
    changed_.notify_all();
  }

  // Start the thread unless it runs, and have it call `idle` until the
  // next list comes.
  void Start() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!StartThread()) return;
    idling_ = idle_ != nullptr;
    changed_.notify_all();
  }

  // Return once the list handed over last is done with.
  void WaitIdle() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return !busy_; });
  }

  // WaitIdle(), then end the thread; a later Give() starts another.
  void Stop() {
    WaitIdle();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
      changed_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
  }

 private:
  static constexpr std::chrono::milliseconds kIdlePeriod{10};

  // Under `mutex_`: start the thread unless it runs. Return whether it
  // runs.
  bool StartThread() {
    if (thread_.joinable()) return true;
    stopping_ = false;
    try {
      // The thread starts with every signal held, so that the handlers run
      // on the caller's.
      SignalsHeld held;
      thread_ = std::thread(&HandedLists::Run, this);
    } catch (const std::exception&) {
      return false;
    }
    return true;
  }

  void Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      if (!idling_) {
        changed_.wait(lock, [this] { return busy_ || stopping_ || idling_; });
      } else if (!changed_.wait_for(lock, kIdlePeriod, [this] {
                   return busy_ || stopping_ || !idling_;
                 })) {
        lock.unlock();
        idle_();
        lock.lock();
        continue;
      }
      if (!busy_ && !stopping_) continue;  // told to idle, or to stop idling
      if (!busy_) return;
      working_.swap(handed_);
      lock.unlock();
      work_(&working_);
      lock.lock();
      busy_ = false;
      changed_.notify_all();
    }
  }

  const std::function<void(std::vector<Item>*)> work_;
  const std::function<void()> idle_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Item> handed_;   // under `mutex_`
  std::vector<Item> working_;  // the thread's
  bool busy_ = false;          // under `mutex_`
  bool stopping_ = false;      // under `mutex_`
  bool idling_ = false;        // under `mutex_`
  std::thread thread_;
};

}  // namespace

// A file whose new content is written, waiting to be synced and renamed.
struct StagedFile {
  std::string path;
  LockedFile file;
  std::unique_ptr<Replacement> replacement;
  ConvertReport report;
};

namespace {

// The first step of staging a file: open and lock it.
std::error_code OpenToStage(StagedFile* staged,
                            const LockedFile::OpenOptions& open) {
  staged->report.failedStep = ConvertStep::kOpenForRead;
  return staged->file.Open(staged->path, open);
}

// The rest of it, up to the wait for the disk, on the file opened and
// locked: write its new content beside it and start writing that to the
// disk; with `crLfLineEnds`, reading and writing line ends as CR LF.
std::error_code WriteToStage(const ConvertOptions& options, bool crLfLineEnds,
                             StagedFile* staged) {
  ConvertReport* report = &staged->report;
  LockedFile& file = staged->file;
  if (options.keepBackup &&
      NameLength(file.name() + kBackupSuffix) > kMaxNameLength) {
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

// Everything up to the wait for the disk.
std::error_code Stage(const ConvertOptions& options, bool crLfLineEnds,
                      StagedFile* staged, const LockedFile::OpenOptions& open) {
  if (std::error_code error = OpenToStage(staged, open)) return error;
  return WriteToStage(options, crLfLineEnds, staged);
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

// What a batch holds between its calls. Files are added to a round; a
// full round is written by up to `workers` threads at once (the caller's
// among them), and handed, as a group in the order the files came, to a
// second thread, which waits for the disk and renames them while the next
// round is written, and hands the files renamed to a third, which lets
// them go (freeing their old content) while the next group is completed.
// Results come back to the caller's thread, which alone calls `done`, in
// the order the files came; a file that another run held locked is done
// last, once the batch holds no lock of its own.
//
// The second and third threads allocate nothing they cannot do without:
// their lists have their room from the start, and a file that cannot be
// completed for want of memory fails with not_enough_memory and is put
// back as it was.
struct ConversionBatch::State {
  // A file added and not yet written.
  struct Added {
    std::string path;
    size_t walkedFrom;
  };
  // A file of a round: written (`staged`), or failed with `error`.
  struct Entry {
    std::string path;
    std::unique_ptr<StagedFile> staged;
    std::error_code error;
    ConvertReport report;
  };
  // A folder that renames were made in, opened once, and its sync.
  struct Folder {
    UniqueFd fd;
    std::error_code synced;
  };
  // A file done with, whose report waits for its folder's sync, or for the
  // files before it.
  struct Finished {
    std::string path;
    std::error_code error;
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
  unsigned workers = 1;
  std::unique_ptr<Helpers> writers;
  size_t groupSize = kBatchGroupSize;
  size_t maxFolders = kMaxUnsyncedFolders;
  std::vector<Added> round;
  // The round being written, then the group handed over; its room, as
  // that of the lists handed between the threads, is made once, at the
  // start.
  std::vector<Entry> group;
  std::vector<Added> deferred;
  LeftoverListing leftovers;
  size_t listedFiles = 0;

  // The second thread's while it is busy, else the caller's.
  std::vector<Finished> finished;
  // The folders to sync, by device and inode, each opened once.
  std::map<std::pair<uint64_t, uint64_t>, Folder> folders;
  // The files of a group renamed into place, to be let go.
  std::vector<std::unique_ptr<StagedFile>> renamed;

  // Shared, under `mutex`.
  std::mutex mutex;
  std::vector<Result> results;
  // The folder of the first file since the batch began or last finished,
  // on the file system to sync while a round is written.
  UniqueFd flushFolder;
  // The second thread's: the bytes written by the process when it last
  // synced.
  uint64_t flushedAt = 0;

  // The third thread, then the second: each hands its lists to the one
  // before, so the second goes first.
  Helpers releasers{kReleaseThreads - 1};
  HandedLists<std::unique_ptr<StagedFile>> releasing{
      [this](std::vector<std::unique_ptr<StagedFile>>* files) {
        Turns turns(files->size(), files->size());
        releasers.Run(
            &turns, kReleaseThreads, [files](size_t i) { (*files)[i].reset(); },
            [files](const auto& grow) { grow(files->size()); });
        files->clear();
      },
      kBatchGroupSize};
  HandedLists<Entry> completing{
      [this](std::vector<Entry>* entries) { CompleteGroup(entries); },
      kBatchGroupSize,
      kSyncsFileSystems ? std::function<void()>([this] { FlushWhileWriting(); })
                        : nullptr};

  void WriteRound();
  void Lock(size_t i);
  void Report(std::string* path, std::error_code error,
              const ConvertReport& report);
  void Complete(Entry* entry, bool synced);
  void CompleteGroup(std::vector<Entry>* entries);
  void SyncFolders();
  void FlushWhileWriting();
  void WaitAndStop();
  void Deliver();
  void ConvertDeferred();
};

unsigned DefaultWorkers() {
  return std::max(1u, std::thread::hardware_concurrency());
}

ConversionBatch::ConversionBatch(const ConvertOptions& options, Done done)
    : ConversionBatch(options, std::move(done), 1) {}

ConversionBatch::ConversionBatch(const ConvertOptions& options, Done done,
                                 unsigned workers)
    : state_(new State) {
  state_->options = options;
  state_->done = std::move(done);
  state_->workers = std::max(1u, workers);
  state_->writers.reset(new Helpers(state_->workers - 1));
  state_->flushedAt = BodyBytesCopied();
  // Between two deliveries the second thread reports at most a group and
  // the files of one sync of their folders.
  state_->results.reserve(2 * (kBatchGroupSize + kMaxUnsyncedFiles));
  state_->finished.reserve(kBatchGroupSize + kMaxUnsyncedFiles);
  state_->group.reserve(kBatchGroupSize);
  state_->renamed.reserve(kBatchGroupSize);
  state_->round.reserve(kBatchGroupSize);
  // A file held in a group takes up to three descriptors (its folder, the
  // file, its new content), two groups are held at once and a third being
  // let go, a folder waiting for its sync one more, and each file being
  // written one more while its stream is open; some are left for
  // everything else.
  const size_t limit = OpenFileLimit();
  const size_t spare = kSpareDescriptors + state_->workers;
  if (limit < kBatchDescriptors + spare) {
    const size_t available = limit > spare ? limit - spare : 1;
    state_->maxFolders =
        std::max<size_t>(1, std::min(kMaxUnsyncedFolders, available / 8));
    state_->groupSize = std::max<size_t>(
        1, (available - std::min(available, state_->maxFolders)) /
               kDescriptorsPerGroupedFile);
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
  std::error_code error = OutOfMemoryAsError([&]() -> std::error_code {
    state.round.push_back({path, walkedFrom});
    return {};
  });
  if (error) {
    state.done(path, error, ConvertReport());
  } else if (state.round.size() >= state.groupSize) {
    state.WriteRound();
  }
  state.Deliver();
}

void ConversionBatch::Finish() {
  State& state = *state_;
  state.WriteRound();
  state.completing.Stop();
  // Nothing is written until the next file comes: no folder is kept.
  state.flushFolder.reset();
  // The folders' sync, and the reports, need not wait for the last group
  // to be let go; the files left for the end need the batch to hold none.
  state.SyncFolders();
  state.Deliver();
  state.releasing.Stop();
  state.ConvertDeferred();
}

void ConversionBatch::State::WriteRound() {
  if (round.empty()) return;
  // A folder listed long ago may hold new leftovers by now.
  listedFiles += round.size();
  if (listedFiles > kMaxUnsyncedFiles) {
    leftovers.Clear();
    listedFiles = round.size();
  }
  // Within the room made at the start: a round is at most a group.
  group.resize(round.size());
  // The files are locked on this thread, in their order, so that a file
  // named twice is converted under its first name whatever thread is
  // quicker; the other threads write each file once it is locked, and
  // this one joins them when all are. Half the workers (this thread
  // counted, at least one beside it) are there from the start; the rest
  // join as the round's content grows.
  Turns locked(round.size(), 0);
  auto write = [&](size_t i) {
    Entry& entry = group[i];
    if (!entry.error) {
      entry.error = OutOfMemoryAsError([&] {
        return WriteToStage(options, /*crLfLineEnds=*/false,
                            entry.staged.get());
      });
    }
    if (entry.staged) entry.report = entry.staged->report;
    // What was staged goes back as it was before the file is reported.
    if (entry.error) entry.staged.reset();
  };
  completing.Start();
  writers->Run(&locked, workers, write, [&](const auto& grow) {
    uint64_t bytes = 0;
    for (size_t i = 0; i < round.size(); ++i) {
      Lock(i);
      if (!group[i].error) bytes += group[i].staged->file.facts().size;
      const uint64_t wanted =
          std::max<uint64_t>({2, workers / 2, 1 + bytes / kBytesPerWriter});
      grow(std::min<uint64_t>(i + 1, wanted));
      locked.Open(i + 1);
    }
  });
  // The files another run holds wait for the end; the rest keep their
  // order.
  size_t kept = 0;
  for (size_t i = 0; i < group.size(); ++i) {
    Entry& entry = group[i];
    if (IsGeneric(entry.error, std::errc::resource_unavailable_try_again)) {
      entry.error = OutOfMemoryAsError([&]() -> std::error_code {
        deferred.push_back(std::move(round[i]));
        return {};
      });
      if (!entry.error) continue;
    }
    if (kept != i) group[kept] = std::move(entry);
    ++kept;
  }
  group.resize(kept);
  round.clear();
  completing.Give(&group);
}

// Open and lock the file `round[i]` into `group[i]`, or note its failure
// there.
void ConversionBatch::State::Lock(size_t i) {
  Entry& entry = group[i];
  LockedFile::OpenOptions open;
  open.listing = &leftovers;
  open.followUpTo = round[i].walkedFrom;
  // The batch holds the locks of the files it has written and not yet
  // renamed. Waiting for another lock while holding them could wait
  // forever, for another run that waits for one of them, or for this
  // batch itself (one file named twice): so a file locked by someone else
  // is taken only once the batch has let go of all it holds.
  open.wait = false;
  entry.error = OutOfMemoryAsError([&]() -> std::error_code {
    entry.path = round[i].path;
    entry.staged.reset(new StagedFile);
    entry.staged->path = entry.path;
    return OpenToStage(entry.staged.get(), open);
  });
  // The folder to sync while the round is written, unless one is kept: a
  // folder opened only to be searched through cannot be synced. Only this
  // thread sets it, so it reads it without the lock.
  if (kSyncsFileSystems && !entry.error && !flushFolder &&
      entry.staged->file.folderReadable()) {
    UniqueFd folder;
    if (!Duplicate(entry.staged->file.folder(), &folder)) {
      std::lock_guard<std::mutex> lock(mutex);
      flushFolder = std::move(folder);
    }
  }
}

void ConversionBatch::State::ConvertDeferred() {
  for (const Added& file : deferred) {
    std::unique_ptr<StagedFile> staged;
    ConvertReport report;
    std::error_code error = OutOfMemoryAsError([&] {
      staged.reset(new StagedFile);
      staged->path = file.path;
      LockedFile::OpenOptions open;
      open.followUpTo = file.walkedFrom;
      if (options.waiting) {
        open.waiting = [&] { options.waiting(file.path); };
      }
      std::error_code failed =
          Stage(options, /*crLfLineEnds=*/false, staged.get(), open);
      if (!failed) {
        failed = vorlex::Complete(options, staged.get(), /*synced=*/false,
                                  /*syncFolder=*/true);
      }
      report = staged->report;
      return failed;
    });
    // Put back, or let go, before the file is reported.
    staged.reset();
    done(file.path, error, report);
  }
  deferred.clear();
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

void ConversionBatch::State::FlushWhileWriting() {
  const uint64_t written = BodyBytesCopied();
  if (written - flushedAt < kFlushEvery) return;
  flushedAt = written;
  int folder;
  {
    std::lock_guard<std::mutex> lock(mutex);
    folder = flushFolder.get();
  }
  // Only to start the disk early: a failure shows in the group's own
  // sync, which each file's descriptor sees whatever this one saw.
  if (folder >= 0) (void)SyncFileSystem(folder);
}

void ConversionBatch::State::WaitAndStop() {
  completing.Stop();
  releasing.Stop();
}

void ConversionBatch::State::CompleteGroup(std::vector<Entry>* entries) {
  // Every file of the group is on its way to the disk. One sync of each
  // file system waits for them all at once, at the cost of one flush of
  // the disk's cache instead of one a file. Only if that reports an error
  // does each file sync on its own, to learn which failed.
  // What this sync covers, the idle flushes need not count again.
  flushedAt = BodyBytesCopied();
  bool synced = true;
  for (size_t i = 0; i < entries->size(); ++i) {
    const StagedFile* staged = (*entries)[i].staged.get();
    if (staged == nullptr) continue;
    // Most groups lie on one file system; a group that spans several
    // syncs each of them once.
    const uint64_t device = staged->file.facts().device;
    bool seen = false;
    for (size_t j = 0; j < i && !seen; ++j) {
      const StagedFile* earlier = (*entries)[j].staged.get();
      seen = earlier != nullptr && earlier->file.facts().device == device;
    }
    if (!seen && SyncFileSystem(staged->file.fd())) synced = false;
  }
  for (Entry& entry : *entries) Complete(&entry, synced);
  entries->clear();
  releasing.Give(&renamed);
  if (finished.size() >= kMaxUnsyncedFiles || folders.size() >= maxFolders) {
    SyncFolders();
  }
}

// Complete one file of a group, or take its failure, and note its folder
// for the sync; the file is reported in its turn, once that is done. A
// file that failed is put back here, before it is reported; one renamed
// into place joins `renamed`, to be let go.
void ConversionBatch::State::Complete(Entry* entry, bool synced) {
  if (!entry->staged) {
    finished.push_back(
        {std::move(entry->path), entry->error, entry->report, nullptr});
    return;
  }
  StagedFile& file = *entry->staged;
  // Out of memory, the file is put back as it was when it is let go,
  // below.
  std::error_code error = OutOfMemoryAsError([&] {
    return vorlex::Complete(options, &file, synced, /*syncFolder=*/false);
  });
  auto finish = [&](std::error_code result, Folder* folder) {
    finished.push_back({std::move(file.path), result, file.report, folder});
    if (error) {
      entry->staged.reset();
    } else {
      renamed.push_back(std::move(entry->staged));
    }
  };
  if (error) return finish(error, nullptr);
  // The file counts as converted once its folder is synced too.
  const LockedFile& locked = file.file;
  if (!locked.folderReadable()) {
    return finish(SyncFolderOf(locked, locked.fd()), nullptr);
  }
  const FileFacts& facts = locked.folderFacts();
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
    // No descriptor to keep, or no room to keep it: sync it now.
    if (!kept) return finish(SyncFolder(locked.folder()), nullptr);
  }
  finish({}, &found->second);
}

void ConversionBatch::State::SyncFolders() {
  for (auto& folder : folders) {
    folder.second.synced = SyncFolder(folder.second.fd.get());
  }
  for (Finished& file : finished) {
    std::error_code error = file.error;
    if (!error && file.folder != nullptr && file.folder->synced) {
      error = file.folder->synced;
      file.report.failedStep = ConvertStep::kWrite;
    }
    Report(&file.path, error, file.report);
  }
  folders.clear();
  finished.clear();
}

}  // namespace vorlex
