#include "text/coded_input.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

namespace vorlex {

Form FormOf(const CodedTextFile& reader) {
  if (reader.isEncoded) return Form::kEncoded;
  return reader.HasHeader() ? Form::kPlain : Form::kPlainWithoutHeader;
}

std::error_code OpenCodedInput(const std::string& path,
                               const KeystreamSeed& seed,
                               std::unique_ptr<CodedTextFile>* file,
                               Form* form) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {errno, std::generic_category()};
  struct stat status;
  if (fstat(fd, &status) == 0 && S_ISDIR(status.st_mode)) {
    close(fd);
    return std::make_error_code(std::errc::is_a_directory);
  }
  FILE* stream = fdopen(fd, "r");
  if (stream == nullptr) {
    std::error_code error(errno, std::generic_category());
    close(fd);
    return error;
  }
  file->reset(new CodedTextFile(stream, "r", seed.state, seed.counter, false));
  if ((*file)->HasFailed()) return std::make_error_code(std::errc::io_error);
  (*file)->skipComments = false;
  *form = FormOf(**file);
  return {};
}

}  // namespace vorlex
