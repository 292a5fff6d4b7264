#include "command/progress.h"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <new>

#include "convert/block_copy.h"
#include "platform/pending_names.h"

namespace vorlex {

namespace {

// How long a run goes before the line shows, and how often it changes.
constexpr std::chrono::milliseconds kQuietTime(1000);
constexpr std::chrono::milliseconds kTick(250);

// `bytes` in the largest unit that keeps the number at 1 or more.
std::string Amount(double bytes) {
  const char* const units[] = {"B", "KB", "MB", "GB", "TB"};
  size_t unit = 0;
  while (bytes >= 1000 && unit + 1 < std::size(units)) {
    bytes /= 1000;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", bytes,
                units[unit]);
  return text;
}

}  // namespace

ProgressLine::ProgressLine(bool shown)
    : shown_(shown), start_(std::chrono::steady_clock::now()) {
  if (!shown_) return;
  try {
    // Signals are for the caller's thread, which undoes what it made.
    SignalsHeld held;
    ticker_ = std::thread(&ProgressLine::Tick, this);
  } catch (const std::exception&) {
    // No thread to be had: the run goes on without the line.
  }
}

ProgressLine::~ProgressLine() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    stop_.notify_all();
  }
  if (ticker_.joinable()) ticker_.join();
  std::lock_guard<std::mutex> lock(mutex_);
  Erase();
}

void ProgressLine::Added(const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (added_++ == 0) first_name_ = name;
}

void ProgressLine::Finished() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++finished_;
}

std::unique_lock<std::mutex> ProgressLine::Aside() {
  std::unique_lock<std::mutex> lock(mutex_);
  Erase();
  return lock;
}

void ProgressLine::Erase() {
  if (written_ == 0) return;
  std::fprintf(stderr, "\r%*s\r", static_cast<int>(written_), "");
  std::fflush(stderr);
  written_ = 0;
}

void ProgressLine::Tick() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (stop_.wait_for(lock, kQuietTime, [this] { return stopping_; })) return;
  do {
    // Filters, which add no file, have nothing to show; a line that cannot
    // be made for want of memory is left out.
    if (added_ == 0) continue;
    try {
      Draw();
    } catch (const std::bad_alloc&) {
    }
  } while (!stop_.wait_for(lock, kTick, [this] { return stopping_; }));
}

void ProgressLine::Draw() {
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start_)
          .count();
  const double bytes = static_cast<double>(BodyBytesCopied());
  std::string line = added_ == 1 ? first_name_ + ": "
                                 : std::to_string(finished_) + " of " +
                                       std::to_string(added_) + " files, ";
  line += Amount(bytes) + ", " + Amount(bytes / seconds) + "/s";
  // Over the old line, and over what is left of it where it was longer.
  const size_t old_length = written_;
  std::fprintf(stderr, "\r%s", line.c_str());
  if (line.size() < old_length) {
    std::fprintf(stderr, "%*s", static_cast<int>(old_length - line.size()), "");
  }
  std::fflush(stderr);
  written_ = std::max(line.size(), old_length);
}

}  // namespace vorlex
