// settings_writer: sets KEY to VALUE in a settings file of "key = value"
// lines and leaves it encoded, whatever form it had. The line that set KEY
// is replaced, or the setting added at the end; every other line stays. A
// file that does not exist is created, readable by its owner only. The
// keystream seed comes from VORLEX_SEED, as for Vorlex.exe.

#include <vorlex/vorlex.h>

#include <cstdio>
#include <string>

namespace {

// The key a "key = value" line sets, or "" for any other line.
std::string KeyOf(const std::string& line) {
  size_t equals = line.find('=');
  if (equals == std::string::npos || line.find('#') < equals) return "";
  size_t first = line.find_first_not_of(" \t");
  size_t last = line.find_last_not_of(" \t", equals - 1);
  if (first >= equals || last == std::string::npos) return "";
  return line.substr(first, last - first + 1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: settings_writer FILE KEY VALUE\n");
    return 2;
  }
  const std::string path = argv[1], key = argv[2], value = argv[3];
  vorlex::KeystreamSeed seed;
  if (!vorlex::SeedFromEnvironment(&seed)) {
    std::fprintf(stderr, "settings_writer: invalid VORLEX_SEED\n");
    return 2;
  }

  std::string text;
  std::error_code error = vorlex::ReadText(path, &text, seed);
  if (error && error != std::errc::no_such_file_or_directory) {
    std::fprintf(stderr, "settings_writer: %s: %s\n", path.c_str(),
                 error.message().c_str());
    return 1;
  }
  if (!text.empty() && text.back() != '\n') text += '\n';

  std::string updated;
  bool set = false;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start) + 1;
    std::string line = text.substr(start, end - start);
    if (!set && KeyOf(line) == key) {
      line = key + " = " + value + "\n";
      set = true;
    }
    updated += line;
    start = end;
  }
  if (!set) updated += key + " = " + value + "\n";

  error = vorlex::WriteText(path, updated, vorlex::Form::kEncoded, seed);
  if (error) {
    std::fprintf(stderr, "settings_writer: %s: %s\n", path.c_str(),
                 error.message().c_str());
    return 1;
  }
  return 0;
}
