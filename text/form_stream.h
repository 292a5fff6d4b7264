// Bytes written to a stream in one of the forms a file is written in.

#ifndef VORLEX_TEXT_FORM_STREAM_H_
#define VORLEX_TEXT_FORM_STREAM_H_

#include <cstdio>
#include <memory>
#include <string_view>

#include "vorlex/base/form.h"
#include "vorlex/cipher/keystream.h"
#include "vorlex/linefile/coded_text_file.h"

namespace vorlex {

// Return true for the forms a file can be written in: kPlain,
// kPlainWithoutHeader and kEncoded.
bool IsWritableForm(Form form);

// Takes over `stream` and writes to it in `form`, which must be writable:
// the header line first unless kPlainWithoutHeader, every byte after it
// enciphered from `seed` for kEncoded, the keystream running on across
// writes.
class FormStream {
 public:
  FormStream(std::FILE* stream, Form form, const KeystreamSeed& seed);
  // Close the stream if Close() has not.
  ~FormStream();
  FormStream(const FormStream&) = delete;
  FormStream& operator=(const FormStream&) = delete;

  // Write `bytes`. Return true if the stream took them all.
  bool Write(std::string_view bytes);
  // Write out what is pending and close the stream. Return true if every
  // write and the close succeeded.
  bool Close();

 private:
  std::FILE* raw_ = nullptr;  // kPlainWithoutHeader: no line file
  bool failed_ = false;
  std::unique_ptr<CodedTextFile> coded_;
};

}  // namespace vorlex

#endif  // VORLEX_TEXT_FORM_STREAM_H_
