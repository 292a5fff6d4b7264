// Opening a plain or encoded file for reading, with the reason on failure.

#ifndef VORLEX_TEXT_CODED_INPUT_H_
#define VORLEX_TEXT_CODED_INPUT_H_

#include <memory>
#include <string>
#include <system_error>

#include "cipher/keystream.h"
#include "linefile/coded_text_file.h"
#include "text/form.h"

namespace vorlex {

// Open `path` and recognise its form with the keystream started at `seed`.
// On success, store a reader in `*file`, positioned after the header and
// with its comment filter off, store the form in `*form` and return an
// empty code. On error, return the system's reason: opening failed, the
// name is a folder (is_a_directory), or reading failed while recognising
// the form (io_error).
std::error_code OpenCodedInput(const std::string& path,
                               const KeystreamSeed& seed,
                               std::unique_ptr<CodedTextFile>* file,
                               Form* form);

// The same on `fd`, which the reader takes over (and closes on error).
std::error_code OpenCodedDescriptor(int fd, const KeystreamSeed& seed,
                                    std::unique_ptr<CodedTextFile>* file,
                                    Form* form);

// Write the text that `file`, a reader opened as above, holds from where it
// stands to `output`: every byte exact, the last line without a line end if
// the file has none there. On success, return an empty code; on error, the
// reason: reading failed (io_error), or writing to `output` did.
std::error_code CopyTextOf(CodedTextFile* file, FILE* output);

// The form `reader` recognised.
Form FormOf(const CodedTextFile& reader);

}  // namespace vorlex

#endif  // VORLEX_TEXT_CODED_INPUT_H_
