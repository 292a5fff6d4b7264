#include "platform/wildcards.h"

namespace vorlex {

std::error_code ExpandWildcards(const std::string& pattern,
                                std::vector<std::string>* names) {
  // The shell has expanded them already; what is left is a name.
  names->assign(1, pattern);
  return {};
}

}  // namespace vorlex
