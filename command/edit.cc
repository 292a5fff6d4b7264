#include "command/edit.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <iterator>

#include "rewrite/locked_file.h"
#include "text/error.h"
#include "text/last_error.h"
#include "text/locked_text.h"
#include "text/text_file.h"

namespace vorlex {

namespace {

constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
// The shell's own status for a command it could not run.
constexpr int kCannotRun = 127;
constexpr mode_t kPrivateFileMode = 0600;
// How often a free name may be found taken when this edit makes its file,
// and then free again, before the edit gives up: each time, another edit
// made the file and gave it up meanwhile.
constexpr int kMakeAttempts = 10;

volatile sig_atomic_t received_signal = 0;

void Remember(int signal_number) { received_signal = signal_number; }

// While an edit runs, the ending signals are only noted, so that the
// ordinary code removes what the edit made (the private folder, a new
// file) before EditFile() ends the process by the signal.
class SignalsNoted {
 public:
  SignalsNoted() {
    struct sigaction note = {};
    note.sa_handler = Remember;
    sigemptyset(&note.sa_mask);
    for (size_t i = 0; i < std::size(kEndingSignals); ++i) {
      sigaction(kEndingSignals[i], &note, &saved_[i]);
    }
  }
  ~SignalsNoted() {
    for (size_t i = 0; i < std::size(kEndingSignals); ++i) {
      sigaction(kEndingSignals[i], &saved_[i], nullptr);
    }
  }

 private:
  struct sigaction saved_[std::size(kEndingSignals)];
};

// A folder only its owner can enter, and everything in it, removed when
// the object goes.
class PrivateFolder {
 public:
  std::error_code Create() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
        "/vorlex-edit-XXXXXX";
    // mkdtemp() makes it with mode 0700.
    if (mkdtemp(&pattern[0]) == nullptr) return LastError();
    path_ = pattern;
    return {};
  }
  ~PrivateFolder() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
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

// Read the regular file `path` whole. A link, a folder or a FIFO that the
// editor put in its place is refused, not followed or waited on.
std::error_code ReadWholeFile(const std::string& path, std::string* text) {
  int fd = open(path.c_str(),
                O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    return errno == ELOOP ? make_error_code(Error::kNotRegularFile)
                          : LastError();
  }
  struct stat status;
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    close(fd);
    return Error::kNotRegularFile;
  }
  text->clear();
  char block[64 * 1024];
  ssize_t got;
  while ((got = read(fd, block, sizeof block)) != 0) {
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      std::error_code error = LastError();
      close(fd);
      return error;
    }
    text->append(block, static_cast<size_t>(got));
  }
  close(fd);
  return {};
}

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Open and lock `path` in `*file` as LockedFile::Open() does. A name that
// is free first gets a new, empty file, mode 0600, to lock, so that the
// lock covers the name before any text is saved under it: other edits of
// the name wait for this one. On success, store in `*made` whether the
// file locked is the one made here, still empty, and return an empty code;
// on error, the reason.
std::error_code LockOrMake(const std::string& path, LockedFile* file,
                           bool* made) {
  LockedFile::OpenOptions missing_is_new;
  missing_is_new.mayBeMissing = true;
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

// Run the user's editor on `path` and wait for it. SIGTERM and SIGHUP end
// it; SIGINT is left to it, and if it ends the editor (Ctrl-C reaches the
// whole foreground group), the edit ends as if it had come here too.
// Return true if the editor ended with status 0.
bool RunEditor(const std::string& path) {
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
    for (int signal_number : kEndingSignals) signal(signal_number, SIG_DFL);
    execl("/bin/sh", "sh", "-c", command.c_str(), "sh", path.c_str(),
          static_cast<char*>(nullptr));
    _exit(kCannotRun);
  }
  int status;
  bool ended = false;
  while (waitpid(child, &status, 0) != child) {
    if (errno != EINTR) return false;
    if (!ended && (received_signal == SIGTERM || received_signal == SIGHUP)) {
      kill(child, received_signal);
      ended = true;
    } else if (received_signal == SIGINT || received_signal == SIGQUIT) {
      // Ctrl-C reached the editor too, which decides.
      received_signal = 0;
    }
  }
  if (WIFSIGNALED(status) &&
      (WTERMSIG(status) == SIGINT || WTERMSIG(status) == SIGQUIT)) {
    received_signal = WTERMSIG(status);
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The edit, up to the raising of a signal that came meanwhile, which only
// EditFile() does: by then every object here has cleaned up.
std::error_code EditUntilSignalled(const std::string& path,
                                   const KeystreamSeed& seed, bool* changed) {
  LockedFile file;
  bool made = false;
  // While this waits for the lock, a signal simply ends the process: at
  // most an empty file is made yet, which later edits take for a new one.
  if (std::error_code error = LockOrMake(path, &file, &made)) return error;
  SignalsNoted signals;
  NewFileUnlessSaved new_file(file, made);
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
  if (std::error_code error = folder.Create()) return error;
  // The file's own name tells the editor what kind of text it holds.
  const std::string copy =
      folder.path() + "/" + std::filesystem::path(file.name()).string();
  if (std::error_code error = WriteNewFile(copy, text)) return error;
  if (received_signal != 0) return std::make_error_code(std::errc::interrupted);
  bool edited_well = RunEditor(copy);
  if (received_signal != 0) return std::make_error_code(std::errc::interrupted);
  if (!edited_well) return std::make_error_code(std::errc::operation_canceled);

  // Read back by name: editors may have replaced the file.
  std::string edited;
  if (std::error_code error = ReadWholeFile(copy, &edited)) return error;
  if (edited == text) return {};
  if (std::error_code error = WriteLockedText(file, edited, form, seed)) {
    return error;
  }
  *changed = true;
  return {};
}

}  // namespace

std::error_code EditFile(const std::string& path, const KeystreamSeed& seed,
                         bool* changed) {
  *changed = false;
  std::error_code error = EditUntilSignalled(path, seed, changed);
  if (received_signal != 0) {
    signal(received_signal, SIG_DFL);
    raise(received_signal);
  }
  return error;
}

}  // namespace vorlex
