#include "platform/program_entry.h"

namespace vorlex {

void UseBinaryStandardStreams() {}

}  // namespace vorlex

// The arguments come as the system passed them, bytes that are UTF-8 or
// the user's own encoding: names are taken as they are.
int main(int argc, char** argv) { return ProgramMain(argc, argv); }
