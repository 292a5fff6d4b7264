// The Vorlex library: read, write and convert text files in their plain or
// encoded form. Include this one header; everything is in namespace vorlex.
//
//   #include <vorlex/vorlex.h>
//
//   std::string text;
//   if (std::error_code error = vorlex::ReadText("app.conf", &text)) ...;
//   error = vorlex::WriteText("app.conf", text, vorlex::Form::kEncoded);
//
// - text/line_reader.h: LineReader, whole lines of a file in either form.
// - text/line_writer.h: LineWriter, a file written line by line and put in
//   place whole.
// - text/text_file.h: ReadText, WriteText (a safe replacement of the file)
//   and DetectForm.
// - convert/convert.h: ConvertFile, a file converted in place.
// - base/error.h: the library's own error codes; every other failure is
//   the system's std::error_code. base/form.h: the forms a file comes in.
// - cipher/keystream.h: the cipher, the seed (kDefaultSeed) and
//   ParseKeystreamSeed for a seed the user names.
// - linefile/coded_text_file.h: CodedTextFile, the line file the rest is
//   built on, for callers that want its fixed buffers.
//
// The library never prints and never ends the process; every failure comes
// back as a value the caller looks at.
//
// The ABI. The shared library's SONAME, libvorlex.so.1, carries the major
// version: an application built against 1.x runs with any 1.y from x on.
// What these headers declare public is the ABI, and so is the layout of
// their structs and classes, private members included, since applications
// allocate those themselves.
// The major version, and so the SONAME, changes with any of:
// - a change to the layout of a public struct (ConvertOptions,
//   ConvertReport, ReadOptions, KeystreamSeed) or of a class, a member
//   added, removed, moved or of another type: a struct grows only in a new
//   major version;
// - a function or a class's member removed, or its parameters changed;
// - a change of what a call does for a caller that relies on what these
//   headers say, of an enumerator's value or meaning, or of a constant
//   (constants are compiled into the application).
// A minor version only adds: functions, classes, a class's non-virtual
// member functions, Error codes. An application that uses them needs that
// minor version; the Debian package's shlibs file asks for at least the
// version an application was built against.

#ifndef VORLEX_VORLEX_H_
#define VORLEX_VORLEX_H_

#include "vorlex/base/error.h"
#include "vorlex/base/form.h"
#include "vorlex/cipher/keystream.h"
#include "vorlex/convert/convert.h"
#include "vorlex/linefile/coded_text_file.h"
#include "vorlex/text/line_reader.h"
#include "vorlex/text/line_writer.h"
#include "vorlex/text/text_file.h"

#endif  // VORLEX_VORLEX_H_
