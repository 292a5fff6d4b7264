#include "command/edit.h"

#include <chrono>
#include <string>

#include "base/out_of_memory.h"
#include "platform/edit_session.h"
#include "platform/locked_file.h"
#include "text/locked_text.h"
#include "vorlex/base/error.h"
#include "vorlex/text/text_file.h"

namespace vorlex {

namespace {

// An editor that returns sooner than this cannot have been used: it was
// started in the background, most likely.
constexpr auto kAtOnce = std::chrono::seconds(1);

// The edit: all of EditFile() but what it can only report once every
// object here has cleaned up, or kept the edit: a signal that came, and an
// allocation that failed.
std::error_code Edit(const std::string& path, const KeystreamSeed& seed,
                     const EditHooks& hooks, EditOutcome* outcome) {
  LockedFile file;
  bool made = false;
  // While this waits for the lock, a signal simply ends the process: at
  // most an empty file is made yet, which later edits take for a new one.
  if (std::error_code error = LockOrMake(path, hooks.waiting, &file, &made)) {
    return error;
  }
  EditSignals signals;
  NewFileUnlessSaved new_file(file, made);
  std::string absolute;
  if (std::error_code error = AbsolutePath(file, &absolute)) return error;
  TidyEarlierEdits(absolute, file.name(), hooks.keptFound);
  std::string text;
  Form form = Form::kEncoded;
  // An empty file is new, whoever made it: its text is saved encoded, so
  // that the empty file of an edit that was killed never makes a text
  // plain.
  if (file.facts().size > 0) {
    if (std::error_code error = ReadLockedText(file, seed, &text, &form)) {
      return error;
    }
  }

  PrivateFolder folder;
  // The file's own name tells the editor what kind of text it holds.
  if (std::error_code error = folder.Create(absolute, file.name(), text)) {
    return error;
  }
  std::string kept_copy = folder.copy();
  if (EditSignals::Received() != 0) return {};
  const auto started = std::chrono::steady_clock::now();
  const bool edited_well = RunEditor(folder.copy(), signals);
  const bool at_once = std::chrono::steady_clock::now() - started < kAtOnce;
  // A signal stops the edit whatever the editor's status.
  if (!edited_well && EditSignals::Received() == 0) {
    return std::make_error_code(std::errc::operation_canceled);
  }

  // Read back by name: editors may have replaced the file.
  bool same = false;
  std::error_code error = HoldsText(folder.copy(), text, &same);
  if (!error && same) {
    outcome->returnedAtOnce = at_once && EditSignals::Received() == 0;
    return {};
  }
  // From here until the text is saved the copy stays, whatever happens: a
  // copy that cannot be compared may hold the edit too. Its path was made
  // in advance: once memory has run out, even that may not fit.
  folder.Keep();
  outcome->keptCopy.swap(kept_copy);
  if (EditSignals::Received() != 0) {
    return std::make_error_code(std::errc::interrupted);
  }
  std::string edited;
  if (!error) error = ReadWholeFile(folder.copy(), &edited);
  if (!error) error = WriteLockedText(file, edited, form, seed);
  if (error) return error;
  folder.Release();
  outcome->keptCopy.clear();
  return {};
}

}  // namespace

std::error_code EditFile(const std::string& path, const KeystreamSeed& seed,
                         const EditHooks& hooks, EditOutcome* outcome) {
  *outcome = EditOutcome();
  // What the edit made has cleaned up, or been kept, on the way out.
  std::error_code error =
      OutOfMemoryAsError([&] { return Edit(path, seed, hooks, outcome); });
  outcome->signal = EditSignals::Received();
  return error;
}

}  // namespace vorlex
