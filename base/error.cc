#include "vorlex/base/error.h"

#include <string>

namespace vorlex {

namespace {

class VorlexErrorCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "vorlex"; }

  std::string message(int code) const override {
    switch (static_cast<Error>(code)) {
      case Error::kNotRegularFile:
        return "Not a regular file";
      case Error::kAlreadyInForm:
        return "Already in that form";
      case Error::kNameKeepsChanging:
        return "The name keeps naming another file";
      case Error::kLooksBinary:
        return "Looks like a binary file";
      case Error::kOtherSeed:
        return "Looks encoded under another seed";
      case Error::kHasOtherLinks:
        return "Has other links";
      case Error::kNotEncoded:
        return "Not encoded";
    }
    return "Unknown error";
  }
};

}  // namespace

const std::error_category& ErrorCategory() {
  static const VorlexErrorCategory category;
  return category;
}

std::error_code make_error_code(Error error) {
  return {static_cast<int>(error), ErrorCategory()};
}

}  // namespace vorlex
