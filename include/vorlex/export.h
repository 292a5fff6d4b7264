// VORLEX_EXPORT marks what the shared library, libvorlex.so, offers: every
// public class and function of these headers. The library is built with
// everything else hidden, so that applications come to depend on nothing
// but what the headers declare, and the rest may change within a major
// version (vorlex/vorlex.h says what may not).
//
// On Windows the library stays a static library, which needs no marks.

#ifndef VORLEX_EXPORT_H_
#define VORLEX_EXPORT_H_

#if defined(_WIN32)
#define VORLEX_EXPORT
#else
#define VORLEX_EXPORT __attribute__((visibility("default")))
#endif

#endif  // VORLEX_EXPORT_H_
