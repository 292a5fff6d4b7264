// Converting a file whose line ends are stored as text mode stores them
// where that is CR LF: Vorlex.exe's files on Windows.

#ifndef VORLEX_CONVERT_TEXT_MODE_H_
#define VORLEX_CONVERT_TEXT_MODE_H_

#include <string>
#include <system_error>

#include "vorlex/convert/convert.h"

namespace vorlex {

// Convert `path` as ConvertFile() does; with `crLfLineEnds`, read and write
// its line ends as text mode does on a system that stores them as CR LF: a
// CR LF pair read is one LF, and each LF written is CR LF. A lone CR is a
// byte of its line, and 0x1A a byte like any other (text mode would take
// it for the end of the file). The keystream passes CR by, so the result
// is the file converted without it but for its line ends. The file is then
// read once, front to back.
std::error_code ConvertFileInTextMode(const std::string& path,
                                      const ConvertOptions& options,
                                      bool crLfLineEnds, ConvertReport* report);

}  // namespace vorlex

#endif  // VORLEX_CONVERT_TEXT_MODE_H_
