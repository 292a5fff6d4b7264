#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <memory>
#include <new>
#include <string_view>
#include <vector>

#include "platform/edit_folder.h"
#include "platform/edit_session.h"
#include "platform/file.h"
#include "platform/last_error.h"
#include "platform/stat_posix.h"
#include "vorlex/base/error.h"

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
constexpr mode_t kPrivateFolderMode = 0700;

volatile sig_atomic_t received_signal = 0;

void Remember(int signal_number) { received_signal = signal_number; }

bool EndsTheEdit(int signal_number) {
  return std::find(std::begin(kEndingSignals), std::end(kEndingSignals),
                   signal_number) != std::end(kEndingSignals) ||
         (signal_number >= SIGRTMIN && signal_number <= SIGRTMAX);
}

std::error_code WriteNewFile(const std::string& path, const std::string& text) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                kPrivateFileMode);
  if (fd < 0) return LastError();
  std::error_code error = WriteAll(fd, text.data(), text.size());
  if (close(fd) != 0 && !error) error = LastError();
  return error;
}


// Where the private folders go.
std::string TemporaryFolder() {
  const char* base = std::getenv("TMPDIR");
  return base != nullptr && *base != '\0' ? base : "/tmp";
}

// Whether the process `process` has ended. One that cannot be asked (it
// belongs to another user) still runs.
bool ProcessEnded(pid_t process) {
  return kill(process, 0) != 0 && errno == ESRCH;
}

}  // namespace

struct EditSignals::Saved {
  struct sigaction handlers[NSIG];
  bool noted[NSIG] = {};
};

EditSignals::EditSignals() : saved_(new Saved) {
  struct sigaction note = {};
  note.sa_handler = Remember;
  sigemptyset(&note.sa_mask);
  for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
    // A signal the shell told this process to ignore (nohup) stays
    // ignored, in the editor too.
    struct sigaction& old = saved_->handlers[signal_number];
    saved_->noted[signal_number] =
        EndsTheEdit(signal_number) &&
        sigaction(signal_number, nullptr, &old) == 0 &&
        old.sa_handler != SIG_IGN &&
        sigaction(signal_number, &note, nullptr) == 0;
  }
}

EditSignals::~EditSignals() {
  for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
    if (saved_->noted[signal_number]) {
      sigaction(signal_number, &saved_->handlers[signal_number], nullptr);
    }
  }
}

int EditSignals::Received() { return received_signal; }


std::error_code PrivateFolder::Create(const std::string& file,
                                      const std::string& name,
                                      const std::string& text) {
  // mkdtemp() fills in the X's, and makes the folder with mode 0700.
  std::string pattern = TemporaryFolder() + "/" + kEditFolderPrefix +
                        std::to_string(getpid()) + "-" +
                        std::string(kEditFolderRandomLength, 'X');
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

void PrivateFolder::Keep() {
  kept_ = true;
  renameat2(AT_FDCWD, marker_.c_str(), AT_FDCWD, kept_marker_.c_str(),
            RENAME_NOREPLACE);
}

PrivateFolder::~PrivateFolder() {
  if (path_.empty() || kept_) return;
  std::error_code ignored;
  try {
    std::filesystem::remove_all(path_, ignored);
  } catch (const std::bad_alloc&) {
    // Out of memory even for that: the folder is left behind.
  }
}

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

void TidyEarlierEdits(
    const std::string& file, const std::string& name,
    const std::function<void(const std::string& copy)>& keptFound) {
  const std::string base = TemporaryFolder();
  const std::unique_ptr<DIR, int (*)(DIR*)> listing(opendir(base.c_str()),
                                                    closedir);
  if (listing == nullptr) return;
  std::vector<std::string> copies;
  while (const dirent* entry = readdir(listing.get())) {
    pid_t process;
    if (!IsEditFolderName(entry->d_name, &process)) continue;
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
  for (const std::string& copy : copies) keptFound(copy);
}

bool RunEditor(const std::string& path, const EditSignals& signals) {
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
    // The noted signals get their default action back, so that they end
    // the editor; only calls that are safe after a fork().
    for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
      if (signals.saved_->noted[signal_number]) signal(signal_number, SIG_DFL);
    }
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

}  // namespace vorlex
