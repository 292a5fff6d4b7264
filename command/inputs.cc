#include "command/inputs.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <vector>

#include "platform/file.h"
#include "platform/folder_walk.h"
#include "platform/locked_file.h"
#include "platform/wildcards.h"
#include "vorlex/base/error.h"
#include "vorlex/convert/convert.h"

namespace vorlex {

namespace {

// The names version-control systems give their own data: a folder, or a
// file that stands for one (the .git of a worktree or a submodule). A walk
// passes over them: what is in them is the system's, not the user's text,
// and converting it would break the working copy.
constexpr const char* kVersionControlNames[] = {".git", ".hg",    ".svn",
                                                ".bzr", "_darcs", "CVS"};

bool IsVersionControl(const char* name) {
  return std::any_of(
      std::begin(kVersionControlNames), std::end(kVersionControlNames),
      [&](const char* kept) { return std::strcmp(name, kept) == 0; });
}

// True for the names a rewrite leaves or keeps beside a file: backups and
// temporary files.
bool IsBesideAFile(const char* name) {
  const size_t length = std::strlen(name);
  const size_t suffix = sizeof kBackupSuffix - 1;
  return LooksTemporary(name) ||
         (length >= suffix &&
          std::strcmp(name + length - suffix, kBackupSuffix) == 0);
}

}  // namespace

void ForEachName(
    const std::string& argument,
    const std::function<void(const std::string&)>& name,
    const std::function<void(const std::string&, std::error_code)>& failed) {
  std::vector<std::string> names;
  if (std::error_code error = ExpandWildcards(argument, &names)) {
    failed(argument, error);
    return;
  }
  for (const std::string& found : names) name(found);
}

void ForEachFile(
    const std::string& argument, bool recursive,
    const std::function<void(const std::string&, size_t)>& file,
    const std::function<void(const std::string&, std::error_code)>& failed) {
  ForEachName(
      argument,
      [&](const std::string& name) {
        std::error_code error;
        if (name == kStandardStream ||
            !std::filesystem::is_directory(std::filesystem::u8path(name),
                                           error)) {
          file(name, std::string::npos);
          return;
        }
        if (!recursive) {
          failed(name, std::make_error_code(std::errc::is_a_directory));
          return;
        }
        // The folder named is opened as named, through a link too; below
        // it, nothing is.
        WalkFolder(
            name,
            [&](const std::string& path, const std::string& entry,
                EntryKind kind) {
              if (IsVersionControl(entry.c_str())) return false;
              if (kind == EntryKind::kRegularFile &&
                  !IsBesideAFile(entry.c_str())) {
                file(path, name.size());
              }
              return kind == EntryKind::kFolder;
            },
            failed);
      },
      failed);
}

std::error_code OpenInput(const std::string& path, bool regularOnly,
                          std::FILE** stream, size_t walkedFrom) {
  UniqueFd fd;
  std::error_code error;
  if (walkedFrom != std::string::npos) {
    error = OpenWalkedFile(path, walkedFrom, &fd);
  } else if (path != kStandardStream) {
    error = OpenForReading(path, regularOnly, &fd);
  } else if (!(error = DuplicateStandardInput(&fd))) {
    // Standard input is taken as it is, but for a folder.
    FileFacts facts;
    if (!(error = FactsOf(fd.get(), &facts)) && facts.folder) {
      error = std::make_error_code(std::errc::is_a_directory);
    }
  }
  if (error) return error;
  return StreamOf(&fd, "r", stream);
}

}  // namespace vorlex
