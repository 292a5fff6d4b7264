// What the systems' Replacement implementations share: temporary names
// beside the target and the registrations that a signal undoes.

#ifndef VORLEX_PLATFORM_REPLACEMENT_STEPS_H_
#define VORLEX_PLATFORM_REPLACEMENT_STEPS_H_

#include <cstddef>
#include <functional>
#include <string>
#include <system_error>

#include "platform/pending_names.h"

namespace vorlex {

// Fill `bytes` with `count` random bytes from the system. On success,
// return an empty code; on error, the reason.
std::error_code RandomBytes(unsigned char* bytes, size_t count);

// Make a temporary name of `target` (see kTemporaryMark) with random
// letters and digits and call `make` with it until it does not fail with
// errc::file_exists (IsGeneric()). On success, store the name in `*made` and return an
// empty code; on error, the reason.
std::error_code MakeTemporaryName(
    const std::string& target,
    const std::function<std::error_code(const std::string& name)>& make,
    std::string* made);

// Forget `*pending`, registered with AddPendingName(), and mark it so.
void Forget(PendingName* pending);

}  // namespace vorlex

#endif  // VORLEX_PLATFORM_REPLACEMENT_STEPS_H_
