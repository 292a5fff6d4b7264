#include "platform/locked_file.h"

#include <chrono>
#include <cstring>
#include <thread>

#include "platform/lock_wait.h"
#include "vorlex/base/error.h"

namespace vorlex {

namespace {

// How long a wait for the lock goes unannounced, and how often the lock is
// tried meanwhile.
constexpr std::chrono::milliseconds kQuietWait(1000);
constexpr std::chrono::milliseconds kLockRetry(25);

}  // namespace

bool LooksTemporary(const char* name) {
  const size_t length = std::strlen(name);
  if (length <= kTemporarySuffixLength) return false;
  const char* mark = name + length - kTemporarySuffixLength;
  return std::strncmp(mark, kTemporaryMark, kTemporaryMarkLength) == 0 &&
         std::strspn(mark + kTemporaryMarkLength, kTemporaryAlphabet) ==
             kTemporaryRandomLength;
}

const std::vector<std::string>& LeftoverListing::In(int folder,
                                                    const FileFacts& facts) {
  const std::pair<uint64_t, uint64_t> key(facts.device, facts.inode);
  // A map's elements stay where they are while others are added: the
  // reference returned holds after the lock is let go.
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = folders_.find(key);
  if (found == folders_.end()) {
    found = folders_.emplace(key, ListTemporaryNames(folder)).first;
  }
  return found->second;
}

LockedFile::~LockedFile() { Close(); }

void LockedFile::Close() {
  UniqueFd(fd_).reset();
  UniqueFd(folder_).reset();
  fd_ = folder_ = -1;
}

std::error_code WaitForLock(
    const std::function<std::error_code(bool wait)>& take, bool wait,
    const std::function<void()>& waiting) {
  if (wait && waiting) {
    for (auto waited = std::chrono::milliseconds(0); waited < kQuietWait;
         waited += kLockRetry) {
      std::error_code error = take(/*wait=*/false);
      if (!IsGeneric(error, std::errc::resource_unavailable_try_again)) {
        return error;
      }
      std::this_thread::sleep_for(kLockRetry);
    }
    waiting();
  }
  return take(wait);
}

void SplitPath(const std::string& path, const char* separators,
               std::string* folder, std::string* name) {
  const size_t last = path.find_last_of(separators);
  if (last == std::string::npos) {
    *folder = ".";
    *name = path;
    return;
  }
  *name = path.substr(last + 1);
  *folder = path.substr(0, last);
  // The root keeps its separator: "/name", "C:\name", "\\?\C:\name".
  if (folder->empty() || folder->back() == ':') {
    *folder = path.substr(0, last + 1);
  }
}

namespace {

// How often a free name may be found taken when a file is made to hold its
// lock, and then free again, before giving up: each time, another made
// the file and gave it up meanwhile.
constexpr int kMakeAttempts = 10;

}  // namespace

std::error_code LockOrMake(const std::string& path,
                           const std::function<void()>& waiting,
                           LockedFile* file, bool* made) {
  LockedFile::OpenOptions missing_is_new;
  missing_is_new.mayBeMissing = true;
  missing_is_new.waiting = waiting;
  FileFacts new_file;
  bool made_one = false;
  for (int attempt = 0; attempt < kMakeAttempts; ++attempt) {
    if (std::error_code error = file->Open(path, missing_is_new)) {
      return error;
    }
    if (file->exists()) {
      // Another edit may have locked the new file first, between its
      // making and its locking here, and saved a text in its place.
      *made = made_one && SameFile(file->facts(), new_file) &&
              file->facts().size == 0;
      return {};
    }
    std::error_code error =
        MakeEmptyFile(file->folder(), file->name(), &new_file);
    if (error && !IsGeneric(error, std::errc::file_exists)) return error;
    made_one = !error;
  }
  return Error::kNameKeepsChanging;
}

NewFileUnlessSaved::~NewFileUnlessSaved() {
  FileFacts named;
  if (made_ && !FactsAt(file_.folder(), file_.name(), &named) &&
      SameFile(named, file_.facts()) && named.size == 0) {
    static_cast<void>(RemoveFileAt(file_.folder(), file_.name()));
  }
}

}  // namespace vorlex
