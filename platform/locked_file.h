// LockedFile: the file a rewrite replaces, found once and held.

#ifndef VORLEX_PLATFORM_LOCKED_FILE_H_
#define VORLEX_PLATFORM_LOCKED_FILE_H_

#if !defined(_WIN32)
#include <sys/stat.h>
#endif

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/file.h"

namespace vorlex {

// The temporary names a rewrite uses beside a file NAME: NAME, then
// kTemporaryMark, then kTemporaryRandomLength characters drawn from
// kTemporaryAlphabet, the letters and digits that mkstemp() draws from.
// Only names of exactly this pattern are ever taken for temporary files.
constexpr char kTemporaryMark[] = ".vorlex-";
constexpr size_t kTemporaryRandomLength = 6;
constexpr char kTemporaryAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr size_t kTemporaryMarkLength = sizeof kTemporaryMark - 1;
constexpr size_t kTemporarySuffixLength =
    kTemporaryMarkLength + kTemporaryRandomLength;

// Return true if `name` is of the pattern of the temporary names of some
// file's rewrite.
bool LooksTemporary(const char* name);

// The names in folders that look like temporary files of a rewrite, each
// folder read once: opening many files of one folder then costs one pass
// over it instead of one for each file. Threads may share one.
class LeftoverListing {
 public:
  // The names of the temporary-file pattern in `folder`, which is
  // `facts`, read now if this folder has not been read before.
  const std::vector<std::string>& In(int folder, const FileFacts& facts);
  // Forget every listing: the folders may hold new leftovers by now. Only
  // while no other thread uses the object.
  void Clear() { folders_.clear(); }

 private:
  std::mutex mutex_;
  // By the folder's device and inode (volume and file index on Windows).
  std::map<std::pair<uint64_t, uint64_t>, std::vector<std::string>> folders_;
};

// A file and its folder, each opened once, so that every later step acts
// on them whatever someone does to the names meanwhile; the file locked
// against other rewrites of it.
class LockedFile {
 public:
  LockedFile() = default;
  // Release the lock and close both.
  ~LockedFile();

  LockedFile(const LockedFile&) = delete;
  LockedFile& operator=(const LockedFile&) = delete;

  // Find `path`: a symbolic link stands for the file it resolves to, whose
  // folder is then the one that counts. Open that folder and the regular
  // file in it, without following a link that appears meanwhile, and lock
  // the file exclusively, waiting while another rewrite holds it. If the
  // name no longer names the file once it is locked, start over on the new
  // one. Then remove the temporary files that killed rewrites of this name
  // left behind: those in `options.listing` when one is given (a file's
  // leftovers made after the listing are then left for the next rewrite),
  // else those found by reading the folder now.
  //
  // On success, return an empty code. On error, return the system's reason
  // (no_such_file_or_directory, permission_denied, ...),
  // Error::kNotRegularFile, or Error::kNameKeepsChanging; nothing is open.
  struct OpenOptions {
    // A name that does not exist is no error: the folder is opened and
    // exists() is false.
    bool mayBeMissing = false;
    LeftoverListing* listing = nullptr;
    // When another holds the lock, return
    // errc::resource_unavailable_try_again instead of waiting: a caller
    // that holds other locks must let them go before it waits, or two
    // callers may wait for each other.
    bool wait = true;
    // Follow links only in the first `followUpTo` bytes of the path: for a
    // file found by walking a folder, whose subfolders someone may swap
    // for links meanwhile. Below that, a link fails the open.
    size_t followUpTo = std::string::npos;
    // When not empty, called once the wait for the lock has lasted about
    // a second; the wait then goes on.
    std::function<void()> waiting;
  };
  [[nodiscard]] std::error_code Open(const std::string& path,
                                     const OpenOptions& options);
  [[nodiscard]] std::error_code Open(const std::string& path) {
    return Open(path, OpenOptions());
  }

  // The folder, read-only (or only usable as a folder when it cannot be
  // read), and the file, read-only, or -1 when it does not exist.
  int folder() const { return folder_; }
  int fd() const { return fd_; }
  bool exists() const { return fd_ >= 0; }
  // True if the folder could be opened for reading, so it can be synced.
  bool folderReadable() const { return folder_readable_; }
  // The file's name within its folder.
  const std::string& name() const { return name_; }
  // What the file was when it was locked.
  FileFacts facts() const;
  // What the folder was when it was opened.
  const FileFacts& folderFacts() const { return folder_facts_; }
#if !defined(_WIN32)
  // The same as fstat() said it, for the rewrite's owner and mode.
  const struct stat& status() const { return status_; }
#endif

 private:
  std::error_code OpenIn(const std::string& folder_path,
                         const OpenOptions& options);
  void RemoveLeftovers(const std::vector<std::string>& candidates) const;
  void Close();

  int folder_ = -1;
  int fd_ = -1;
  bool folder_readable_ = false;
  std::string name_;
  FileFacts folder_facts_;
#if defined(_WIN32)
  FileFacts facts_;
#else
  struct stat status_ = {};
#endif
};

// Open the regular file `path` for reading only, without a lock and without
// waiting for the writer of a FIFO, following links only in the first
// `followUpTo` bytes of the path as LockedFile::Open() does for a file found
// by walking a folder. On success, store the descriptor in `*fd` and return
// an empty code; on error, the reason (Error::kNotRegularFile for anything
// but a regular file, a link below `followUpTo` included).
[[nodiscard]] std::error_code OpenWalkedFile(const std::string& path,
                                             size_t followUpTo, UniqueFd* fd);

// Open and lock `path` in `*file` as LockedFile::Open() does, calling
// `waiting` if the wait for the lock goes on. A name that is free first
// gets a new, empty file, mode 0600, to lock, so that the lock covers the
// name before any text is saved under it: other edits of the name wait
// for this one. On success, store in `*made` whether the file locked is the
// one made here, still empty, and return an empty code; on error, the
// reason.
std::error_code LockOrMake(const std::string& path,
                           const std::function<void()>& waiting,
                           LockedFile* file, bool* made);

// The file LockOrMake() made, removed again when the object goes, if it is
// still the empty file under the name: an edit that saves no text leaves
// the name free, as it found it. A saved text is another file.
class NewFileUnlessSaved {
 public:
  NewFileUnlessSaved(const LockedFile& file, bool made)
      : file_(file), made_(made) {}
  ~NewFileUnlessSaved();
  NewFileUnlessSaved(const NewFileUnlessSaved&) = delete;
  NewFileUnlessSaved& operator=(const NewFileUnlessSaved&) = delete;

 private:
  const LockedFile& file_;
  const bool made_;
};

}  // namespace vorlex

#endif  // VORLEX_PLATFORM_LOCKED_FILE_H_
