// Whole plain or encoded files: read, written safely, recognised.

#ifndef VORLEX_TEXT_TEXT_FILE_H_
#define VORLEX_TEXT_TEXT_FILE_H_

#include <cstdio>
#include <string>
#include <string_view>
#include <system_error>

#include "vorlex/base/form.h"
#include "vorlex/cipher/keystream.h"
#include "vorlex/export.h"

namespace vorlex {

// Read the text of `path`, in whatever form it is, without its header line:
// an encoded file deciphered, every other byte exact (carriage returns, NUL
// bytes, a last line without a line end). On success, store it in `*text`
// and return an empty code. On error, return the system's reason
// (no_such_file_or_directory, permission_denied, is_a_directory, io_error,
// ...) or Error::kOtherSeed (the file looks encoded under another seed);
// `*text` is then unspecified.
VORLEX_EXPORT std::error_code ReadText(
    const std::string& path, std::string* text,
    const KeystreamSeed& seed = kDefaultSeed);

// Write the text of what `input` holds to `output`, as ReadText() gives it,
// without holding it all in memory. `input` must be seekable (a file, not a
// pipe): recognising the form may read it twice. On success, return an
// empty code; on error, the reason: reading `input` failed (io_error), it
// looks encoded under another seed (Error::kOtherSeed), or writing to
// `output` did (the system's reason).
VORLEX_EXPORT std::error_code CopyText(
    std::FILE* input, std::FILE* output,
    const KeystreamSeed& seed = kDefaultSeed);

// Replace the content of `path` with `text` in `form`: the header line
// first unless kPlainWithoutHeader, everything enciphered from `seed` for
// kEncoded. Reading the file back with ReadText() gives `text` again
// (for kPlainWithoutHeader, unless `text` itself begins with a header
// line).
//
// The replacement is safe: the file is locked against other rewrites, the
// new content is written beside it, synced, and renamed over the name in
// one step, and the folder is synced, so the name always holds either the
// old or the new content, whole. An existing file keeps its owner and group
// (where the system allows), mode, ACL and extended attributes; a new file
// is created with mode 0600. A symbolic link stays a link to the file it
// points to, which gets the new content.
//
// On success, return an empty code. On error, return the reason (the
// system's, such as no_space_on_device or permission_denied, or
// Error::kNotRegularFile); the file is then as it was.
VORLEX_EXPORT std::error_code WriteText(
    const std::string& path, std::string_view text, Form form,
    const KeystreamSeed& seed = kDefaultSeed);

// Recognise the form of `path`: Form::kOtherSeed for a file that has no
// header under `seed` but looks encoded under another seed, judged from
// its first 64 KiB. On success, store it in `*form` and return an empty
// code; on error, return the system's reason.
VORLEX_EXPORT std::error_code DetectForm(
    const std::string& path, Form* form,
    const KeystreamSeed& seed = kDefaultSeed);

// The same for what `input` holds, which must be seekable (a file, not a
// pipe); `input` is left where it was.
VORLEX_EXPORT std::error_code DetectForm(
    std::FILE* input, Form* form, const KeystreamSeed& seed = kDefaultSeed);

}  // namespace vorlex

#endif  // VORLEX_TEXT_TEXT_FILE_H_
