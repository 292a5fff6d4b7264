// Running out of memory as a return value, for the library's calls, which
// let no exception out.

#ifndef VORLEX_BASE_OUT_OF_MEMORY_H_
#define VORLEX_BASE_OUT_OF_MEMORY_H_

#include <new>
#include <system_error>

namespace vorlex {

// Return what `call()` returns, a std::error_code, or
// errc::not_enough_memory if it runs out of memory; what it made is put
// back by the objects that unwind.
template <typename Call>
std::error_code OutOfMemoryAsError(Call call) {
  try {
    return call();
  } catch (const std::bad_alloc&) {
    return std::make_error_code(std::errc::not_enough_memory);
  }
}

}  // namespace vorlex

#endif  // VORLEX_BASE_OUT_OF_MEMORY_H_
