#pragma once
// Reading a ZIP archive held in memory, member by member in archive order.
// Members may be stored, deflate, bzip2, lzma, xz or zstd. Nothing is ever
// written to disk here: callers write what they read themselves, after
// checking each member's name.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "zu225_vavivavu/platform/result.hpp"

struct archive;

namespace kovalin::platform::zip {

template <class T>
using Result = zu225_vavivavu::platform::result::Result<T>;

/// The largest LZMA or xz dictionary read_to() lets a member's header ask
/// for, whatever its limit: packers use 64 MiB at most, and the decoder
/// allocates all of it before the first byte.
inline constexpr uint64_t kMostDictionary = 256ULL * 1024 * 1024;

/// Takes the pieces of a member as read_to() decodes them, in order; an
/// error stops the read.
using Sink = std::function<std::error_code(std::string_view piece)>;

/// Why read_to() stopped.
enum class ReadFault {
  /// The archive's data are broken or not decodable; the reader's text.
  Unreadable,
  /// The member is longer than the limit, or its header asks for more.
  TooLarge,
  /// The sink refused a piece; its error in `sink_error`.
  Sink,
};

struct ReadError {
  ReadFault fault = ReadFault::Unreadable;
  std::string message;
  std::error_code sink_error = {};
};

struct Entry {
  /// As stored; a folder's name usually ends in "/".
  std::string name;
  bool is_folder = false;
};

/// One pass over an archive. The bytes given to open() must outlive it.
class Reader {
 public:
  /// Fails with the reader's text when the bytes are not a readable archive.
  static Result<Reader> open(std::string_view bytes);

  Reader(Reader&&) noexcept;
  Reader& operator=(Reader&&) noexcept;
  ~Reader();

  /// The next member; nothing at the end of the archive. A member whose
  /// header cannot be read fails with the reader's text; the pass cannot go
  /// on after that.
  Result<std::optional<Entry>> next();

  /// The whole content of the member next() gave last, decompressed and
  /// checked against its CRC. A member longer than `limit` bytes fails, and
  /// so does every member of an archive whose LZMA or xz header asks for a
  /// dictionary larger than `limit`: no more than `limit` bytes are taken
  /// for the content, the room made for it, or the decoder's dictionary.
  Result<std::string> read_all(size_t limit);

  /// Decodes the member next() gave last into `sink` piece by piece (64 KiB
  /// at most each) and checks its CRC at the end; the number of bytes given.
  /// The content is never held whole: the memory taken is one piece and the
  /// decoder's own, whatever the member's size. A member whose header states
  /// a size over `limit`, or asks for a dictionary over `limit` or
  /// kMostDictionary, fails with TooLarge before anything is decoded; one
  /// that turns out longer fails with TooLarge before a byte past `limit`
  /// reaches the sink. After a failure the sink may have been given part of
  /// the member.
  std::expected<uint64_t, ReadError> read_to(uint64_t limit, const Sink& sink);

 private:
  struct Closer {
    void operator()(::archive* a) const;
  };
  explicit Reader(std::unique_ptr<::archive, Closer> a) : archive_(std::move(a)) {}
  std::unique_ptr<::archive, Closer> archive_;
  bool failed_ = false;
  /// The size the last member's header gives, 0 when it gives none: room
  /// made for it once, where a growing text would copy a large member
  /// several times over. Only a hint; the content read is what counts.
  uint64_t stated_size_ = 0;
  /// The largest dictionary a member's header asks for.
  uint64_t dictionary_ = 0;
};

}  // namespace kovalin::platform::zip
