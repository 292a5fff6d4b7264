// The same as <vorlex/base/form.h>, under the path earlier versions
// installed it at, for applications that include it by that path.

#ifndef VORLEX_TEXT_FORM_H_
#define VORLEX_TEXT_FORM_H_

#include "vorlex/base/form.h"

#endif  // VORLEX_TEXT_FORM_H_
