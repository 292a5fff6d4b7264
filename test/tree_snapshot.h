// What a folder tree holds, taken before a run and compared after it, so
// that a test can say which files a run may change and find anything else
// it touched: created, removed, replaced or merely written to.

#ifndef VORLEX_TEST_TREE_SNAPSHOT_H_
#define VORLEX_TEST_TREE_SNAPSHOT_H_

#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include <map>
#include <string>

namespace vorlex {

// What a name below a folder is, as far as a run could change it.
struct Entry {
  mode_t mode;          // type and permission bits
  std::string content;  // a regular file's bytes, a link's text
  ino_t inode;
  timespec mtime;
  timespec ctime;
};

// Every name below a folder, relative to it.
using TreeSnapshot = std::map<std::string, Entry>;

// Every name below the folder `folder`, relative to it; links are listed,
// not followed.
TreeSnapshot Snapshot(const std::string& folder);

// Expect every name below `folder` as `before` found it, except the files
// named in `changed` (relative to `folder`), which must hold the content
// given. With nothing changed, the folders must be untouched too: nothing
// was created or removed in them even for a moment.
void ExpectOnlyChanged(const TreeSnapshot& before,
                       const std::map<std::string, std::string>& changed,
                       const std::string& folder);

}  // namespace vorlex

#endif  // VORLEX_TEST_TREE_SNAPSHOT_H_
