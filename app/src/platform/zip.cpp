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
  return Reader(std::move(a));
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
  std::string out;
  // A header may state any size: room is made up to a bound, and a larger
  // member grows as it is read.
  constexpr uint64_t kMostReserved = 512ULL * 1024 * 1024;
  if (stated_size_ > 0) {
    out.reserve(static_cast<size_t>(std::min({stated_size_, uint64_t{limit}, kMostReserved})));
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
    out.append(buffer, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace kovalin::platform::zip
