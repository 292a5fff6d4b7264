// Helpers for tests that touch the disk.

#ifndef VORLEX_TEST_SCOPED_TEMP_DIR_H_
#define VORLEX_TEST_SCOPED_TEMP_DIR_H_

#include <optional>
#include <string>
#include <vector>

namespace vorlex {

// A fresh folder that is removed, with everything in it, on destruction,
// even when a test took the owner's access away from a folder inside it.
class ScopedTempDir {
 public:
  ScopedTempDir();
  ~ScopedTempDir();

  ScopedTempDir(const ScopedTempDir&) = delete;
  ScopedTempDir& operator=(const ScopedTempDir&) = delete;

  const std::string& path() const { return path_; }
  // The path of `name` inside the folder.
  std::string Path(const std::string& name) const;

 private:
  std::string path_;
};

// Write `content` to `path`, replacing what was there; aborts on error.
void WriteFileBytes(const std::string& path, const std::string& content);
// Return the whole content of `path`; aborts if it cannot be read.
std::string ReadFileBytes(const std::string& path);
// Return the whole content of `path`, or nothing if there is no such file
// or it cannot be read.
std::optional<std::string> ReadFileIfAny(const std::string& path);
// The names in the folder `path`, sorted, as UTF-8; aborts if it cannot be
// listed.
std::vector<std::string> NamesIn(const std::string& path);
// Return true if something (a file, a folder, a link) has the name `path`.
bool NameExists(const std::string& path);

}  // namespace vorlex

#endif  // VORLEX_TEST_SCOPED_TEMP_DIR_H_
