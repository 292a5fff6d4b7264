// Opening a plain or encoded file for reading, with the reason on failure.

#ifndef VORLEX_TEXT_CODED_INPUT_H_
#define VORLEX_TEXT_CODED_INPUT_H_

#include <cstdint>
#include <memory>
#include <string>
#include <system_error>

#include "platform/file.h"
#include "text/sequential_reader.h"
#include "vorlex/base/form.h"
#include "vorlex/cipher/keystream.h"
#include "vorlex/linefile/coded_text_file.h"

namespace vorlex {

// The header line as writers write it, without its line end:
// "ZEB Version 2 Revision 13".
const std::string& HeaderLine();

// Open `path` and recognise its form with the keystream started at `seed`.
// On success, store a reader in `*file`, positioned after the header and
// with its comment filter off, store the form in `*form` and return an
// empty code; a file of Form::kOtherSeed is read as plain text without a
// header. On error, return the system's reason: opening failed, the name
// is a folder (is_a_directory), or reading failed while recognising the
// form (io_error).
std::error_code OpenCodedInput(const std::string& path,
                               const KeystreamSeed& seed,
                               std::unique_ptr<CodedTextFile>* file,
                               Form* form);

// The same on `fd`, which the reader takes over (and closes on error).
std::error_code OpenCodedDescriptor(int fd, const KeystreamSeed& seed,
                                    std::unique_ptr<CodedTextFile>* file,
                                    Form* form);

// Where the text of a file begins, and in what form.
struct TextStart {
  Form form = Form::kPlainWithoutHeader;
  // The offset of the text's first byte, after the header line if any.
  int64_t offset = 0;
  // For Form::kEncoded: the keystream that deciphers the text from there.
  KeystreamSeed keystream = kDefaultSeed;
};

// Recognise the form of the file behind `fd` with the keystream started at
// `seed`, reading it from its start on a second descriptor, which shares
// the offset of `fd`: that offset is left anywhere. With
// `exactHeader`, a plain header counts only as the exact line the format
// writes, HeaderLine() and LF or CR LF, and the text begins after it; any
// other first line is text (Form::kPlainWithoutHeader). Without it, a
// plain header is recognised as CodedTextFile does. On success, store what
// was found in `*start` and return an empty code; on error, the reason:
// io_error for any read or seek that failed while recognising.
std::error_code FindTextStart(int fd, const KeystreamSeed& seed,
                              bool exactHeader, TextStart* start);

// The same, for callers that read the file's text: a file that looks
// encoded under another seed is refused (Error::kOtherSeed), as no text
// can be read from it.
std::error_code OpenTextReader(const std::string& path,
                               const KeystreamSeed& seed,
                               std::unique_ptr<CodedTextFile>* file,
                               Form* form);
std::error_code OpenTextReader(int fd, const KeystreamSeed& seed,
                               std::unique_ptr<CodedTextFile>* file,
                               Form* form);

// For input that can be read only once, front to back (a pipe): read from
// where `input` stands until `*head` holds the kJudgedPrefixSize bytes that
// recognising the form looks at, or the input ends, and store in `*copy` a
// descriptor of memory that holds the same bytes and has no name on any
// disk, for FindTextStart(). The caller closes it. On success, return an
// empty code; on error, the reason.
std::error_code ReadHead(SequentialReader* input, std::string* head,
                         UniqueFd* copy);

// Write the text that `file`, a reader opened as above, holds from where it
// stands to `output`: every byte exact, the last line without a line end if
// the file has none there. On success, return an empty code; on error, the
// reason: reading failed (io_error), or writing to `output` did.
std::error_code CopyTextOf(CodedTextFile* file, FILE* output);

// The form `reader` recognised.
Form FormOf(const CodedTextFile& reader);

}  // namespace vorlex

#endif  // VORLEX_TEXT_CODED_INPUT_H_
