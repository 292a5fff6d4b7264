#include "test/scoped_temp_dir.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>

namespace vorlex {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void Fail(const char* what, const std::string& path) {
  std::perror((std::string(what) + " " + path).c_str());
  std::abort();
}

// Give the owner full access to `path` and to everything inside it, so
// that nothing keeps them from being removed: a folder without write or
// search access on POSIX, a file with the read-only attribute on Windows.
void OpenUp(const fs::path& path) {
  std::error_code ignored;
  const fs::file_status status = fs::symlink_status(path, ignored);
  if (fs::is_symlink(status)) return;
  fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ignored);
  if (!fs::is_directory(status)) return;
  for (const auto& entry : fs::directory_iterator(path, ignored)) {
    OpenUp(entry.path());
  }
}

}  // namespace

ScopedTempDir::ScopedTempDir() {
  // $TMPDIR on POSIX, as the system's temporary folder on Windows.
  std::error_code error;
  const fs::path base = fs::temp_directory_path(error);
  if (error) Fail("temp_directory_path", "");
  const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device seed;
  std::mt19937 random(seed());
  std::uniform_int_distribution<size_t> pick(0, sizeof kAlphabet - 2);
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = "vorlex-test-";
    for (int i = 0; i < 6; ++i) name += kAlphabet[pick(random)];
    const fs::path path = base / name;
    // True only if this call made it: a name taken is tried again.
    if (fs::create_directory(path, error)) {
      // Private, as mkdtemp() makes it.
      fs::permissions(path, fs::perms::owner_all, error);
      path_ = path.u8string();
      return;
    }
    if (error) Fail("create_directory", path.u8string());
  }
  Fail("no free name for a temporary folder in", base.u8string());
}

ScopedTempDir::~ScopedTempDir() {
  OpenUp(fs::u8path(path_));
  std::error_code ignored;
  fs::remove_all(fs::u8path(path_), ignored);
}

std::string ScopedTempDir::Path(const std::string& name) const {
  return (fs::u8path(path_) / fs::u8path(name)).u8string();
}

void WriteFileBytes(const std::string& path, const std::string& content) {
  std::ofstream out(fs::u8path(path), std::ios::binary | std::ios::trunc);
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
  // Large blocks at a time: the tests compare files of megabytes many
  // times over, and a stream read byte by byte is slow in the sanitizers'
  // builds.
  std::error_code error;
  if (fs::is_directory(fs::u8path(path), error)) return std::nullopt;
  std::ifstream in(fs::u8path(path), std::ios::binary);
  if (!in) return std::nullopt;
  std::string content;
  constexpr size_t kBlock = 1 << 16;
  std::unique_ptr<char[]> block(new char[kBlock]);
  while (in.read(block.get(), kBlock) || in.gcount() > 0) {
    content.append(block.get(), static_cast<size_t>(in.gcount()));
  }
  if (in.bad()) return std::nullopt;
  return content;
}

std::vector<std::string> NamesIn(const std::string& path) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(fs::u8path(path), error)) {
    names.push_back(entry.path().filename().u8string());
  }
  if (error) Fail("directory_iterator", path);
  std::sort(names.begin(), names.end());
  return names;
}

bool NameExists(const std::string& path) {
  std::error_code error;
  return fs::exists(fs::symlink_status(fs::u8path(path), error));
}

}  // namespace vorlex
