// Any text, from any starting state: transforming it gives the bytes and the
// final state of the cipher's step-by-step definition, whole or cut at any
// two points, and transforming the result again from the same start
// restores the text.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "test/keystream_by_definition.h"
#include "vorlex/cipher/keystream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first bytes choose the starting state, counter and cuts.
  struct {
    int32_t state;
    uint16_t counter;
    uint16_t first_cut;
    uint16_t second_cut;
  } choice;
  if (size < sizeof choice) return 0;
  std::memcpy(&choice, data, sizeof choice);
  const std::string text(reinterpret_cast<const char*>(data) + sizeof choice,
                         size - sizeof choice);
  const int32_t counter = choice.counter % vorlex::kCounterLimit;
  const size_t first = choice.first_cut % (text.size() + 1);
  const size_t second = first + choice.second_cut % (text.size() - first + 1);

  std::string whole = text;
  int32_t whole_state = choice.state;
  int32_t whole_counter = counter;
  vorlex::TransformKeystream(&whole[0], whole.size(), &whole_state,
                             &whole_counter);

  std::string defined = text;
  int32_t defined_state = choice.state;
  int32_t defined_counter = counter;
  vorlex::TransformByDefinition(&defined[0], defined.size(), &defined_state,
                                &defined_counter);
  if (whole != defined || whole_state != defined_state ||
      whole_counter != defined_counter) {
    std::abort();
  }

  std::string cut = text;
  int32_t cut_state = choice.state;
  int32_t cut_counter = counter;
  vorlex::TransformKeystream(&cut[0], first, &cut_state, &cut_counter);
  vorlex::TransformKeystream(&cut[first], second - first, &cut_state,
                             &cut_counter);
  vorlex::TransformKeystream(&cut[second], cut.size() - second, &cut_state,
                             &cut_counter);
  if (cut != whole || cut_state != whole_state ||
      cut_counter != whole_counter) {
    std::abort();
  }

  int32_t back_state = choice.state;
  int32_t back_counter = counter;
  vorlex::TransformKeystream(&whole[0], whole.size(), &back_state,
                             &back_counter);
  if (whole != text || back_state != cut_state || back_counter != cut_counter) {
    std::abort();
  }
  return 0;
}
