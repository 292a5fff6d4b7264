// The same as <vorlex/base/error.h>, under the path earlier versions
// installed it at, for applications that include it by that path.

#ifndef VORLEX_TEXT_ERROR_H_
#define VORLEX_TEXT_ERROR_H_

#include "vorlex/base/error.h"

#endif  // VORLEX_TEXT_ERROR_H_
