// The reason a failed system call gave, as an error code.

#ifndef VORLEX_PLATFORM_LAST_ERROR_H_
#define VORLEX_PLATFORM_LAST_ERROR_H_

#include <cerrno>
#include <system_error>

namespace vorlex {

// The reason the last failed call left in errno; EIO when it left none, so
// that a failure never reads as success. Call it right after the failure.
inline std::error_code LastError() {
  return {errno != 0 ? errno : EIO, std::generic_category()};
}

}  // namespace vorlex

#endif  // VORLEX_PLATFORM_LAST_ERROR_H_
