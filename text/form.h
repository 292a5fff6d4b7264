// The forms a converted file comes in.

#ifndef VORLEX_TEXT_FORM_H_
#define VORLEX_TEXT_FORM_H_

namespace vorlex {

enum class Form {
  // Readable text after the header line "ZEB Version 2 Revision 13".
  kPlain,
  // Readable text with no header line, such as a file written by hand.
  kPlainWithoutHeader,
  // The header line and the text, every printable character enciphered.
  kEncoded,
};

}  // namespace vorlex

#endif  // VORLEX_TEXT_FORM_H_
