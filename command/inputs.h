// What the command's FILE arguments stand for.

#ifndef VORLEX_COMMAND_INPUTS_H_
#define VORLEX_COMMAND_INPUTS_H_

#include <cstdio>
#include <functional>
#include <string>
#include <system_error>

namespace vorlex {

// The FILE argument that stands for standard input and output.
constexpr char kStandardStream[] = "-";

// Call `name` with each name the FILE argument `argument` stands for
// before any folder is walked: itself, or on Windows, where the shell leaves
// wildcards to the program, the names that * and ? in its last component
// match, sorted ("-" stands for itself). A pattern that matches nothing, or
// whose folder cannot be read, is passed to `failed` with the reason
// (no_such_file_or_directory when nothing matches).
void ForEachName(
    const std::string& argument,
    const std::function<void(const std::string&)>& name,
    const std::function<void(const std::string&, std::error_code)>& failed);

// Call `file` with each name `argument` stands for: each name ForEachName()
// finds, or, with `recursive` and a folder, every regular file below it.
// Below the folder no link is followed, to a folder or to a file, and these
// are passed over: backups NAME.bak, temporary files NAME.vorlex-XXXXXX, and
// version-control systems' own data (.git and the like, a folder or a file).
// Each folder is opened through the one above it, so that a folder swapped
// for a link during the walk fails instead of leading elsewhere. With each
// name comes where the walk began: the length of the folder's own name at
// its start, or std::string::npos for a name ForEachName() found; opening
// the name without following a link past that point
// (ConversionBatch::Add's `walkedFrom`) keeps to the folders the walk found.
// A folder without `recursive` or that cannot be read or searched, each
// entry below it that cannot be opened or examined, and a pattern
// ForEachName() fails on, is passed to `failed` with the reason; the walk
// goes on. The walk holds a descriptor for each folder from the one named
// down to the one it lists.
void ForEachFile(
    const std::string& argument, bool recursive,
    const std::function<void(const std::string&, size_t)>& file,
    const std::function<void(const std::string&, std::error_code)>& failed);

// Open `path` (or standard input for "-") for reading from where it
// stands. A folder is refused (is_a_directory); with `regularOnly`,
// anything but a regular file, a folder too, is refused
// (Error::kNotRegularFile), found without waiting for the writer of a FIFO,
// and standard input is taken as it is.
// A name found by walking a folder (`walkedFrom` as ForEachFile() gives it)
// is opened without following a link below the folder. On success, store
// the stream in `*stream` and return an empty code; on error, the reason.
std::error_code OpenInput(const std::string& path, bool regularOnly,
                          std::FILE** stream,
                          size_t walkedFrom = std::string::npos);

}  // namespace vorlex

#endif  // VORLEX_COMMAND_INPUTS_H_
