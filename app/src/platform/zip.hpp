#pragma once
// Reading a ZIP archive held in memory, member by member in archive order.
// Members may be stored, deflate, bzip2, lzma, xz or zstd. Nothing is ever
// written to disk here: callers write what they read themselves, after
// checking each member's name.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "zu225_vavivavu/platform/result.hpp"

struct archive;

namespace kovalin::platform::zip {

template <class T>
using Result = zu225_vavivavu::platform::result::Result<T>;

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
