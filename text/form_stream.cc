#include "text/form_stream.h"

#include <algorithm>
#include <new>

namespace vorlex {

bool IsWritableForm(Form form) {
  return form == Form::kPlain || form == Form::kPlainWithoutHeader ||
         form == Form::kEncoded;
}

FormStream::FormStream(std::FILE* stream, Form form,
                       const KeystreamSeed& seed) {
  if (form == Form::kPlainWithoutHeader) {
    raw_ = stream;
    return;
  }
  try {
    coded_.reset(new CodedTextFile(stream, "w", seed.state, seed.counter,
                                   /*plainOutput=*/form != Form::kEncoded));
  } catch (const std::bad_alloc&) {
    // A line file never made, or made half, closes nothing.
    std::fclose(stream);
    throw;
  }
}

FormStream::~FormStream() {
  if (raw_ != nullptr) std::fclose(raw_);
}

bool FormStream::Write(std::string_view bytes) {
  if (raw_ != nullptr) {
    failed_ |= std::fwrite(bytes.data(), 1, bytes.size(), raw_) != bytes.size();
    return !failed_;
  }
  // The line file takes a line buffer at a time; the keystream runs on
  // across the cuts.
  for (size_t at = 0; at < bytes.size();) {
    const int32_t piece = static_cast<int32_t>(
        std::min<size_t>(bytes.size() - at, kLineBufferSize - 1));
    if (coded_->WriteText(bytes.data() + at, piece) != piece) return false;
    at += static_cast<size_t>(piece);
  }
  return true;
}

bool FormStream::Close() {
  if (raw_ == nullptr) return coded_->Close();
  const bool closed = std::fclose(raw_) == 0;
  raw_ = nullptr;
  return closed && !failed_;
}

}  // namespace vorlex
