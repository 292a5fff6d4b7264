#include "vorlex/text/line_writer.h"

#include <errno.h>

#include <new>
#include <optional>

#include "platform/last_error.h"
#include "platform/locked_file.h"
#include "platform/replacement.h"
#include "text/form_stream.h"

namespace vorlex {

struct LineWriter::State {
  LockedFile file;
  // The empty file made to hold the lock on a name that was free, removed
  // again unless the new content takes its place.
  std::optional<NewFileUnlessSaved> made;
  std::optional<Replacement> replacement;
  std::optional<FormStream> stream;
  std::error_code error;

  void Start(const std::string& path, Form form, const KeystreamSeed& seed);
};

void LineWriter::State::Start(const std::string& path, Form form,
                              const KeystreamSeed& seed) {
  if (!IsWritableForm(form)) {
    error = std::make_error_code(std::errc::invalid_argument);
    return;
  }
  // A name that is free gets an empty file to lock, so that writers of a
  // new file take turns as well.
  bool made_one;
  if ((error = LockOrMake(path, {}, &file, &made_one))) return;
  made.emplace(file, made_one);
  replacement.emplace(file);
  FILE* output;
  if ((error = replacement->Create(&output))) return;
  stream.emplace(output, form, seed);
}

LineWriter::LineWriter(const std::string& path, Form form,
                       const KeystreamSeed& seed) {
  try {
    state_.reset(new State);
    state_->Start(path, form, seed);
  } catch (const std::bad_alloc&) {
    // Kept for Commit(): a writer without state has failed.
    if (state_)
      state_->error = std::make_error_code(std::errc::not_enough_memory);
  }
}

LineWriter::~LineWriter() = default;

void LineWriter::Write(std::string_view line) {
  if (!state_ || state_->error) return;
  errno = 0;
  if (!state_->stream->Write(line) || !state_->stream->Write("\n")) {
    state_->error = LastError();
  }
}

std::error_code LineWriter::Commit() {
  if (committed_) return std::make_error_code(std::errc::invalid_argument);
  committed_ = true;
  if (!state_) return std::make_error_code(std::errc::not_enough_memory);
  std::error_code error = state_->error;
  errno = 0;
  if (!error && !state_->stream->Close()) error = LastError();
  if (!error) error = state_->replacement->Finish();
  if (!error) error = state_->replacement->Sync();
  if (!error) error = state_->replacement->Commit();
  // The lock goes with the rest, so that the next writer of the file, or a
  // run of vorlex, goes on now rather than when this object goes.
  state_.reset();
  return error;
}

}  // namespace vorlex
