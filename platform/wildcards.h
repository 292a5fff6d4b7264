// The wildcards of a command line, where the shell leaves them to the
// program.

#ifndef VORLEX_PLATFORM_WILDCARDS_H_
#define VORLEX_PLATFORM_WILDCARDS_H_

#include <string>
#include <system_error>
#include <vector>

namespace vorlex {

// Store in `*names` the names `pattern`, a command-line argument, stands
// for. POSIX shells expand wildcards before the program runs: there it
// stands for itself. On Windows the wildcards * and ? in its last
// component are expanded, as Windows programs do: the names of the folder
// that match, sorted, without "." and "..", each the folder part as
// written followed by the name found. A pattern without wildcards stands
// for itself, found or not.
//
// On success, return an empty code. On error, return the reason, with
// `*names` empty: errc::no_such_file_or_directory when nothing matches, so
// that the caller reports the pattern as a missing file, else why the
// folder could not be read.
[[nodiscard]] std::error_code ExpandWildcards(const std::string& pattern,
                                              std::vector<std::string>* names);

}  // namespace vorlex

#endif  // VORLEX_PLATFORM_WILDCARDS_H_
