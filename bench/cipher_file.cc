// The bare cipher loop over a whole file read into memory: the floor a
// conversion of that file is measured against. Prints the final keystream
// state, so that the work cannot be left out.

#include <sys/stat.h>

#include <cstdio>
#include <vector>

#include "cipher/keystream.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: cipher_file FILE\n");
    return 2;
  }
  FILE* file = std::fopen(argv[1], "rb");
  if (file == nullptr) {
    std::perror(argv[1]);
    return 1;
  }
  struct stat info;
  if (fstat(fileno(file), &info) != 0) {
    std::perror(argv[1]);
    return 1;
  }
  std::vector<char> content(static_cast<size_t>(info.st_size));
  size_t got = std::fread(content.data(), 1, content.size(), file);
  bool failed = got != content.size() || std::ferror(file) != 0;
  std::fclose(file);
  if (failed) {
    std::perror(argv[1]);
    return 1;
  }
  vorlex::KeystreamSeed seed = vorlex::kDefaultSeed;
  vorlex::TransformKeystream(content.data(), content.size(), &seed.state,
                             &seed.counter);
  std::printf("%d %d\n", seed.state, seed.counter);
  return 0;
}
