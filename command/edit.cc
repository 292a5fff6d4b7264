#include "command/edit.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <memory>
#include <new>
#include <string_view>
#include <vector>

#include "platform/last_error.h"
#include "platform/locked_file.h"
#include "text/locked_text.h"
#include "vorlex/text/error.h"
#include "vorlex/text/text_file.h"

namespace vorlex {

namespace {

// The signals that end a process by default and come from outside it, as
// kill(1) or a terminal sends them, besides the real-time ones. Not among
// them are the faults of the process's own code (SIGSEGV, SIGBUS, SIGILL,
// SIGFPE, SIGTRAP, SIGSYS), which it would only meet again if it went on,
// nor SIGXFSZ, which the commands ignore: a write past the file-size limit
// fails instead.
constexpr int kEndingSignals[] = {
    SIGHUP,  SIGINT,    SIGQUIT, SIGABRT,   SIGUSR1, SIGUSR2, SIGPIPE, SIGALRM,
    SIGTERM, SIGSTKFLT, SIGXCPU, SIGVTALRM, SIGPROF, SIGPOLL, SIGPWR};
// The shell's own status for a command it could not run.
constexpr int kCannotRun = 127;
constexpr mode_t kPrivateFileMode = 0600;
// A private folder is named kFolderPrefix, the process's id, a dash and
// kRandomPart as mkdtemp() fills it in.
constexpr char kFolderPrefix[] = "vorlex-edit-";
constexpr char kRandomPart[] = "XXXXXX";
constexpr mode_t kPrivateFolderMode = 0700;
// Beside the copy, one line: the absolute path of the file edited. Written
// before the editor runs, while the folder's file system surely has room,
// and renamed to kKeptMarker, which needs none, when the edit is kept.
constexpr char kEditingMarker[] = ".vorlex-editing";
constexpr char kKeptMarker[] = ".vorlex-kept";
// An editor that returns sooner than this cannot have been used: it was
// started in the background, most likely.
constexpr auto kAtOnce = std::chrono::seconds(1);
// How often a free name may be found taken when this edit makes its file,
// and then free again, before the edit gives up: each time, another edit
// made the file and gave it up meanwhile.
constexpr int kMakeAttempts = 10;

volatile sig_atomic_t received_signal = 0;

void Remember(int signal_number) { received_signal = signal_number; }

bool EndsTheEdit(int signal_number) {
  return std::find(std::begin(kEndingSignals), std::end(kEndingSignals),
                   signal_number) != std::end(kEndingSignals) ||
         (signal_number >= SIGRTMIN && signal_number <= SIGRTMAX);
}

// While an edit runs, the ending signals are only noted, so that the
// ordinary code stops the edit, keeps or removes what it made, and says
// so, before the caller ends the process by the signal.
class SignalsNoted {
 public:
  SignalsNoted() {
    struct sigaction note = {};
    note.sa_handler = Remember;
    sigemptyset(&note.sa_mask);
    for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
      // A signal the shell told this process to ignore (nohup) stays
      // ignored, in the editor too.
      noted_[signal_number] =
          EndsTheEdit(signal_number) &&
          sigaction(signal_number, nullptr, &saved_[signal_number]) == 0 &&
          saved_[signal_number].sa_handler != SIG_IGN &&
          sigaction(signal_number, &note, nullptr) == 0;
    }
  }
  ~SignalsNoted() {
    for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
      if (noted_[signal_number]) {
        sigaction(signal_number, &saved_[signal_number], nullptr);
      }
    }
  }
  // Give the noted signals their default action back: in the editor's
  // process, before it runs the editor, so that they end it. Only calls
  // that are safe after a fork().
  void ToDefaults() const {
    for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
      if (noted_[signal_number]) signal(signal_number, SIG_DFL);
    }
  }

 private:
  struct sigaction saved_[NSIG];
  bool noted_[NSIG] = {};
};

std::error_code WriteNewFile(const std::string& path, const std::string& text) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                kPrivateFileMode);
  if (fd < 0) return LastError();
  size_t done = 0;
  while (done < text.size()) {
    ssize_t wrote = write(fd, text.data() + done, text.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote < 0) {
      std::error_code error = LastError();
      close(fd);
      return error;
    }
    done += static_cast<size_t>(wrote);
  }
  if (close(fd) != 0) return LastError();
  return {};
}

// A descriptor, closed when the object goes, however that comes about.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int fd() const { return fd_; }

 private:
  const int fd_;
};

