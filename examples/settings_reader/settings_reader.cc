// settings_reader: prints the settings ("key = value" lines) of a file that
// may be plain or encoded, as "key=value", one a line. Comment and blank
// lines are skipped; lines of any length and CRLF line ends are read right.
// The keystream seed comes from VORLEX_SEED, as for Vorlex.exe, so both
// agree on which files are encoded.

#include <vorlex/vorlex.h>

#include <cstdio>
#include <string>

namespace {

// `text` without the white space at its ends.
std::string Trimmed(const std::string& text) {
  const char* const kWhiteSpace = " \t\r\n\v\f";
  size_t first = text.find_first_not_of(kWhiteSpace);
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(kWhiteSpace) - first + 1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: settings_reader FILE\n");
    return 2;
  }
  vorlex::ReadOptions options;
  options.skipComments = true;
  if (!vorlex::SeedFromEnvironment(&options.seed)) {
    std::fprintf(stderr, "settings_reader: invalid VORLEX_SEED\n");
    return 2;
  }

  vorlex::LineReader settings(argv[1], options);
  std::string line;
  while (settings.Next(&line)) {
    size_t equals = line.find('=');
    if (equals == std::string::npos) {
      std::fprintf(stderr, "settings_reader: not a setting: %s\n",
                   line.c_str());
      return 1;
    }
    std::string key = Trimmed(line.substr(0, equals));
    std::string value = Trimmed(line.substr(equals + 1));
    if (std::printf("%s=%s\n", key.c_str(), value.c_str()) < 0) return 1;
  }
  if (settings.error()) {
    std::fprintf(stderr, "settings_reader: %s: %s\n", argv[1],
                 settings.error().message().c_str());
    return 1;
  }
  return std::fclose(stdout) == 0 ? 0 : 1;
}
