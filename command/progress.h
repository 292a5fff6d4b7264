// How far a long run has come, on one line of a terminal.

#ifndef VORLEX_COMMAND_PROGRESS_H_
#define VORLEX_COMMAND_PROGRESS_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace vorlex {

// A line on standard error that says how many files of a run are done, how
// many bytes written and how fast, and, for a run of one file, its name.
// It shows once the run has gone on for about a second, is written over
// in place a few times a second, and is erased before anything else is
// said on standard error and when the object goes. With `shown` false (not
// a terminal, or -q), nothing of it is ever written.
class ProgressLine {
 public:
  explicit ProgressLine(bool shown);
  ~ProgressLine();
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  // One file more to do, named `name`.
  void Added(const std::string& name);
  // One file done with.
  void Finished();
  // Erase the line, if shown, and keep it away while the lock lives, so
  // that what the caller writes to standard error meanwhile stands on a
  // line of its own.
  std::unique_lock<std::mutex> Aside();

 private:
  void Tick();
  // Write the line over the one shown; `mutex_` held.
  void Draw();
  void Erase();

  const bool shown_;
  const std::chrono::steady_clock::time_point start_;
  std::mutex mutex_;
  std::condition_variable stop_;
  bool stopping_ = false;
  size_t added_ = 0;
  size_t finished_ = 0;
  std::string first_name_;
  size_t written_ = 0;  // the length of the line on the screen, or 0
  std::thread ticker_;
};

}  // namespace vorlex

#endif  // VORLEX_COMMAND_PROGRESS_H_