// Read the regular file `path` a block at a time, passing each to `take`
// as a std::string_view, until `take` returns false. A link, a folder or a
// FIFO that the editor put in its place is refused, not followed or waited
// on. On success, return an empty code; on error, the reason.
template <typename Take>
std::error_code ReadBlocks(const std::string& path, Take take) {
  const Descriptor file(open(
      path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (file.fd() < 0) {
    return errno == ELOOP ? make_error_code(Error::kNotRegularFile)
                          : LastError();
  }
  struct stat status;
  if (fstat(file.fd(), &status) != 0 || !S_ISREG(status.st_mode)) {
    return Error::kNotRegularFile;
  }
  char block[64 * 1024];
  ssize_t got;
  while ((got = read(file.fd(), block, sizeof block)) != 0) {
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return LastError();
    if (!take(std::string_view(block, static_cast<size_t>(got)))) break;
  }
  return {};
}

// Read the regular file `path` whole, as ReadBlocks() reads it.
std::error_code ReadWholeFile(const std::string& path, std::string* text) {
  text->clear();
  return ReadBlocks(path, [text](std::string_view block) {
    text->append(block);
    return true;
  });
}

// Set `*same` to whether the regular file `path` holds exactly `text`,
// read as ReadBlocks() reads it, with nothing allocated: so that a copy too
// large to read back into memory is still found changed.
std::error_code HoldsText(const std::string& path, const std::string& text,
                          bool* same) {
  size_t at = 0;
  *same = true;
  std::error_code error = ReadBlocks(path, [&](std::string_view block) {
    *same = block.size() <= text.size() - at &&
            text.compare(at, block.size(), block) == 0;
    at += block.size();
    return *same;
  });
  *same = *same && at == text.size();
  return error;
}

// Where the private folders go.
std::string TemporaryFolder() {
  const char* base = std::getenv("TMPDIR");
  return base != nullptr && *base != '\0' ? base : "/tmp";
}

// The folder of one edit, which only its owner can enter, with the copy
// and the marker in it; removed with everything in it when the object
// goes, unless kept.
class PrivateFolder {
 public:
  // Make the folder in TemporaryFolder(), the marker naming `file`, and the
  // copy of `text` named `name`. On success, return an empty code; on
  // error, the reason.
  [[nodiscard]] std::error_code Create(const std::string& file,
                                       const std::string& name,
                                       const std::string& text) {
    std::string pattern = TemporaryFolder() + "/" + kFolderPrefix +
                          std::to_string(getpid()) + "-" + kRandomPart;
    // mkdtemp() makes it with mode 0700.
    if (mkdtemp(&pattern[0]) == nullptr) return LastError();
    path_ = pattern;
    marker_ = path_ + "/" + kEditingMarker;
    kept_marker_ = path_ + "/" + kKeptMarker;
    copy_ = path_ + "/" + name;
    if (std::error_code error = WriteNewFile(marker_, file + "\n")) {
      return error;
    }
    return WriteNewFile(copy_, text);
  }
  // Leave the folder in place, marked for later edits to find. A marker
  // that cannot be renamed (the copy itself has the kept marker's name)
  // leaves the folder in place all the same, unmarked.
  void Keep() {
    kept_ = true;
    renameat2(AT_FDCWD, marker_.c_str(), AT_FDCWD, kept_marker_.c_str(),
              RENAME_NOREPLACE);
  }
  // Remove the folder after all: the edit is saved.
  void Release() { kept_ = false; }
  ~PrivateFolder() {
    if (path_.empty() || kept_) return;
    std::error_code ignored;
    try {
      std::filesystem::remove_all(path_, ignored);
    } catch (const std::bad_alloc&) {
      // Out of memory even for that: the folder is left behind.
    }
  }
  const std::string& copy() const { return copy_; }

 private:
  std::string path_;
  std::string marker_;
  std::string kept_marker_;
  std::string copy_;
  bool kept_ = false;
};

// The absolute path of `file`, as its folder is reached now, whatever
// links led to it. On success, store it and return an empty code; on
// error, the reason.
std::error_code AbsolutePath(const LockedFile& file, std::string* path) {
  const std::string self = "/proc/self/fd/" + std::to_string(file.folder());
  char folder[PATH_MAX];
  ssize_t length = readlink(self.c_str(), folder, sizeof folder);
  if (length < 0) return LastError();
  if (static_cast<size_t>(length) == sizeof folder) {
    return std::make_error_code(std::errc::filename_too_long);
  }
  path->assign(folder, static_cast<size_t>(length));
  if (path->back() != '/') *path += '/';
  *path += file.name();
  return {};
}

// Whether the folder `name` in TemporaryFolder() has the name of a private
// folder, and of which process: store its id in `*process`.
bool IsPrivateFolderName(const char* name, pid_t* process) {
  const size_t prefix = sizeof kFolderPrefix - 1;
  if (std::strncmp(name, kFolderPrefix, prefix) != 0) return false;
  const char* end = name + std::strlen(name);
  const auto [after, error] = std::from_chars(name + prefix, end, *process);
  return error == std::errc() && *process > 0 && *after == '-' &&
         end - (after + 1) == sizeof kRandomPart - 1;
}

// Whether the process `process` has ended. One that cannot be asked (it
// belongs to another user) still runs.
bool ProcessEnded(pid_t process) {
  return kill(process, 0) != 0 && errno == ESRCH;
}

// Go through this user's private folders in TemporaryFolder() that earlier
// edits left: call `hooks.keptFound` with the copy named `name` in each one an
// edit of `file` (an absolute path) kept, and remove each one whose
// process has ended and that holds no kept edit, left by an edit that was
// killed outright.
void TidyEarlierEdits(const std::string& file, const std::string& name,
                      const EditHooks& hooks) {
  const std::string base = TemporaryFolder();
  const std::unique_ptr<DIR, int (*)(DIR*)> listing(opendir(base.c_str()),
                                                    closedir);
  if (listing == nullptr) return;
  std::vector<std::string> copies;
  while (const dirent* entry = readdir(listing.get())) {
    pid_t process;
    if (!IsPrivateFolderName(entry->d_name, &process)) continue;
    const std::string folder = base + "/" + entry->d_name;
    struct stat status;
    // Only the user's own private folders count: anyone may make a folder
    // of that name in a shared TMPDIR.
    if (lstat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) ||
        status.st_uid != geteuid() ||
        (status.st_mode & 07777) != kPrivateFolderMode) {
      continue;
    }
    const std::string kept_marker = folder + "/" + kKeptMarker;
    if (lstat(kept_marker.c_str(), &status) == 0) {
      std::string marked;
      const std::string copy = folder + "/" + name;
      if (!ReadWholeFile(kept_marker, &marked) && marked == file + "\n" &&
          lstat(copy.c_str(), &status) == 0) {
        copies.push_back(copy);
      }
    } else if (ProcessEnded(process)) {
      std::error_code ignored;
      std::filesystem::remove_all(folder, ignored);
    }
  }
  std::sort(copies.begin(), copies.end());
  for (const std::string& copy : copies) hooks.keptFound(copy);
}

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Open and lock `path` in `*file` as LockedFile::Open() does, calling
// `waiting` if the wait for the lock goes on. A name that
// is free first gets a new, empty file, mode 0600, to lock, so that the
// lock covers the name before any text is saved under it: other edits of
// the name wait for this one. On success, store in `*made` whether the
// file locked is the one made here, still empty, and return an empty code;
// on error, the reason.
std::error_code LockOrMake(const std::string& path,
                           const std::function<void()>& waiting,
                           LockedFile* file, bool* made) {
  LockedFile::OpenOptions missing_is_new;
  missing_is_new.mayBeMissing = true;
  missing_is_new.waiting = waiting;
  struct stat new_file = {};
  bool made_one = false;
  for (int attempt = 0; attempt < kMakeAttempts; ++attempt) {
    if (std::error_code error = file->Open(path, missing_is_new)) {
      return error;
    }
    if (file->exists()) {
      // Another edit may have locked the new file first, between its
      // making and its locking here, and saved a text in its place.
      *made = made_one && SameFile(file->status(), new_file) &&
              file->status().st_size == 0;
      return {};
    }
    int fd = openat(file->folder(), file->name().c_str(),
                    O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    kPrivateFileMode);
    if (fd < 0 && errno != EEXIST) return LastError();
    made_one = fd >= 0 && fstat(fd, &new_file) == 0;
    if (fd >= 0) close(fd);
  }
  return Error::kNameKeepsChanging;
}

// The file LockOrMake() made, removed again when the object goes, if it is
// still the empty file under the name: an edit that saves no text leaves
// the name free, as it found it. A saved text is another file.
class NewFileUnlessSaved {
 public:
  NewFileUnlessSaved(const LockedFile& file, bool made)
      : file_(file), made_(made) {}
  ~NewFileUnlessSaved() {
    struct stat named;
    if (made_ &&
        fstatat(file_.folder(), file_.name().c_str(), &named,
                AT_SYMLINK_NOFOLLOW) == 0 &&
        SameFile(named, file_.status()) && named.st_size == 0) {
      unlinkat(file_.folder(), file_.name().c_str(), 0);
    }
  }

 private:
  const LockedFile& file_;
  const bool made_;
};

// Run the user's editor on `path` and wait for it. A signal noted
// meanwhile is passed on to the editor, so that it ends too, except SIGINT
// and SIGQUIT: a terminal sends those to the editor itself, which may use
// them, and which decides. If they end the editor, the edit stops as if
// they had come only here. Return true if the editor ended with status 0.
bool RunEditor(const std::string& path, const SignalsNoted& signals) {
  const char* editor = std::getenv("VISUAL");
  if (editor == nullptr || *editor == '\0') editor = std::getenv("EDITOR");
  if (editor == nullptr || *editor == '\0') editor = "vi";
  // The path goes in as a positional parameter, never as shell text. The
  // shell gives way to the editor, so that a signal sent to the child
  // reaches the editor itself.
  const std::string command = "exec " + std::string(editor) + " \"$1\"";
  pid_t child = fork();
  if (child < 0) return false;
  if (child == 0) {
    signals.ToDefaults();
    execl("/bin/sh", "sh", "-c", command.c_str(), "sh", path.c_str(),
          static_cast<char*>(nullptr));
    _exit(kCannotRun);
  }
  int status;
  int passed_on = 0;
  for (;;) {
    // Looked at before each wait too: a signal may have come before the
    // first, or between a wait and the next.
    const int noted = received_signal;
    if (noted == SIGINT || noted == SIGQUIT) {
      received_signal = 0;
    } else if (noted != 0 && noted != passed_on) {
      kill(child, noted);
      passed_on = noted;
    }
    if (waitpid(child, &status, 0) == child) break;
    if (errno != EINTR) return false;
  }
  if (WIFSIGNALED(status) &&
      (WTERMSIG(status) == SIGINT || WTERMSIG(status) == SIGQUIT)) {
    received_signal = WTERMSIG(status);
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The edit: all of EditFile() but what it can only report once every
// object here has cleaned up, or kept the edit: a signal that came, and an
// allocation that failed.
std::error_code Edit(const std::string& path, const KeystreamSeed& seed,
                     const EditHooks& hooks, EditOutcome* outcome) {
  LockedFile file;
  bool made = false;
  // While this waits for the lock, a signal simply ends the process: at
  // most an empty file is made yet, which later edits take for a new one.
  if (std::error_code error = LockOrMake(path, hooks.waiting, &file, &made)) {
    return error;
  }
  SignalsNoted signals;
  NewFileUnlessSaved new_file(file, made);
  std::string absolute;
  if (std::error_code error = AbsolutePath(file, &absolute)) return error;
  TidyEarlierEdits(absolute, file.name(), hooks);
  std::string text;
  Form form = Form::kEncoded;
  // An empty file is new, whoever made it: its text is saved encoded, so
  // that the empty file of an edit that was killed never makes a text
  // plain.
  if (file.status().st_size > 0) {
    if (std::error_code error = ReadLockedText(file, seed, &text, &form)) {
      return error;
    }
  }

  PrivateFolder folder;
  // The file's own name tells the editor what kind of text it holds.
  if (std::error_code error = folder.Create(absolute, file.name(), text)) {
    return error;
  }
  std::string kept_copy = folder.copy();
  if (received_signal != 0) return {};
  const auto started = std::chrono::steady_clock::now();
  const bool edited_well = RunEditor(folder.copy(), signals);
  const bool at_once = std::chrono::steady_clock::now() - started < kAtOnce;
  // A signal stops the edit whatever the editor's status.
  if (!edited_well && received_signal == 0) {
    return std::make_error_code(std::errc::operation_canceled);
  }

  // Read back by name: editors may have replaced the file.
  bool same = false;
  std::error_code error = HoldsText(folder.copy(), text, &same);
  if (!error && same) {
    outcome->returnedAtOnce = at_once && received_signal == 0;
    return {};
  }
  // From here until the text is saved the copy stays, whatever happens: a
  // copy that cannot be compared may hold the edit too. Its path was made
  // in advance: once memory has run out, even that may not fit.
  folder.Keep();
  outcome->keptCopy.swap(kept_copy);
  if (received_signal != 0) {
    return std::make_error_code(std::errc::interrupted);
  }
  std::string edited;
  if (!error) error = ReadWholeFile(folder.copy(), &edited);
  if (!error) error = WriteLockedText(file, edited, form, seed);
  if (error) return error;
  folder.Release();
  outcome->keptCopy.clear();
  return {};
}

}  // namespace

std::error_code EditFile(const std::string& path, const KeystreamSeed& seed,
                         const EditHooks& hooks, EditOutcome* outcome) {
  *outcome = EditOutcome();
  std::error_code error;
  // What the edit made has cleaned up, or been kept, on the way out.
  try {
    error = Edit(path, seed, hooks, outcome);
  } catch (const std::bad_alloc&) {
    error = std::make_error_code(std::errc::not_enough_memory);
  }
  outcome->signal = received_signal;
  return error;
}

}  // namespace vorlex
