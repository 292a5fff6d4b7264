// AtomicFile: a new file that appears under its name only once it is
// complete.

#ifndef VORLEX_TOOL_ATOMIC_FILE_H_
#define VORLEX_TOOL_ATOMIC_FILE_H_

#include <sys/stat.h>

#include <cstdio>
#include <memory>
#include <string>

namespace vorlex {

// The content is written under a temporary name in the same folder and
// renamed to the final name by Commit(), so the final name never holds half
// a file: a failed or killed run leaves nothing there.
class AtomicFile {
 public:
  explicit AtomicFile(std::string path);

  // Close and remove the temporary file unless Commit() succeeded.
  ~AtomicFile();

  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  // Create the temporary file, exclusively, with the owner and group of
  // `like` where the system allows and its permission bits; it is never
  // readable by more users than `like` is. On success, return a stream open
  // for writing on it; its buffer belongs to this object, and the caller
  // closes the stream, checking the close, before Commit() and before this
  // object goes away. On error, return null.
  FILE* Create(const struct stat& like);

  // Ask the system to start writing what has reached the file so far to the
  // disk, so that Commit() has less left to wait for. Only a hint: any error
  // shows in Commit().
  void StartWriteback();

  // Force the content to the disk and rename the temporary file to the
  // final name. On success, return true; on error, return false (the
  // temporary file is then removed by the destructor).
  bool Commit();

 private:
  std::string path_;
  std::string temp_path_;
  int fd_ = -1;
  bool committed_ = false;
  std::unique_ptr<char[]> stream_buffer_;
};

}  // namespace vorlex

#endif  // VORLEX_TOOL_ATOMIC_FILE_H_
