#include "vorlex/base/form.h"

namespace vorlex {

const char* FormName(Form form) {
  switch (form) {
    case Form::kPlain:
      return "plain";
    case Form::kPlainWithoutHeader:
      return "plain, no header";
    case Form::kEncoded:
      return "encoded";
    case Form::kOtherSeed:
      return "looks encoded under another seed";
  }
  return "unknown";
}

}  // namespace vorlex
