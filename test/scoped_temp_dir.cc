#include "test/scoped_temp_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

namespace vorlex {

namespace {

[[noreturn]] void Fail(const char* what, const std::string& path) {
  std::perror((std::string(what) + " " + path).c_str());
  std::abort();
}

// Give the owner full access to `path`, if it is a folder, and to every
// folder inside it, so that nothing keeps them from being removed.
void OpenUp(const std::string& path) {
  struct stat info;
  if (lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return;
  chmod(path.c_str(), 0700);
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(path, ignored)) {
    OpenUp(entry.path().string());
  }
}

}  // namespace

ScopedTempDir::ScopedTempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
      "/vorlex-test-XXXXXX";
  if (mkdtemp(&pattern[0]) == nullptr) Fail("mkdtemp", pattern);
  path_ = pattern;
}

ScopedTempDir::~ScopedTempDir() {
  OpenUp(path_);
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string ScopedTempDir::Path(const std::string& name) const {
  return path_ + "/" + name;
}

void WriteFileBytes(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  out.close();
  if (!out) Fail("write", path);
}

std::string ReadFileBytes(const std::string& path) {
  std::optional<std::string> content = ReadFileIfAny(path);
  if (!content) Fail("read", path);
  return *content;
}

std::optional<std::string> ReadFileIfAny(const std::string& path) {
  // Large blocks straight from the system: the tests compare files of
  // megabytes many times over, and a stream read byte by byte is slow in
  // the sanitizers' builds.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string content;
  std::unique_ptr<char[]> block(new char[1 << 16]);
  ssize_t got;
  while ((got = read(fd, block.get(), 1 << 16)) > 0) {
    content.append(block.get(), static_cast<size_t>(got));
  }
  close(fd);
  if (got < 0) return std::nullopt;
  return content;
}

bool NameExists(const std::string& path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0;
}

}  // namespace vorlex
