#include "platform/replacement.h"

#include "platform/locked_file.h"
#include "platform/replacement_steps.h"

namespace vorlex {

namespace {

// Tries at a free temporary name before giving up.
constexpr int kNameAttempts = 100;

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
      *made = name;
      return {};
    }
    if (error != std::errc::file_exists) return error;
  }
  return std::make_error_code(std::errc::file_exists);
}

void Forget(PendingName* pending) {
  DropPendingName(*pending);
  *pending = -1;
}

std::error_code Replacement::Register(const std::string& name,
                                      const char* restoreAs,
                                      PendingName* pending) const {
  *pending = AddPendingName(target_.folder(), name.c_str(), restoreAs);
  if (*pending < 0) return std::make_error_code(std::errc::no_buffer_space);
  return {};
}

}  // namespace vorlex
