#include "test/tree_snapshot.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "test/scoped_temp_dir.h"

namespace vorlex {

namespace {

bool operator==(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace

TreeSnapshot Snapshot(const std::string& folder) {
  TreeSnapshot entries;
  const std::filesystem::path base = folder;
  std::error_code ignored;
  for (auto walk = std::filesystem::recursive_directory_iterator(base);
       walk != std::filesystem::recursive_directory_iterator();
       walk.increment(ignored)) {
    const std::string path = walk->path().string();
    struct stat info;
    if (lstat(path.c_str(), &info) != 0) continue;
    Entry entry = {info.st_mode, "", info.st_ino, info.st_mtim, info.st_ctim};
    if (S_ISREG(info.st_mode)) {
      entry.content = ReadFileIfAny(path).value_or("(unreadable)");
    } else if (S_ISLNK(info.st_mode)) {
      entry.content = std::filesystem::read_symlink(walk->path()).string();
    }
    entries.emplace(
        std::filesystem::relative(walk->path(), base).lexically_normal(),
        entry);
  }
  return entries;
}

void ExpectOnlyChanged(const TreeSnapshot& before,
                       const std::map<std::string, std::string>& changed,
                       const std::string& folder) {
  const TreeSnapshot after = Snapshot(folder);
  std::set<std::string> names;
  for (const auto& [name, entry] : before) names.insert(name);
  for (const auto& [name, entry] : after) names.insert(name);
  for (const auto& [name, content] : changed) names.insert(name);
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    auto was = before.find(name);
    auto is = after.find(name);
    auto to = changed.find(name);
    if (to != changed.end()) {
      ASSERT_NE(is, after.end()) << "missing";
      EXPECT_EQ(is->second.content, to->second);
      continue;
    }
    ASSERT_EQ(was != before.end(), is != after.end())
        << (is != after.end() ? "created" : "removed");
    const Entry& old_entry = was->second;
    const Entry& new_entry = is->second;
    EXPECT_EQ(new_entry.mode, old_entry.mode);
    EXPECT_EQ(new_entry.content, old_entry.content);
    if (S_ISDIR(old_entry.mode) && !changed.empty()) continue;
    EXPECT_EQ(new_entry.inode, old_entry.inode) << "replaced";
    EXPECT_TRUE(new_entry.mtime == old_entry.mtime) << "modified";
    EXPECT_TRUE(new_entry.ctime == old_entry.ctime) << "changed";
  }
}

}  // namespace vorlex
