// The keystream cipher of the encoded file format.
//
// A running-key substitution over the 95 printable ASCII characters (byte
// values 32 to 126). The key for each character comes from a 29-bit register
// that is updated after every printable character, from that character's
// value before and after the step and from a position counter. The
// transformation is its own inverse: the same routine, started from the same
// state and counter, enciphers plain text and deciphers enciphered text.
// Every other byte (line ends, tabs, NUL and other control characters, DEL,
// bytes 128 to 255) passes through unchanged and does not advance the
// keystream.

#ifndef VORLEX_CIPHER_KEYSTREAM_H_
#define VORLEX_CIPHER_KEYSTREAM_H_

#include <cstddef>
#include <cstdint>

#include "vorlex/export.h"

namespace vorlex {

// The format's constants. Every encoded file depends on them: a file
// enciphered with other values does not decipher with these.

// XORed into the register whenever its top bit (bit 28) is set.
constexpr int32_t kFeedbackMask = 0x04C11DB7;
// The position counter runs from 0 to kCounterLimit - 1 and then wraps to 0.
constexpr int32_t kCounterLimit = 65521;

// Where a keystream starts. The state may be any value (it is reduced to 29
// bits before its first use); the counter lies in 0 to kCounterLimit - 1.
struct KeystreamSeed {
  int32_t state;
  int32_t counter;
};

// The seed every stream starts from unless the user names another.
constexpr KeystreamSeed kDefaultSeed = {0x1E3779B9, 4093};

// Return the floored remainder of `value` modulo 95, always in 0 to 94: -1
// gives 94, -95 gives 0.
VORLEX_EXPORT int32_t ReduceMod95(int32_t value);

// Transform the first `length` bytes of `buffer` in place, using and
// advancing `*state` and `*counter`. Transforming a text in one call or cut
// into several calls at any points gives the same bytes and the same final
// state and counter.
VORLEX_EXPORT void TransformKeystream(char* buffer, size_t length,
                                      int32_t* state, int32_t* counter);

// The same, reading the `length` bytes at `input` and writing the result to
// `output`: a copy and its transformation in one pass. The two may be the
// same buffer but must not overlap otherwise.
VORLEX_EXPORT void TransformKeystream(const char* input, char* output,
                                      size_t length, int32_t* state,
                                      int32_t* counter);

// Parse a seed written "STATE,COUNTER", each number decimal or 0x-hex. STATE
// is any 32-bit value, signed or unsigned (taken modulo 2^32); COUNTER lies
// in 0 to kCounterLimit - 1. No blanks are allowed. On success, store the
// seed in `*seed` and return true; on error, return false and leave `*seed`
// unchanged.
VORLEX_EXPORT bool ParseKeystreamSeed(const char* text, KeystreamSeed* seed);

// The environment variable in which a user names their own seed, for every
// program that reads or writes their files.
constexpr char kSeedVariable[] = "VORLEX_SEED";

// Store in `*seed` the seed kSeedVariable names, or kDefaultSeed when it is
// unset or empty, and return true. If it is set to no valid seed, return
// false and leave `*seed` unchanged.
//
// Call it for files that are the user's, which they also encode, read or
// edit with the vorlex command: both then use the seed the user chose. An
// application that keeps files of its own only may pass a fixed seed of
// its own instead, and then must not read the user's.
VORLEX_EXPORT bool SeedFromEnvironment(KeystreamSeed* seed);

}  // namespace vorlex

#endif  // VORLEX_CIPHER_KEYSTREAM_H_
