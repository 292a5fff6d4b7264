// What the POSIX implementations of this folder share: a file's facts
// from what fstat() said.

#ifndef VORLEX_PLATFORM_STAT_POSIX_H_
#define VORLEX_PLATFORM_STAT_POSIX_H_

#include <sys/stat.h>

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
  return facts;
}

}  // namespace vorlex

#endif  // VORLEX_PLATFORM_STAT_POSIX_H_
