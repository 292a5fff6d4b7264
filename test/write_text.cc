// vorlex_write_text FILE TEXT: replaces FILE with TEXT, encoded, through
// the library's WriteText, as an application that keeps its settings
// encoded does; for the tests that watch what WriteText does on the disk.
// Exit status 0 when written, 1 with the reason on standard error when not.

#include <cstdio>

#include "vorlex/vorlex.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: vorlex_write_text FILE TEXT\n");
    return 2;
  }
  const std::error_code error =
      vorlex::WriteText(argv[1], argv[2], vorlex::Form::kEncoded);
  if (error) {
    std::fprintf(stderr, "vorlex_write_text: %s: %s\n", argv[1],
                 error.message().c_str());
    return 1;
  }
  return 0;
}
