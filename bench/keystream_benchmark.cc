// The cipher kernel's speed over an in-memory text, beside the
// straightforward loop written step by step from the cipher's definition.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "test/keystream_by_definition.h"
#include "vorlex/cipher/keystream.h"

namespace {

// About 1 MiB of text shaped like source code: lines of printable
// characters with spaces, tabs and line feeds.
std::string MakeText() {
  std::string text;
  unsigned seed = 12345;
  while (text.size() < (1u << 20)) {
    seed = seed * 1103515245u + 12345u;
    unsigned length = 10 + (seed >> 16) % 70;
    if ((seed >> 8) % 4 == 0) text += '\t';
    for (unsigned i = 0; i < length; ++i) {
      seed = seed * 1103515245u + 12345u;
      unsigned draw = (seed >> 16) % 100;
      text += draw < 15 ? ' ' : static_cast<char>(33 + draw % 94);
    }
    text += '\n';
  }
  return text;
}

template <void (*Kernel)(char*, size_t, int32_t*, int32_t*)>
void BM_Transform(benchmark::State& bench) {
  std::string text = MakeText();
  int32_t state = vorlex::kDefaultSeed.state;
  int32_t counter = vorlex::kDefaultSeed.counter;
  for (auto _ : bench) {
    Kernel(&text[0], text.size(), &state, &counter);
    benchmark::DoNotOptimize(text.data());
    benchmark::ClobberMemory();
  }
  bench.SetBytesProcessed(static_cast<int64_t>(bench.iterations()) *
                          static_cast<int64_t>(text.size()));
}

BENCHMARK_TEMPLATE(BM_Transform, vorlex::TransformKeystream)
    ->Name("Transform/library");
BENCHMARK_TEMPLATE(BM_Transform, vorlex::TransformByDefinition)
    ->Name("Transform/straightforward");

// Refuse to time a kernel that gives other bytes than the definition.
bool KernelsAgree() {
  std::string text = MakeText();
  std::string expected = text;
  int32_t state = vorlex::kDefaultSeed.state;
  int32_t counter = vorlex::kDefaultSeed.counter;
  int32_t expected_state = state;
  int32_t expected_counter = counter;
  vorlex::TransformKeystream(&text[0], text.size(), &state, &counter);
  vorlex::TransformByDefinition(&expected[0], expected.size(), &expected_state,
                                &expected_counter);
  return text == expected && state == expected_state &&
         counter == expected_counter;
}

}  // namespace

int main(int argc, char** argv) {
  if (!KernelsAgree()) {
    std::fprintf(stderr, "the library kernel differs from the definition\n");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
