#include "convert/block_copy.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <iterator>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>

#include "platform/file.h"
#include "platform/pending_names.h"
#include "vorlex/cipher/keystream.h"
#include "vorlex/linefile/coded_text_file.h"

namespace vorlex {

namespace {

// Four blocks in flight: the cipher works on one while the second thread
// fills and empties the others.
constexpr int kBlocks = 4;
// How much output goes between two requests to start writing it to the
// disk: the sync at the end then waits only for the last of it.
constexpr size_t kWritebackInterval = 2 * 1024 * 1024;
// The line copy cuts a line into pieces of this many bytes and adds a line
// end only after a shorter last piece.
constexpr size_t kPieceSize = kLineBufferSize - 1;

// Read the copy's input at `offset` (where it stands, when sequential)
// until `size` bytes are in `data` or the input ends, or its end is
// reached. Return the number read, or -1 with the reason in `*error`.
int64_t ReadFull(const BodyCopy& copy, char* data, size_t size, int64_t offset,
                 std::error_code* error) {
  const int64_t end = copy.inputEnd;
  if (end >= 0 && copy.sequential == nullptr) {
    size = offset >= end
               ? 0
               : std::min<size_t>(size, static_cast<size_t>(end - offset));
  }
  return copy.sequential != nullptr
             ? copy.sequential->Read(data, size, error)
             : ReadAt(copy.input, data, size, offset, error);
}

std::atomic<uint64_t> body_bytes_copied{0};

// The output's writes, with a request to start writing to the disk every
// kWritebackInterval bytes when the copy asks for it.
class Output {
 public:
  explicit Output(const BodyCopy& copy) : copy_(copy) {}

  // Write all `length` bytes at `data`. On success, return an empty code;
  // on error, the reason.
  std::error_code Write(const char* data, size_t length) {
    if (copy_.crLfOutput) {
      // On the second thread too, where nothing may throw.
      try {
        expanded_.clear();
        for (size_t i = 0; i < length; ++i) {
          if (data[i] == '\n') expanded_.push_back('\r');
          expanded_.push_back(data[i]);
        }
      } catch (const std::bad_alloc&) {
        return std::make_error_code(std::errc::not_enough_memory);
      }
      data = expanded_.data();
      length = expanded_.size();
    }
    if (std::error_code error = WriteAll(copy_.output, data, length)) {
      return error;
    }
    body_bytes_copied.fetch_add(length, std::memory_order_relaxed);
    unsynced_ += length;
    if (copy_.startWriteback && unsynced_ >= kWritebackInterval) {
      StartWriteback(copy_.output);
      unsynced_ = 0;
    }
    return {};
  }

 private:
  const BodyCopy& copy_;
  size_t unsynced_ = 0;
  std::string expanded_;
};

// What the line copy does to the body, tracked a block at a time: the
// keystream, and the length of the line that is still open.
class BodyTransform {
 public:
  explicit BodyTransform(const BodyCopy& copy) : copy_(copy) {}

  void Apply(char* block, size_t length) {
    if (copy_.state != nullptr) {
      TransformKeystream(block, length, copy_.state, copy_.counter);
    }
    if (copy_.reencipherState != nullptr) {
      TransformKeystream(block, length, copy_.reencipherState,
                         copy_.reencipherCounter);
    }
    if (copy_.highBytes != nullptr) {
      uint64_t high = 0;
      for (size_t i = 0; i < length; ++i) {
        high += static_cast<unsigned char>(block[i]) >> 7;
      }
      *copy_.highBytes += high;
    }
    const char* begin = block;
    const char* end = block + length;
    const char* last_end = std::find(std::make_reverse_iterator(end),
                                     std::make_reverse_iterator(begin), '\n')
                               .base();
    open_line_ = last_end == begin ? open_line_ + length
                                   : static_cast<size_t>(end - last_end);
  }

  // True if the line copy would add a line end after the body.
  bool NeedsLineEnd() const {
    return !copy_.exact && open_line_ > 0 && open_line_ % kPieceSize != 0;
  }

 private:
  const BodyCopy& copy_;
  uint64_t open_line_ = 0;
};

// The body with no second thread: a block read, transformed and written
// after another, starting from `block`, already read, of `length` bytes,
// and going on at `next` unless `block` was short. Used for a body that
// fits one block, and when no thread can be had.
std::error_code CopySerially(const BodyCopy& copy, char* block, size_t length,
                             int64_t next, bool* readFailed) {
  BodyTransform transform(copy);
  Output output(copy);
  for (;;) {
    transform.Apply(block, length);
    *readFailed = false;
    if (std::error_code error = output.Write(block, length)) return error;
    if (length < copy.blockSize) break;
    *readFailed = true;
    std::error_code error;
    const int64_t got = ReadFull(copy, block, copy.blockSize, next, &error);
    if (got < 0) return error;
    if (got == 0) break;
    next += got;
    length = static_cast<size_t>(got);
  }
  *readFailed = false;
  if (transform.NeedsLineEnd()) {
    if (std::error_code error = output.Write("\n", 1)) return error;
  }
  return {};
}

// The blocks and who has them. The second thread reads into free blocks
// and writes ready ones; the caller's thread transforms filled ones.
class Pipeline {
 public:
  explicit Pipeline(const BodyCopy& copy, int64_t offset)
      : copy_(copy), offset_(offset) {}

