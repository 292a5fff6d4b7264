#include "cipher/keystream.h"

namespace vorlex {

namespace {

// The register is 29 bits wide; its top bit decides the feedback.
constexpr uint32_t kRegisterMask = (1u << 29) - 1;
constexpr uint32_t kRegisterTopBit = 1u << 28;
// The alphabet: the printable characters 32 (space) to 126 ("~").
constexpr uint32_t kAlphabetSize = 95;
constexpr uint32_t kFirstPrintable = 32;

// The key is the register modulo 95, on the path that every step of the
// keystream waits for. It is computed as the fraction of register / 95
// scaled by 2^64 (one multiplication, wrapping), times 95, high half: two
// multiplications, where a division by a constant takes more steps. This is
// exact for every 32-bit value (Lemire, Kaser and Kurz, "Faster remainder by
// direct computation", 2019).
uint32_t RegisterMod95(uint32_t s) {
  __extension__ typedef unsigned __int128 Product;
  constexpr uint64_t kScaledReciprocal = UINT64_MAX / kAlphabetSize + 1;
  uint64_t fraction = kScaledReciprocal * s;
  return static_cast<uint32_t>(
      (static_cast<Product>(fraction) * kAlphabetSize) >> 64);
}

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
  constexpr int32_t kModulus = kAlphabetSize;
  int32_t remainder = value % kModulus;
  return remainder < 0 ? remainder + kModulus : remainder;
}

void TransformKeystream(char* buffer, size_t length, int32_t* state,
                        int32_t* counter) {
  // The state is kept in unsigned arithmetic, so the update wraps modulo
  // 2^32 for any initial state a caller may give. The keystream is serial:
  // each step needs the state the step before left, so the loop keeps that
  // chain short: the key is the one division, and the rest is selects.
  uint32_t next_state = static_cast<uint32_t>(*state);
  int32_t position = *counter;
  for (size_t i = 0; i < length; ++i) {
    // The byte as a signed character, so bytes 128 to 255 are not printable;
    // as an index into the alphabet, everything else wraps above it.
    uint32_t index =
        static_cast<uint32_t>(static_cast<signed char>(buffer[i])) -
        kFirstPrintable;
    if (index >= kAlphabetSize) continue;

    uint32_t s = next_state & kRegisterMask;
    if (s & kRegisterTopBit) s ^= static_cast<uint32_t>(kFeedbackMask);
    uint32_t key = RegisterMod95(s);
    // The output's index is key - index, taken modulo 95.
    uint32_t wrap = index > key ? kAlphabetSize : 0;
    uint32_t output = key - index + wrap + kFirstPrintable;
    // Written so that no counter a caller may give can overflow.
    position = position >= kCounterLimit - 1 ? 0 : position + 1;
    // The input and output characters enter the update as their sum,
    // (index + 32) + output, which is key + 64 + wrap whichever of the two
    // was the input: that is what makes the cipher its own inverse.
    next_state = 2 * s + static_cast<uint32_t>(position) + key +
                 2 * kFirstPrintable + wrap;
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
