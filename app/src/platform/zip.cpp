#include "platform/zip.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <utility>

#include "platform/memory.hpp"

namespace kovalin::platform::zip {

using zu225_vavivavu::platform::result::fail;

namespace {

std::string text_of(::archive* a, std::string_view fallback) {
  const char* s = archive_error_string(a);
  return s != nullptr && *s != '\0' ? std::string(s) : std::string(fallback);
}

uint32_t le(std::string_view b, size_t at, size_t n) {
  uint32_t v = 0;
  for (size_t i = n; i-- > 0;) v = v << 8 | static_cast<unsigned char>(b[at + i]);
  return v;
}

// The dictionary an LZMA or xz member's own header asks the decoder to
// allocate before a byte is decoded (the members of other methods ask for
// at most a few MiB); 0 when the header is cut short or names none.
uint64_t dictionary_of(std::string_view b, size_t header) {
  if (header + 30 > b.size()) return 0;
  // libarchive takes the method's low byte alone: 0xFF0E is LZMA to it.
  const uint32_t method = le(b, header + 8, 1);
  const size_t data = header + 30 + le(b, header + 26, 2) + le(b, header + 28, 2);
  if (method == 14) {  // LZMA: version, properties' size, properties (dictionary at 1..4)
    return data + 9 <= b.size() ? le(b, data + 5, 4) : 0;
  }
  if (method != 95 || data + 14 > b.size() || b[data + 12] == 0) return 0;
  // xz: the first block's header after the 12-byte stream header; its
  // sizes and filters as variable-length integers, LZMA2's dictionary in
  // the one byte of its properties.
  size_t at = data + 13;
  const unsigned flags = static_cast<unsigned char>(b[at++]);
  const auto varint = [&]() -> uint64_t {
    uint64_t v = 0;
    for (unsigned shift = 0; at < b.size() && shift < 63; shift += 7) {
      const unsigned char c = static_cast<unsigned char>(b[at++]);
      v |= uint64_t{c & 0x7Fu} << shift;
      if ((c & 0x80) == 0) break;
    }
    return v;
  };
  if ((flags & 0x40) != 0) varint();
  if ((flags & 0x80) != 0) varint();
  for (unsigned f = 0; f <= (flags & 3) && at < b.size(); ++f) {
    const uint64_t id = varint();
    const uint64_t size = varint();
    if (id == 0x21 && size >= 1 && at < b.size()) {
      const unsigned d = static_cast<unsigned char>(b[at]) & 0x3F;
      return d >= 40 ? 0xFFFFFFFFu : uint64_t{2u | (d & 1u)} << (d / 2 + 11);
    }
    at += static_cast<size_t>(std::min<uint64_t>(size, b.size()));
  }
  return 0;
}

// A text with room for `n` bytes and not more: the string's own growth, and
// reserve() under twice the room already there, round up to double that.
std::string with_room(size_t n) {
  std::string out;
  if (n <= out.capacity()) return out;
  if (n < 2 * out.capacity()) {
    out = std::string(n, '\0');  // a string made at its size has no spare room
    out.clear();
  } else {
    out.reserve(n);
  }
  return out;
}

// The largest dictionary any local header in `b` asks for: every member
// libarchive decodes starts at one, wherever its directory points.
uint64_t largest_dictionary(std::string_view b) {
  uint64_t most = 0;
  for (size_t at = b.find("PK\3\4"); at != std::string_view::npos; at = b.find("PK\3\4", at + 1)) {
    most = std::max(most, dictionary_of(b, at));
  }
  return most;
}

}  // namespace

void Reader::Closer::operator()(::archive* a) const { archive_read_free(a); }

Reader::Reader(Reader&&) noexcept = default;
Reader& Reader::operator=(Reader&&) noexcept = default;
Reader::~Reader() = default;

Result<Reader> Reader::open(std::string_view bytes) {
  std::unique_ptr<::archive, Closer> a(archive_read_new());
  if (!a) return fail("ZIP リーダーを作れませんでした");
  // ZIP only: any other archive format or a bare compressed stream is not a
  // pack of ours.
  if (archive_read_support_format_zip(a.get()) != ARCHIVE_OK ||
      archive_read_support_filter_none(a.get()) != ARCHIVE_OK) {
    return fail(text_of(a.get(), "ZIP 形式を有効にできませんでした"));
  }
  if (archive_read_open_memory(a.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) {
    return fail(text_of(a.get(), "ZIP として開けません"));
  }
  Reader reader(std::move(a));
  reader.dictionary_ = largest_dictionary(bytes);
  return reader;
}

Result<std::optional<Entry>> Reader::next() {
  if (failed_) return fail("ZIP の読み取りは続けられません");
  archive_entry* entry = nullptr;
  const int rc = archive_read_next_header(archive_.get(), &entry);
  if (rc == ARCHIVE_EOF) return std::optional<Entry>();
  if (rc < ARCHIVE_WARN || entry == nullptr) {
    failed_ = rc == ARCHIVE_FATAL;
    return fail(text_of(archive_.get(), "ZIP エントリのヘッダを読めません"));
  }
  stated_size_ = archive_entry_size_is_set(entry) != 0 && archive_entry_size(entry) > 0
                     ? static_cast<uint64_t>(archive_entry_size(entry))
                     : 0;
  Entry out;
  const char* utf8 = archive_entry_pathname_utf8(entry);
  const char* raw = utf8 != nullptr ? utf8 : archive_entry_pathname(entry);
  if (raw == nullptr) return fail("ZIP エントリの名前を読めません");
  out.name = raw;
  out.is_folder = archive_entry_filetype(entry) == AE_IFDIR ||
                  (!out.name.empty() && (out.name.back() == '/' || out.name.back() == '\\'));
  return std::optional<Entry>(std::move(out));
}

Result<std::string> Reader::read_all(size_t limit) {
  // The decoder's dictionary is memory the archive makes the reader take
  // as much as the content: a member that asks for more than the limit is
  // refused before the decoder allocates it.
  if (dictionary_ > limit) return fail("ZIP エントリが大きすぎます");
  std::string out;
  // A header may state any size: room is made up to a bound, and a larger
  // member grows as it is read.
  constexpr uint64_t kMostReserved = 512ULL * 1024 * 1024;
  if (stated_size_ > 0) {
    out = with_room(static_cast<size_t>(std::min({stated_size_, uint64_t{limit}, kMostReserved})));
    memory::advise_huge_pages(out.data(), out.capacity());
  }
  char buffer[64 * 1024];
  for (;;) {
    const la_ssize_t n = archive_read_data(archive_.get(), buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (n == ARCHIVE_FATAL) failed_ = true;
      return fail(text_of(archive_.get(), "ZIP エントリの内容を読めません"));
    }
    if (static_cast<size_t>(n) > limit - out.size()) {
      return fail("ZIP エントリが大きすぎます");
    }
    // Grown here rather than by append, whose doubling would make room for
    // up to twice the limit: the limit bounds what is taken, room included.
    const size_t need = out.size() + static_cast<size_t>(n);
    if (need > out.capacity()) {
      std::string grown = with_room(std::min(std::max(need, 2 * out.capacity()), limit));
      grown.append(out);
      out = std::move(grown);
    }
    out.append(buffer, static_cast<size_t>(n));
  }
  return out;
}

std::expected<uint64_t, ReadError> Reader::read_to(uint64_t limit, const Sink& sink) {
  const auto too_large = [] {
    return std::unexpected(ReadError{ReadFault::TooLarge, "ZIP エントリが大きすぎます"});
  };
  if (dictionary_ > std::min(limit, kMostDictionary) || stated_size_ > limit) return too_large();
  char buffer[64 * 1024];
  uint64_t given = 0;
  for (;;) {
    const la_ssize_t n = archive_read_data(archive_.get(), buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (n == ARCHIVE_FATAL) failed_ = true;
      return std::unexpected(
          ReadError{ReadFault::Unreadable, text_of(archive_.get(), "ZIP エントリの内容を読めません")});
    }
    if (static_cast<uint64_t>(n) > limit - given) return too_large();
    if (const std::error_code ec = sink(std::string_view(buffer, static_cast<size_t>(n)))) {
      return std::unexpected(ReadError{ReadFault::Sink, ec.message(), ec});
    }
    given += static_cast<uint64_t>(n);
  }
  return given;
}

}  // namespace kovalin::platform::zip
