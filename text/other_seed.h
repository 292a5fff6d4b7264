// Telling a file encoded under another keystream seed from plain text.

#ifndef VORLEX_TEXT_OTHER_SEED_H_
#define VORLEX_TEXT_OTHER_SEED_H_

#include <cstddef>
#include <string_view>
#include <system_error>

namespace vorlex {

// How much of a file's start is judged; the rest is never read for it, so
// that a filter can still stream.
constexpr size_t kJudgedPrefixSize = 64 * 1024;

// Return true if `prefix`, the start of a file in which no header was
// found under the seed in use, looks encoded under another seed: its first
// line is exactly as long as an enciphered header line (every byte
// printable, then LF or CR LF), and the printable bytes after it, enough of
// them to judge, are spread as evenly over the 95 printable characters as
// a cipher's output is and natural text, code or encoded data such as
// base64 and hex are not.
bool LooksEncodedUnderOtherSeed(std::string_view prefix);

// The same for the file behind `fd`, read by offset from its start: only
// the first line unless it has the length that counts. On success, store
// the verdict in `*looks` and return an empty code; on error, the reason.
std::error_code JudgeOtherSeed(int fd, bool* looks);

}  // namespace vorlex

#endif  // VORLEX_TEXT_OTHER_SEED_H_
