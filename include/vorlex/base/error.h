// The library's own error codes, for what the system has no word for.
//
// Every operation of the library reports failure as a std::error_code: the
// system's own (std::errc::no_such_file_or_directory, permission_denied,
// no_space_on_device, ...) where the system gave the reason, and one of
// these otherwise. Compare with `code == vorlex::Error::kAlreadyInForm`.

#ifndef VORLEX_BASE_ERROR_H_
#define VORLEX_BASE_ERROR_H_

#include <system_error>

#include "vorlex/export.h"

namespace vorlex {

enum class Error {
  // The name is a folder, a device, a FIFO or anything but a regular file.
  kNotRegularFile = 1,
  // A conversion asked for the form the file already has; nothing was done.
  kAlreadyInForm,
  // The name named another file each time it was opened and locked:
  // someone keeps replacing it.
  kNameKeepsChanging,
  // A NUL byte near the start: the file looks binary, not like text.
  kLooksBinary,
  // The file looks encoded under another keystream seed (Form::kOtherSeed).
  kOtherSeed,
  // The file has other names (hard links), which a rewrite would leave
  // holding the old content.
  kHasOtherLinks,
  // A change of seed found the file encoded under neither seed.
  kNotEncoded,
};

// The category of vorlex::Error codes; its name() is "vorlex".
VORLEX_EXPORT const std::error_category& ErrorCategory();

VORLEX_EXPORT std::error_code make_error_code(Error error);

}  // namespace vorlex

namespace std {
template <>
struct is_error_code_enum<vorlex::Error> : true_type {};
}  // namespace std

#endif  // VORLEX_BASE_ERROR_H_
