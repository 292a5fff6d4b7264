// The conversion of one file in place between its plain and encoded forms.

#ifndef VORLEX_TOOL_CONVERT_H_
#define VORLEX_TOOL_CONVERT_H_

#include <string>

#include "cipher/keystream.h"

namespace vorlex {

enum class ConversionResult {
  kConverted,           // the file holds the other form, the backup the old
  kAlreadyEncoded,      // encode-only on an encoded file: nothing was done
  kCannotOpenForRead,   // no such regular file, or it could not be moved
                        // to the backup name or opened
  kCannotOpenForWrite,  // the new file could not be created
  kReadFailed,          // reading the old content failed part-way
  kWriteFailed,         // writing, flushing or closing the new file failed
};

// Convert the regular file `name` in place: an encoded file becomes plain,
// a plain file encoded, both with the header line first. With `encodeOnly`,
// an encoded file is left alone. Both directions start the keystream at
// `seed`. The old content is kept under `name` + ".bak". The new content is
// written beside the file and takes its name only once it is complete, with
// the old file's owner, group and permission bits.
//
// On success, return kConverted. On any failure, the file holds exactly its
// old content under its own name again, nothing half written is left, and
// the result says what failed.
ConversionResult ConvertFile(const std::string& name, bool encodeOnly,
                             const KeystreamSeed& seed);

}  // namespace vorlex

#endif  // VORLEX_TOOL_CONVERT_H_
