// What the POSIX implementations of this folder share: a file's facts
// from what fstat() said, and opening a regular file without waiting.

#ifndef VORLEX_PLATFORM_STAT_POSIX_H_
#define VORLEX_PLATFORM_STAT_POSIX_H_

#include <fcntl.h>
#include <sys/stat.h>

#include <system_error>

#include "platform/file.h"

namespace vorlex {

inline FileFacts FactsFromStatus(const struct stat& status) {
  FileFacts facts;
  facts.regular = S_ISREG(status.st_mode);
  facts.folder = S_ISDIR(status.st_mode);
  facts.size = status.st_size;
  facts.device = status.st_dev;
  facts.inode = status.st_ino;
  facts.links = status.st_nlink;
  facts.setGroupId = (status.st_mode & S_ISGID) != 0;
  facts.group = status.st_gid;
  return facts;
}

// The flags that open a file for reading without waiting for the writer of
// a FIFO (or a device): O_NONBLOCK, cleared by RequireRegularFile() once
// the file is known to be regular.
constexpr int kOpenWithoutWaiting =
    O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// Keep `*fd`, opened with kOpenWithoutWaiting, only if it is a regular file,
// and let its reads block again. On success, return an empty code; on
// error, the reason (Error::kNotRegularFile for a folder, a FIFO, a
// device...), with `*fd` closed.
std::error_code RequireRegularFile(UniqueFd* fd);

}  // namespace vorlex

#endif  // VORLEX_PLATFORM_STAT_POSIX_H_
