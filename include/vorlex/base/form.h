// The forms a converted file comes in.

#ifndef VORLEX_BASE_FORM_H_
#define VORLEX_BASE_FORM_H_

#include "vorlex/export.h"

namespace vorlex {

enum class Form {
  // Readable text after the header line "ZEB Version 2 Revision 13".
  kPlain,
  // Readable text with no header line, such as a file written by hand.
  kPlainWithoutHeader,
  // The header line and the text, every printable character enciphered.
  kEncoded,
  // No header under the seed in use, but a first line as long as an
  // enciphered header and printable bytes spread evenly, as a cipher's
  // output is and natural text never is: most likely encoded under another
  // seed. Readers and conversions refuse it (Error::kOtherSeed) unless told
  // to take it as plain text without a header.
  kOtherSeed,
};

// The words for `form` that `vorlex status` prints: "plain", "plain, no
// header", "encoded", "looks encoded under another seed".
VORLEX_EXPORT const char* FormName(Form form);

}  // namespace vorlex

#endif  // VORLEX_BASE_FORM_H_
