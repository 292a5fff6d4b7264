// The text of a file its caller has already opened and locked, for
// commands that hold the lock across several steps (an edit).

#ifndef VORLEX_TEXT_LOCKED_TEXT_H_
#define VORLEX_TEXT_LOCKED_TEXT_H_

#include <string>
#include <string_view>
#include <system_error>

#include "platform/locked_file.h"
#include "vorlex/base/form.h"
#include "vorlex/cipher/keystream.h"

namespace vorlex {

// Read the text of `file`, which exists, as ReadText() does, and its form.
// On success, store them and return an empty code; on error, the reason.
std::error_code ReadLockedText(const LockedFile& file,
                               const KeystreamSeed& seed, std::string* text,
                               Form* form);

// Replace the content of `file` as WriteText() does, under the lock the
// caller holds. A `file` that does not exist gets a new file, if its name
// is still free (errc::file_exists otherwise). On success, return an empty
// code; on error, the reason, with the file as it was.
std::error_code WriteLockedText(const LockedFile& file, std::string_view text,
                                Form form, const KeystreamSeed& seed);

}  // namespace vorlex

#endif  // VORLEX_TEXT_LOCKED_TEXT_H_