  struct Block {
    std::unique_ptr<char[]> data;
    size_t length = 0;
  };

  void AddFree(Block block) { free_.push_back(std::move(block)); }

  // On the second thread: read ahead and write behind until told to stop
  // or an error ends it.
  void Work() {
    std::unique_lock<std::mutex> lock(mutex_);
    Output output(copy_);
    for (;;) {
      changed_.wait(lock, [this] {
        return !ready_.empty() || (!free_.empty() && !ended_) || finished_ ||
               failed_;
      });
      if (!ready_.empty() && !failed_) {
        Block block = std::move(ready_.front());
        ready_.pop_front();
        lock.unlock();
        std::error_code error = output.Write(block.data.get(), block.length);
        lock.lock();
        if (error) Fail(error, /*reading=*/false);
        free_.push_back(std::move(block));
        changed_.notify_all();
        continue;
      }
      if (failed_ || (finished_ && ready_.empty())) return;
      if (!free_.empty() && !ended_) {
        Block block = std::move(free_.front());
        free_.pop_front();
        lock.unlock();
        std::error_code error;
        const int64_t got =
            ReadFull(copy_, block.data.get(), copy_.blockSize, offset_, &error);
        lock.lock();
        if (got < 0) {
          Fail(error, /*reading=*/true);
        } else if (got == 0) {
          ended_ = true;
        } else {
          offset_ += got;
          block.length = static_cast<size_t>(got);
          filled_.push_back(std::move(block));
        }
        if (got <= 0) free_.push_back(std::move(block));
        changed_.notify_all();
      }
    }
  }

  // On the caller's thread: the next block read, or false at the end or
  // on an error.
  bool TakeFilled(Block* block) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock,
                  [this] { return !filled_.empty() || ended_ || failed_; });
    if (failed_ || filled_.empty()) return false;
    *block = std::move(filled_.front());
    filled_.pop_front();
    return true;
  }

  void PutReady(Block block) {
    std::lock_guard<std::mutex> lock(mutex_);
    ready_.push_back(std::move(block));
    changed_.notify_all();
  }

  // A free block for the caller's own last bytes, once reading has ended.
  bool TakeFree(Block* block) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return !free_.empty() || failed_; });
    if (failed_) return false;
    *block = std::move(free_.front());
    free_.pop_front();
    return true;
  }

  // Let the second thread write what is ready and stop.
  void Finish() {
    std::lock_guard<std::mutex> lock(mutex_);
    finished_ = true;
    changed_.notify_all();
  }

  std::error_code error(bool* readFailed) const {
    *readFailed = read_failed_;
    return failed_ ? error_ : std::error_code();
  }

 private:
  void Fail(std::error_code error, bool reading) {
    if (failed_) return;
    failed_ = true;
    error_ = error;
    read_failed_ = reading;
  }

  const BodyCopy& copy_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Block> free_, filled_, ready_;
  int64_t offset_;
  bool ended_ = false;
  bool finished_ = false;
  bool failed_ = false;
  bool read_failed_ = false;
  std::error_code error_;
};

}  // namespace

uint64_t BodyBytesCopied() {
  return body_bytes_copied.load(std::memory_order_relaxed);
}

std::error_code CopyBody(const BodyCopy& copy, bool* readFailed) {
  *readFailed = true;
  // The first block is read here: most files end within it, and need no
  // second thread at all. It takes the head whole, however long. Every
  // block has room for one byte more, the line end that may follow the
  // body.
  const size_t head = copy.head.size();
  const size_t size = std::max(copy.blockSize, head);
  std::unique_ptr<char[]> first(new char[size + 1]);
  if (head > 0) std::memcpy(first.get(), copy.head.data(), head);
  std::error_code error;
  int64_t got =
      ReadFull(copy, first.get() + head, size - head, copy.inputOffset, &error);
  if (got < 0) return error;
  const int64_t next = copy.inputOffset + got;
  got += static_cast<int64_t>(head);
  if (static_cast<size_t>(got) < size) {
    return CopySerially(copy, first.get(), static_cast<size_t>(got), next,
                        readFailed);
  }

  Pipeline pipeline(copy, next);
  BodyTransform transform(copy);
  for (int i = 1; i < kBlocks; ++i) {
    Pipeline::Block block;
    block.data.reset(new char[size + 1]);
    pipeline.AddFree(std::move(block));
  }
  Pipeline::Block block;
  block.data = std::move(first);
  block.length = static_cast<size_t>(got);
  std::thread worker;
  try {
    // The thread starts with every signal held, so that the handlers run
    // on this one.
    SignalsHeld held;
    worker = std::thread(&Pipeline::Work, &pipeline);
  } catch (const std::system_error&) {
    // No thread to be had (a limit on processes or memory): the same
    // copy, only slower.
    return CopySerially(copy, block.data.get(), block.length, next, readFailed);
  }
  bool more = true;
  while (more) {
    transform.Apply(block.data.get(), block.length);
    pipeline.PutReady(std::move(block));
    more = pipeline.TakeFilled(&block);
  }
  if (transform.NeedsLineEnd() && pipeline.TakeFree(&block)) {
    block.data[0] = '\n';
    block.length = 1;
    pipeline.PutReady(std::move(block));
  }
  pipeline.Finish();
  worker.join();
  return pipeline.error(readFailed);
}

}  // namespace vorlex
