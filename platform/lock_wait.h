// What the systems' LockedFile implementations share: waiting for the lock
// with a word to the user once the wait goes on, splitting a path; and
// what each system gives the shared code: making and removing a file in
// an open folder.

#ifndef VORLEX_PLATFORM_LOCK_WAIT_H_
#define VORLEX_PLATFORM_LOCK_WAIT_H_

#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include "platform/file.h"

namespace vorlex {

// Take a lock with `take(wait)`, which returns an empty code once it holds
// the lock, errc::resource_unavailable_try_again (IsGeneric()) when
// another holds it and `wait` is false, or another reason. With `wait` and a `waiting` that is
// not empty, the lock is tried for about a second, then `waiting` is
// called and the wait goes on. Return what the last `take` returned.
std::error_code WaitForLock(
    const std::function<std::error_code(bool wait)>& take, bool wait,
    const std::function<void()>& waiting);

// Split `path` into the folder it names a file in ("." or the root where
// it names none) and the file's name there, at the last of `separators`.
void SplitPath(const std::string& path, const char* separators,
               std::string* folder, std::string* name);

// Make `name` in the open folder `folder` a new, empty file, readable and
// writable by its owner only, without following a link. On success, store
// what it is in `*facts` and return an empty code; on error, the reason:
// errc::file_exists (IsGeneric()) when the name is taken.
std::error_code MakeEmptyFile(int folder, const std::string& name,
                              FileFacts* facts);

// The names in the open folder `folder` that could be temporary files
// (LooksTemporary()); none where it cannot be read.
std::vector<std::string> ListTemporaryNames(int folder);

// Remove the file `name` in the open folder `folder`. On success, return
// an empty code; on error, the reason.
std::error_code RemoveFileAt(int folder, const std::string& name);

}  // namespace vorlex

#endif  // VORLEX_PLATFORM_LOCK_WAIT_H_
