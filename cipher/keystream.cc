#include "vorlex/cipher/keystream.h"

#include <cstdlib>

namespace vorlex {

namespace {

// The register is 29 bits wide; its top bit decides the feedback.
constexpr uint32_t kRegisterMask = (1u << 29) - 1;
constexpr uint32_t kRegisterTopBit = 1u << 28;
// The alphabet: the printable characters 32 (space) to 126 ("~").
constexpr uint32_t kAlphabetSize = 95;
constexpr uint32_t kFirstPrintable = 32;

// Remainders modulo 95 by direct computation (Lemire, Kaser and Kurz,
// "Faster remainder by direct computation", 2019): the fraction of v / 95,
// scaled by 2^64, is v * kScaledReciprocal with the product wrapping, and the
// high half of fraction * 95 is v mod 95, exactly for every 32-bit v. Two
// multiplications, where a division by a constant takes more steps.
__extension__ typedef unsigned __int128 Product;
constexpr uint64_t kScaledReciprocal = UINT64_MAX / kAlphabetSize + 1;

constexpr uint64_t FractionOf(uint32_t v) { return kScaledReciprocal * v; }

uint32_t RemainderOf(uint64_t fraction) {
  return static_cast<uint32_t>(
      (static_cast<Product>(fraction) * kAlphabetSize) >> 64);
}

// The fraction is linear in v, modulo 2^64. Adding FractionOf(95 - index) to
// FractionOf(s) gives FractionOf(s + 95 - index), whose remainder is
// (s - index) mod 95: the output's index, with no compare and no select.
struct IndexOffsets {
  uint64_t of[kAlphabetSize];
};

constexpr IndexOffsets MakeIndexOffsets() {
  IndexOffsets offsets{};
  for (uint32_t index = 0; index < kAlphabetSize; ++index) {
    offsets.of[index] = FractionOf(kAlphabetSize - index);
  }
  return offsets;
}

constexpr IndexOffsets kIndexOffsets = MakeIndexOffsets();

// The register a step starts from: the state cut to 29 bits, and the
// feedback applied when the top bit is set.
uint32_t RegisterOf(uint32_t state) {
  uint32_t s = state & kRegisterMask;
  if (s & kRegisterTopBit) s ^= static_cast<uint32_t>(kFeedbackMask);
  return s;
}

// A step adds an output index, at most 94, to a sum known before it. When
// that sum's bits below the top bit are under this bound, the addition cannot
// carry into the top bit or above it.
constexpr uint32_t kBelowTopBit = kRegisterTopBit - 1;
constexpr uint32_t kCarryFreeBound = kRegisterTopBit - (kAlphabetSize - 1);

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
  TransformKeystream(buffer, buffer, length, state, counter);
}

void TransformKeystream(const char* input, char* output, size_t length,
                        int32_t* state, int32_t* counter) {
  // The keystream is serial: each step needs the register the step before
  // left. So the loop keeps that chain short: two multiplications, an
  // addition and an exclusive or per printable character. Everything else
  // (the counter, the byte, the next state) hangs off the chain. The state
  // is kept in unsigned arithmetic, so it wraps modulo 2^32 for any initial
  // state a caller may give.
  uint32_t next_state = static_cast<uint32_t>(*state);
  uint32_t s = RegisterOf(next_state);
  int32_t position = *counter;
  for (size_t i = 0; i < length; ++i) {
    // The byte as a signed character, so bytes 128 to 255 are not printable;
    // as an index into the alphabet, everything else wraps above it.
    char byte = input[i];
    uint32_t index =
        static_cast<uint32_t>(static_cast<signed char>(byte)) - kFirstPrintable;
    if (index >= kAlphabetSize) {
      output[i] = byte;
      continue;
    }

    uint32_t output_index =
        RemainderOf(FractionOf(s) + kIndexOffsets.of[index]);
    output[i] = static_cast<char>(output_index + kFirstPrintable);
    // Written so that no counter a caller may give can overflow.
    position = position >= kCounterLimit - 1 ? 0 : position + 1;
    // The state update adds the input and the output character, which is
    // the same sum whichever of the two was the input: that is what makes
    // the cipher its own inverse.
    uint32_t known_part =
        2 * s + static_cast<uint32_t>(position) + 2 * kFirstPrintable + index;
    next_state = known_part + output_index;
    // The next register, taken from the part known before the output when
    // adding the output leaves bit 28 and above alone: it then has the same
    // top bit, and cutting to 29 bits commutes with the addition. Otherwise
    // (about once in a million steps) it is taken from the state.
    if (__builtin_expect((known_part & kBelowTopBit) < kCarryFreeBound, 1)) {
      uint32_t feedback = known_part & kRegisterTopBit
                              ? static_cast<uint32_t>(kFeedbackMask)
                              : 0;
      s = ((known_part & kRegisterMask) + output_index) ^ feedback;
    } else {
      s = RegisterOf(next_state);
    }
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

bool SeedFromEnvironment(KeystreamSeed* seed) {
  const char* text = std::getenv(kSeedVariable);
  if (text == nullptr || *text == '\0') {
    *seed = kDefaultSeed;
    return true;
  }
  return ParseKeystreamSeed(text, seed);
}

}  // namespace vorlex
