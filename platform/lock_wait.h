// What the systems' LockedFile implementations share: waiting for the lock
// with a word to the user once the wait goes on, and splitting a path.

#ifndef VORLEX_PLATFORM_LOCK_WAIT_H_
#define VORLEX_PLATFORM_LOCK_WAIT_H_

#include <functional>
#include <string>
#include <system_error>

namespace vorlex {

// Take a lock with `take(wait)`, which returns an empty code once it holds
// the lock, errc::resource_unavailable_try_again when another holds it and
// `wait` is false, or another reason. With `wait` and a `waiting` that is
// not empty, the lock is tried for about a second, then `waiting` is
// called and the wait goes on. Return what the last `take` returned.
std::error_code WaitForLock(
    const std::function<std::error_code(bool wait)>& take, bool wait,
    const std::function<void()>& waiting);

// Split `path` into the folder it names a file in ("." or the root where
// it names none) and the file's name there, at the last of `separators`.
void SplitPath(const std::string& path, const char* separators,
               std::string* folder, std::string* name);

}  // namespace vorlex

#endif  // VORLEX_PLATFORM_LOCK_WAIT_H_
