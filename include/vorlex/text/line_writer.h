// LineWriter: a file written line by line, in a form, and put in place
// whole.

#ifndef VORLEX_TEXT_LINE_WRITER_H_
#define VORLEX_TEXT_LINE_WRITER_H_

#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "vorlex/base/form.h"
#include "vorlex/cipher/keystream.h"
#include "vorlex/export.h"

namespace vorlex {

// Writes a new content of a file a line at a time, without holding it all
// in memory, and puts it in place with the same safe rewrite as
// WriteText(): nothing of it shows under the file's name until Commit(),
// which replaces the old content whole.
//
//   vorlex::LineWriter settings("app.conf", vorlex::Form::kEncoded, seed);
//   for (const Setting& setting : settings_to_save)
//   settings.Write(Line(setting)); if (std::error_code error =
//   settings.Commit()) Complain(error.message());
//
// The writer takes the file's lock when it is made, waiting while another
// holds it, and holds it until Commit() or until it goes: two writers of one
// file, or a writer and the vorlex command, take turns, the second waiting for
// the first.
class LineWriter {
 public:
  // Start a new content of `path` in `form`: kPlain (the header line
  // first), kPlainWithoutHeader or kEncoded (enciphered from `seed`). Any
  // other form, and any failure here, is kept for Commit() to return.
  VORLEX_EXPORT LineWriter(const std::string& path, Form form,
                           const KeystreamSeed& seed = kDefaultSeed);
  // Unless committed, leave the file as it was and remove what was
  // written of the new content.
  VORLEX_EXPORT ~LineWriter();

  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  // Append `line` and a line end. A failure is kept for Commit() to return;
  // after one, nothing more is written.
  VORLEX_EXPORT void Write(std::string_view line);

  // Put the new content in place: written out, synced to the disk and
  // renamed over the file's name in one step, the folder synced. An
  // existing file keeps its owner and group (where the system allows),
  // mode, ACL and extended attributes; a new one is made with mode 0600.
  // On success, return an empty code. On error, return the first failure
  // of the writer (invalid_argument for a form that is not written, the
  // system's reason otherwise); the file is then as it was. Call it once.
  [[nodiscard]] VORLEX_EXPORT std::error_code Commit();

 private:
  struct State;
  std::unique_ptr<State> state_;  // null once committed
  bool committed_ = false;
};

}  // namespace vorlex

#endif  // VORLEX_TEXT_LINE_WRITER_H_
