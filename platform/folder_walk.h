// Walking a folder and every folder below it, without ever leaving it.

#ifndef VORLEX_PLATFORM_FOLDER_WALK_H_
#define VORLEX_PLATFORM_FOLDER_WALK_H_

#include <functional>
#include <string>
#include <system_error>

namespace vorlex {

// What a name in a walked folder is; a link is none of the first two.
enum class EntryKind { kFolder, kRegularFile, kOther };

// Called with each entry's path (the folder's path, "/", its name), its
// name and kind; for a folder, return true to walk it too.
using WalkVisitor = std::function<bool(
    const std::string& path, const std::string& name, EntryKind kind)>;
using WalkFailure =
    std::function<void(const std::string& path, std::error_code error)>;

// Walk the folder `path`, opened as named (through a link too), and every
// folder below it that `visit` asks for. Below it no link is followed:
// each folder is opened through the one above it, so that one swapped for
// a link during the walk fails instead of leading elsewhere, and each
// entry is examined through the open folder. A folder that cannot be
// opened, read or searched (its files could not be reached), and an entry
// that cannot be examined, goes to `failed` with the reason, and the walk
// goes on. A folder's entries are all visited before the folders below
// it are walked; the walk holds a descriptor for each folder from `path`
// down to the one it lists.
void WalkFolder(const std::string& path, const WalkVisitor& visit,
                const WalkFailure& failed);

}  // namespace vorlex

#endif  // VORLEX_PLATFORM_FOLDER_WALK_H_
