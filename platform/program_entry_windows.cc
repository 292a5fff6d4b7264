#include <fcntl.h>
#include <io.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "platform/program_entry.h"
#include "platform/system_windows.h"

namespace vorlex {

void UseBinaryStandardStreams() {
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
}

}  // namespace vorlex

// Linked with -municode: the command line in UTF-16, every name whole,
// whatever the code page.
int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> arguments;
  arguments.reserve(argc);
  for (int i = 0; i < argc; ++i) arguments.push_back(vorlex::Narrow(argv[i]));
  std::vector<char*> pointers;
  pointers.reserve(argc + 1);
  for (std::string& argument : arguments) pointers.push_back(&argument[0]);
  pointers.push_back(nullptr);
  return ProgramMain(argc, pointers.data());
}
