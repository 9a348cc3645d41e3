#pragma once
// A FIFO with a writer waiting on its other end. Every reader that opens it
// and waits for a writer gets one, and then an empty stream, so that a test
// of code that must not wait on a FIFO fails instead of hanging when it does.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <string>
#include <thread>

namespace kovalin::testing {

class FifoPartner {
 public:
  /// Makes the FIFO at `path` (which must not exist) and its waiting writer.
  explicit FifoPartner(std::filesystem::path path) : path_(std::move(path)) {
    made_ = ::mkfifo(path_.c_str(), 0600) == 0;
    // The FIFO itself, not its name: the code under test may put a file in
    // its place, and the writer and its release must still meet on it.
    if (made_) held_ = ::open(path_.c_str(), O_PATH | O_CLOEXEC);
    made_ = made_ && held_ >= 0;
    if (made_) {
      writer_ = std::thread([this] {
        // Each open returns once a reader has the FIFO open; nothing is
        // written, so every reader that waited reads an empty stream.
        while (!stop_.load()) {
          const int fd = ::open(itself().c_str(), O_WRONLY | O_CLOEXEC);
          if (fd >= 0) {
            ::close(fd);
          } else if (errno != EINTR) {
            return;
          }
        }
      });
    }
  }
  /// Stops the writer, releasing its last open by being a reader once more,
  /// and waits for it.
  ~FifoPartner() {
    if (held_ >= 0 && !made_) ::close(held_);
    if (!made_) return;
    stop_.store(true);
    const int fd = ::open(itself().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    writer_.join();
    if (fd >= 0) ::close(fd);
    ::close(held_);
  }
  FifoPartner(const FifoPartner&) = delete;
  FifoPartner& operator=(const FifoPartner&) = delete;

  bool made() const { return made_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::string itself() const { return "/proc/self/fd/" + std::to_string(held_); }

  std::filesystem::path path_;
  int held_ = -1;
  bool made_ = false;
  std::atomic<bool> stop_{false};
  std::thread writer_;
};

}  // namespace kovalin::testing
