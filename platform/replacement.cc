#include "platform/replacement.h"

#include <cstdio>

#include "platform/file.h"
#include "platform/locked_file.h"
#include "platform/replacement_steps.h"

namespace vorlex {

namespace {

// Tries at a free temporary name before giving up.
constexpr int kNameAttempts = 100;
// The stream writes to the file 64 KiB at a time: few calls for a large file.
constexpr size_t kStreamBufferSize = 64 * 1024;

}  // namespace

std::error_code MakeTemporaryName(
    const std::string& target,
    const std::function<std::error_code(const std::string& name)>& make,
    std::string* made) {
  std::string name = target + kTemporaryMark;
  const size_t first = name.size();
  name.resize(first + kTemporaryRandomLength);
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    unsigned char random[kTemporaryRandomLength];
    if (std::error_code error = RandomBytes(random, sizeof random)) {
      return error;
    }
    for (size_t i = 0; i < sizeof random; ++i) {
      name[first + i] =
          kTemporaryAlphabet[random[i] % (sizeof kTemporaryAlphabet - 1)];
    }
    std::error_code error = make(name);
    if (!error) {
      // Moved, not copied: nothing is allocated between the making of the
      // name and its note, which puts it back if anything fails later.
      *made = std::move(name);
      return {};
    }
    if (!IsGeneric(error, std::errc::file_exists)) return error;
  }
  return std::make_error_code(std::errc::file_exists);
}

void Forget(PendingName* pending) {
  DropPendingName(*pending);
  *pending = -1;
}

Replacement::Replacement(const LockedFile& target) : target_(target) {}

Replacement::~Replacement() {
  UniqueFd(fd_).reset();
  if (committed_) return;
  NameChange held;
  // No one is left to tell of a failure here; what stays is left for the
  // next rewrite, as after a kill (also where putting back runs out of
  // memory for a name).
  try {
    static_cast<void>(Undo(std::error_code()));
  } catch (const std::bad_alloc&) {
  }
  Forget(&pending_temp_);
  Forget(&pending_move_);
  Forget(&pending_backup_);
}

std::error_code Replacement::Register(const std::string& name,
                                      const char* restoreAs,
                                      PendingName* pending) const {
  *pending = AddPendingName(target_.folder(), name.c_str(), restoreAs);
  if (*pending < 0) return std::make_error_code(std::errc::no_buffer_space);
  return {};
}

std::error_code Replacement::StreamOnNewFile(FILE** stream) {
  // The stream gets its own descriptor, so that fd_ stays open for the
  // later steps after the caller has closed the stream.
  // Given no buffer, the C library would take the file system's block size
  // (4 KiB here) and ignore the size asked for. Made first: a failure to
  // make it leaves no stream behind.
  stream_buffer_.reset(new char[kStreamBufferSize]);
  UniqueFd stream_fd;
  if (std::error_code error = Duplicate(fd_, &stream_fd)) return error;
  if (std::error_code error = StreamOf(&stream_fd, "w", stream)) return error;
  setvbuf(*stream, stream_buffer_.get(), _IOFBF, kStreamBufferSize);
  return {};
}

}  // namespace vorlex
