// many_lines: writes COUNT numbered lines to FILE, encoded, with a
// LineWriter, which holds no more than a line in memory, then reads them
// back with a LineReader and checks each. Exit status 0 if every line came
// back, 1 otherwise. The keystream seed comes from VORLEX_SEED, as for
// vorlex.

#include <vorlex/vorlex.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// The line numbered `number`, of a length that varies from line to line.
std::string Line(long number) {
  return "line " + std::to_string(number) + ": " +
         std::string(static_cast<size_t>(number % 97), '=');
}

int Failed(const char* path, const char* what, std::error_code error) {
  std::fprintf(stderr, "many_lines: %s: %s: %s\n", path, what,
               error.message().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: many_lines FILE COUNT\n");
    return 2;
  }
  const char* path = argv[1];
  const long count = std::strtol(argv[2], nullptr, 10);
  vorlex::KeystreamSeed seed;
  if (!vorlex::SeedFromEnvironment(&seed)) {
    std::fprintf(stderr, "many_lines: invalid VORLEX_SEED\n");
    return 2;
  }

  vorlex::LineWriter writer(path, vorlex::Form::kEncoded, seed);
  for (long number = 0; number < count; ++number) writer.Write(Line(number));
  if (std::error_code error = writer.Commit()) {
    return Failed(path, "writing", error);
  }

  vorlex::ReadOptions options;
  options.seed = seed;
  vorlex::LineReader reader(path, options);
  std::string line;
  long number = 0;
  while (reader.Next(&line)) {
    if (line != Line(number)) {
      std::fprintf(stderr, "many_lines: %s: line %ld came back changed\n", path,
                   number + 1);
      return 1;
    }
    ++number;
  }
  if (reader.error()) return Failed(path, "reading", reader.error());
  if (number != count || reader.form() != vorlex::Form::kEncoded) {
    std::fprintf(stderr, "many_lines: %s: %ld of %ld lines, %s\n", path, number,
                 count, vorlex::FormName(reader.form()));
    return 1;
  }
  std::printf("%ld lines written and read back\n", count);
  return 0;
}
