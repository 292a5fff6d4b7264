// Where a program begins: the system's entry point, which hands the command
// line on in UTF-8.

#ifndef VORLEX_PLATFORM_PROGRAM_ENTRY_H_
#define VORLEX_PLATFORM_PROGRAM_ENTRY_H_

namespace vorlex {

// Put standard input and output in binary mode, for a program that passes
// bytes through them exactly: on Windows the C runtime would otherwise
// turn line feeds into CR LF on the way out, and take CR LF and Ctrl-Z
// apart on the way in. Elsewhere there is nothing to do. Call it before
// either stream is used.
void UseBinaryStandardStreams();

}  // namespace vorlex

// The program, which each driver defines in place of main(): `argv` holds
// its `argc` arguments in UTF-8 (on Windows converted from the UTF-16
// command line, every name whole), ending with a null pointer. Return the
// exit status.
int ProgramMain(int argc, char** argv);

#endif  // VORLEX_PLATFORM_PROGRAM_ENTRY_H_
