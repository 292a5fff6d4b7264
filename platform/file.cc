#include "platform/file.h"

#include "platform/last_error.h"

namespace vorlex {

bool SameFile(int a, int b) {
  FileFacts first, second;
  return !FactsOf(a, &first) && !FactsOf(b, &second) && first.regular &&
         SameFile(first, second);
}

std::error_code StreamOf(UniqueFd* fd, const char* mode, std::FILE** stream) {
  *stream = StreamOnDescriptor(fd->get(), mode);
  if (*stream == nullptr) {
    std::error_code error = LastError();
    fd->reset();
    return error;
  }
  fd->release();
  return {};
}

}  // namespace vorlex
