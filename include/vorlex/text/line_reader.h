// LineReader: the lines of a plain or encoded file, whole, as strings.

#ifndef VORLEX_TEXT_LINE_READER_H_
#define VORLEX_TEXT_LINE_READER_H_

#include <memory>
#include <string>
#include <system_error>

#include "vorlex/base/form.h"
#include "vorlex/cipher/keystream.h"
#include "vorlex/export.h"

namespace vorlex {

class CodedTextFile;

struct ReadOptions {
  // Where the keystream of an encoded file starts.
  KeystreamSeed seed = kDefaultSeed;
  // Pass over comment lines (the first character that is not white space
  // is "#") and blank lines.
  bool skipComments = false;
  // Keep a carriage return that ends a line; by default it is dropped, so
  // a file with CRLF line ends reads like one with LF.
  bool keepCarriageReturns = false;
};

// Reads a file line by line in whatever form it is: the header line passed
// over, an encoded file deciphered. Lines come whole, of any length,
// without their line end; NUL bytes in them are kept.
//
//   vorlex::LineReader settings("app.conf", {vorlex::kDefaultSeed, true});
//   std::string line;
//   while (settings.Next(&line)) Use(line);
//   if (settings.error()) Complain(settings.error().message());
class VORLEX_EXPORT LineReader {
 public:
  // Open `path` and recognise its form. If that fails, error() says why
  // and Next() returns false at once.
  explicit LineReader(const std::string& path, const ReadOptions& options = {});
  ~LineReader();

  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // On success, store the next line in `*line` and return true. At the end
  // of the file, or on an error (see error()), return false.
  bool Next(std::string* line);

  // The form the file was found in.
  Form form() const { return form_; }

  // Empty while all is well; otherwise why the file could not be opened or
  // read: the system's reason (no_such_file_or_directory,
  // permission_denied, is_a_directory, io_error, not_enough_memory, ...), or
  // Error::kOtherSeed for a file that looks encoded under another seed.
  std::error_code error() const { return error_; }

 private:
  bool NextLine(std::string* line);

  ReadOptions options_;
  std::unique_ptr<CodedTextFile> file_;
  Form form_ = Form::kPlainWithoutHeader;
  std::error_code error_;
};

}  // namespace vorlex

#endif  // VORLEX_TEXT_LINE_READER_H_
