#include "cipher/keystream.h"

namespace vorlex {

namespace {

constexpr uint32_t kRegisterMask = (1u << 29) - 1;
constexpr int kRegisterTopBit = 28;
constexpr int32_t kAlphabetSize = 95;
constexpr unsigned kFirstPrintable = 32;

// Parse one unsigned decimal or 0x-hex number at `*cursor` that is at most
// `limit`. On success, advance `*cursor` past it, store it and return true.
bool ParseNumber(const char** cursor, uint64_t limit, uint64_t* number) {
  const char* p = *cursor;
  unsigned base = 10;
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
    base = 16;
    p += 2;
  }
  uint64_t value = 0;
  const char* digits = p;
  for (;; ++p) {
    unsigned digit;
    if (*p >= '0' && *p <= '9') {
      digit = *p - '0';
    } else if (base == 16 && *p >= 'a' && *p <= 'f') {
      digit = *p - 'a' + 10;
    } else if (base == 16 && *p >= 'A' && *p <= 'F') {
      digit = *p - 'A' + 10;
    } else {
      break;
    }
    value = value * base + digit;
    if (value > limit) return false;
  }
  if (p == digits) return false;
  *cursor = p;
  *number = value;
  return true;
}

}  // namespace

int32_t ReduceMod95(int32_t value) {
  int32_t remainder = value % kAlphabetSize;
  return remainder < 0 ? remainder + kAlphabetSize : remainder;
}

void TransformKeystream(char* buffer, size_t length, int32_t* state,
                        int32_t* counter) {
  // The state update is done in unsigned arithmetic, so it wraps modulo 2^32
  // for any initial state a caller may give.
  uint32_t next_state = static_cast<uint32_t>(*state);
  int32_t position = *counter;
  for (size_t i = 0; i < length; ++i) {
    // The byte as a signed character, so bytes 128 to 255 are not printable.
    int32_t c = static_cast<signed char>(buffer[i]);
    uint32_t index = static_cast<uint32_t>(c) - kFirstPrintable;
    if (index >= static_cast<uint32_t>(kAlphabetSize)) continue;

    uint32_t s = next_state & kRegisterMask;
    // XOR in the feedback mask when bit 28 is set, without a branch.
    s ^= static_cast<uint32_t>(kFeedbackMask) & (0u - (s >> kRegisterTopBit));
    int32_t key = static_cast<int32_t>(s % kAlphabetSize);
    int32_t output =
        ReduceMod95(key - static_cast<int32_t>(index)) + kFirstPrintable;

    // Written so that no counter a caller may give can overflow.
    position = position >= kCounterLimit - 1 ? 0 : position + 1;
    next_state = static_cast<uint32_t>(c) + 2 * s +
                 static_cast<uint32_t>(position) +
                 static_cast<uint32_t>(output);
    buffer[i] = static_cast<char>(output);
  }
  *state = static_cast<int32_t>(next_state);
  *counter = position;
}

bool ParseKeystreamSeed(const char* text, KeystreamSeed* seed) {
  const char* p = text;
  bool negative = *p == '-';
  if (negative) ++p;
  uint64_t state;
  uint64_t counter;
  if (!ParseNumber(&p, negative ? 1ull << 31 : UINT32_MAX, &state)) {
    return false;
  }
  if (*p++ != ',') return false;
  if (!ParseNumber(&p, kCounterLimit - 1, &counter)) return false;
  if (*p != '\0') return false;
  uint32_t state_bits = static_cast<uint32_t>(state);
  if (negative) state_bits = 0u - state_bits;
  seed->state = static_cast<int32_t>(state_bits);
  seed->counter = static_cast<int32_t>(counter);
  return true;
}

}  // namespace vorlex
