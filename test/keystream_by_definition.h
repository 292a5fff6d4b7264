// The keystream cipher written step by step from its definition, with none
// of the library kernel's shortcuts: the yardstick that the kernel must match
// byte for byte, in the tests, the fuzzer and the benchmark.

#ifndef VORLEX_TEST_KEYSTREAM_BY_DEFINITION_H_
#define VORLEX_TEST_KEYSTREAM_BY_DEFINITION_H_

#include <cstddef>
#include <cstdint>

#include "vorlex/cipher/keystream.h"

namespace vorlex {

inline void TransformByDefinition(char* buffer, size_t length, int32_t* state,
                                  int32_t* counter) {
  for (size_t i = 0; i < length; ++i) {
    int32_t c = static_cast<signed char>(buffer[i]);
    if (c < 32 || c > 126) continue;
    int32_t s = *state & 0x1FFFFFFF;
    if (s & 0x10000000) s ^= kFeedbackMask;
    *state = s;
    int32_t k = s % 95;
    int32_t o = ReduceMod95(k - (c - 32)) + 32;
    *counter += 1;
    if (*counter >= kCounterLimit) *counter = 0;
    // In unsigned arithmetic only because a caller's initial counter may be
    // out of range; for a counter in range the sum stays below 2^31.
    *state = static_cast<int32_t>(static_cast<uint32_t>(c) + 2u * s +
                                  static_cast<uint32_t>(*counter) + o);
    buffer[i] = static_cast<char>(o);
  }
}

}  // namespace vorlex

#endif  // VORLEX_TEST_KEYSTREAM_BY_DEFINITION_H_
