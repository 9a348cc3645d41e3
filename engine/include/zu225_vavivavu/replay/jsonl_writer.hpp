#pragma once
// Writes records as JSON lines: one compact object per line, keys in the
// record's declared order, each line ending in one line feed, through a
// buffer of 8,192 bytes. A failed step returns the replay error's I/O form
// and leaves the writer usable; what was written before stays written.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "zu225_vavivavu/platform/json/codecs.hpp"
#include "zu225_vavivavu/replay/replay_error.hpp"

namespace zu225_vavivavu::replay::jsonl_writer {

using replay_error::ReplayError;

class JsonlWriter {
 public:
  static constexpr size_t kBufferSize = 8192;

  /// Creates the file at `path` or empties an existing one. Fails with
  /// `File::create("<path>") failed: <system text>`.
  static std::expected<JsonlWriter, ReplayError> create(const std::string& path);

  JsonlWriter(JsonlWriter&& other) noexcept;
  JsonlWriter& operator=(JsonlWriter&& other) noexcept;
  JsonlWriter(const JsonlWriter&) = delete;
  JsonlWriter& operator=(const JsonlWriter&) = delete;
  /// Writes what is still buffered; a failure is ignored.
  ~JsonlWriter();

  /// Writes `event` as one line: the same writes as write_line of its text.
  /// The text is made in the buffer's free end, so that it is not copied.
  template <class Event>
  std::expected<void, ReplayError> write_event(const Event& event) {
    const size_t old = buffer_.size();
    platform::json::append_text(buffer_, event);
    return settle_line(old);
  }

  /// Writes `text` (one compact JSON object) and a line feed.
  std::expected<void, ReplayError> write_line(std::string_view text);
  /// Hands the buffered bytes to the file (not forced to the disk); on
  /// failure the bytes not written stay buffered.
  std::expected<void, ReplayError> flush();

 private:
  explicit JsonlWriter(int fd);
  std::expected<void, ReplayError> write_bytes(std::string_view bytes, std::string_view step);
  std::expected<void, ReplayError> drain(std::string_view step);
  std::expected<void, ReplayError> settle_line(size_t old);
  void close_file();

  int fd_ = -1;
  std::string buffer_;
};

}  // namespace zu225_vavivavu::replay::jsonl_writer
