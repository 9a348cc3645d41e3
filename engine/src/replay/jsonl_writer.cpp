/*
 * Writes lines of text to a file through a buffer that holds up to kBufferSize bytes. write_line
 * passes text and line feed to write_bytes, which drains the buffer when the next piece does not
 * fit and sends very large pieces straight to the file. The writer owns the descriptor; a value of
 * -1 means that it owns none. Errors of the last drain are seen only by calling flush before the
 * writer is destroyed.
 */
#include "zu225_vavivavu/replay/jsonl_writer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace zu225_vavivavu::replay::jsonl_writer {

namespace {

// Takes the error number as an argument because building the text may itself change errno.
std::unexpected<ReplayError> io_error(std::string_view step, int err) {
  return std::unexpected<ReplayError>(
      replay_error::JsonlIoError{std::string(step) + " failed: " + std::strerror(err)});
}

// Writes all of `bytes`, retrying short writes and interruptions. Gives the
// number of bytes written and the error that stopped it (0 for none).
std::pair<size_t, int> write_all(int fd, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {done, errno};
    }
    // A write that accepts nothing is reported as EIO, since retrying it could loop forever.
    if (n == 0) return {done, EIO};
    done += static_cast<size_t>(n);
  }
  return {done, 0};
}

}  // namespace

std::expected<JsonlWriter, ReplayError> JsonlWriter::create(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return io_error("File::create(\"" + path + "\")", errno);
  return JsonlWriter(fd);
}

JsonlWriter::JsonlWriter(int fd) : fd_(fd) { buffer_.reserve(kBufferSize); }

// Leaves -1 in the source, so that its destructor does not close the descriptor the new writer now
// owns.
JsonlWriter::JsonlWriter(JsonlWriter&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      buffer_(std::move(other.buffer_)) {}

JsonlWriter& JsonlWriter::operator=(JsonlWriter&& other) noexcept {
  if (this != &other) {
    close_file();
    fd_ = std::exchange(other.fd_, -1);
    buffer_ = std::move(other.buffer_);
  }
  return *this;
}

JsonlWriter::~JsonlWriter() { close_file(); }

// Drops the result of the drain because a destructor has no way to return it.
void JsonlWriter::close_file() {
  if (fd_ < 0) return;
  (void)drain("flush buffer");
  ::close(fd_);
  fd_ = -1;
}

std::expected<void, ReplayError> JsonlWriter::drain(std::string_view step) {
  if (buffer_.empty()) return {};
  const auto [done, err] = write_all(fd_, buffer_);
  // Removes the written part even after an error, so a later drain goes on from the first byte the
  // file has not taken and repeats nothing.
  buffer_.erase(0, done);
  if (err != 0) return io_error(step, err);
  return {};
}

std::expected<void, ReplayError> JsonlWriter::write_bytes(std::string_view bytes,
                                                          std::string_view step) {
  // Older bytes must reach the file before this piece, above all when the piece bypasses the
  // buffer below.
  if (buffer_.size() + bytes.size() > kBufferSize) {
    if (auto r = drain(step); !r) return r;
  }
  if (bytes.size() >= kBufferSize) {
    const auto [done, err] = write_all(fd_, bytes);
    (void)done;
    if (err != 0) return io_error(step, err);
    return {};
  }
  buffer_.append(bytes);
  return {};
}

// The buffer holds `old` bytes and after them one line's text: makes the
// writes write_line would make of that text. A failure loses the line and
// keeps what the file did not take of the bytes before it.
std::expected<void, ReplayError> JsonlWriter::settle_line(size_t old) {
  const size_t length = buffer_.size() - old;
  // If kBufferSize were 100, 70 old bytes and a line of 40 would make 110: the 70 are written
  // first and the 40 stay for the line feed to follow.
  if (old > 0 && old + length > kBufferSize) {
    const auto [done, err] = write_all(fd_, std::string_view(buffer_).substr(0, old));
    if (err != 0) {
      // Cuts off the line first, while `old` still marks its start; erasing the written bytes
      // first would shift that mark.
      buffer_.resize(old);
      buffer_.erase(0, done);
      return io_error("write line", err);
    }
    buffer_.erase(0, old);
  }
  if (length >= kBufferSize) {
    const auto [done, err] = write_all(fd_, buffer_);
    (void)done;
    buffer_.clear();
    if (err != 0) return io_error("write line", err);
  }
  return write_bytes("\n", "write line feed");
}

std::expected<void, ReplayError> JsonlWriter::write_line(std::string_view text) {
  if (auto r = write_bytes(text, "write line"); !r) return r;
  return write_bytes("\n", "write line feed");
}

std::expected<void, ReplayError> JsonlWriter::flush() { return drain("flush buffer"); }

}  // namespace zu225_vavivavu::replay::jsonl_writer
