#include "platform/locked_file.h"

#include <chrono>
#include <cstring>
#include <thread>

#include "platform/lock_wait.h"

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

std::error_code WaitForLock(
    const std::function<std::error_code(bool wait)>& take, bool wait,
    const std::function<void()>& waiting) {
  if (wait && waiting) {
    for (auto waited = std::chrono::milliseconds(0); waited < kQuietWait;
         waited += kLockRetry) {
      std::error_code error = take(/*wait=*/false);
      if (error != std::errc::resource_unavailable_try_again) return error;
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
  // The root keeps its separator: "/name", "C:\name".
  if (folder->empty() || (folder->size() == 2 && (*folder)[1] == ':')) {
    *folder = path.substr(0, last + 1);
  }
}

}  // namespace vorlex
