#pragma once
// A POSIX file descriptor owned by one scope: closed on every way out.

#include <unistd.h>

namespace kovalin::platform::fd {

class Fd {
 public:
  /// Takes `fd` over; a negative value owns nothing.
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  /// Closes now so that a failing close is seen; the result of ::close().
  int close() {
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

}  // namespace kovalin::platform::fd
