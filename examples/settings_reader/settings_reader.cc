// settings_reader: prints the settings ("key = value" lines) of a file that
// may be plain or encoded, as "key=value", one a line. Comment and blank
// lines are skipped. The keystream seed comes from VORLEX_SEED, as for
// Vorlex.exe, so both agree on which files are encoded.

#include <vorlex/cipher/keystream.h>
#include <vorlex/linefile/coded_text_file.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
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
  vorlex::KeystreamSeed seed = vorlex::kDefaultSeed;
  const char* seed_text = std::getenv("VORLEX_SEED");
  if (seed_text != nullptr && *seed_text != '\0' &&
      !vorlex::ParseKeystreamSeed(seed_text, &seed)) {
    std::fprintf(stderr, "settings_reader: invalid VORLEX_SEED\n");
    return 1;
  }

  // The comment filter is on from construction: only settings come back.
  vorlex::CodedTextFile settings(argv[1], "r", seed.state, seed.counter, false);
  if (!settings.isOpen) {
    std::fprintf(stderr, "settings_reader: cannot open %s\n", argv[1]);
    return 1;
  }
  char line[vorlex::kLineBufferSize];
  int32_t length;
  while ((length = settings.ReadLine(line, sizeof line)) >= 0) {
    const char* equals =
        static_cast<const char*>(std::memchr(line, '=', length));
    if (equals == nullptr) {
      std::fprintf(stderr, "settings_reader: not a setting: %s\n", line);
      return 1;
    }
    const char* end = line + length;
    std::string key =
        Trimmed(std::string(static_cast<const char*>(line), equals));
    std::string value = Trimmed(std::string(equals + 1, end));
    if (std::printf("%s=%s\n", key.c_str(), value.c_str()) < 0) return 1;
  }
  if (settings.HasFailed()) {
    std::fprintf(stderr, "settings_reader: cannot read %s\n", argv[1]);
    return 1;
  }
  return std::fclose(stdout) == 0 ? 0 : 1;
}
