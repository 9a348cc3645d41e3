/*
 * Loads a binary file of one-minute bars into memory and decodes it into bar records. The file is
 * read whole, then its size, magic, version and record count are checked in that order, and
 * records are decoded only once the body length matches the count exactly. Failures are returned
 * as messages that carry the path, never as a partial list. Single values are more lenient: a time
 * beyond the date type's range becomes a default date and an oversized volume is clamped.
 */
#include "zu225_vavivavu/ri1v.hpp"
#include "zu225_vavivavu/platform/text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <system_error>

#include "zu225_vavivavu/platform/decimal.hpp"
#include "zu225_vavivavu/platform/shortest_decimal.hpp"

namespace zu225_vavivavu::ri1v {
namespace {

namespace ct = platform::civil_time;
namespace dec = platform::decimal;
namespace shortest_decimal = platform::shortest_decimal;
using models::market_data::OhlcBar;
using platform::result::fail;
using platform::result::Result;

// Copies the bytes instead of casting the pointer, so p needs no alignment. The stored order is
// little-endian: 02 00 00 00 reads as 2 on any host.
template <class T>
T load_le(const unsigned char* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
  return v;
}

double load_double(const unsigned char* p) {
  return std::bit_cast<double>(load_le<uint64_t>(p));
}

// The whole days whose year fits the date type's 32-bit year.
const int64_t kFirstDay = ct::days_since_epoch({std::numeric_limits<int32_t>::min(), 1, 1});
const int64_t kLastDay = ct::days_since_epoch({std::numeric_limits<int32_t>::max(), 12, 31});

using platform::text::u128_text;

// Saturates instead of wrapping: 3000000000 becomes 2147483647, where a bare cast would turn
// negative.
int32_t clamped_volume(int64_t v) {
  return static_cast<int32_t>(std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(),
                                                  std::numeric_limits<int32_t>::max()));
}

// The whole file in one buffer; the error text of the system on failure.
struct FileBytes {
  std::unique_ptr<unsigned char[]> data;
  size_t size = 0;
};

Result<FileBytes> read_whole(const std::filesystem::path& path) {
  const auto os_error = [] { return std::system_category().message(errno); };
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(os_error());
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // The message is taken before close, which may overwrite errno.
    std::string e = os_error();
    ::close(fd);
    return fail(e);
  }
  FileBytes out;
  out.size = static_cast<size_t>(st.st_size);
  out.data = std::make_unique_for_overwrite<unsigned char[]>(out.size == 0 ? 1 : out.size);
  size_t got = 0;
  // One read may deliver fewer bytes than asked for, so the loop continues from the offset
  // reached; a call interrupted by a signal is simply repeated.
  while (got < out.size) {
    const ssize_t n = ::read(fd, out.data.get() + got, out.size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      std::string e = os_error();
      ::close(fd);
      return fail(e);
    }
    if (n == 0) break;  // shrank while being read: the length read is the length
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  // Bytes appended after fstat are not picked up, since the buffer is sized once.
  out.size = got;
  return out;
}

}  // namespace

ct::DateTime time_of_record(int64_t seconds) {
  int64_t days = seconds / ct::kSecondsPerDay;
  int64_t second_of_day = seconds % ct::kSecondsPerDay;
  // C++ division truncates toward zero, so times before 1970 need a step down to the earlier day.
  // For -1 the quotient is 0 and the remainder -1, which becomes day -1 and second 86399:
  // 1969-12-31 23:59:59.
  if (second_of_day < 0) {
    --days;
    second_of_day += ct::kSecondsPerDay;
  }
  if (days < kFirstDay || days > kLastDay) return ct::DateTime{};
  const auto s = static_cast<uint32_t>(second_of_day);
  return ct::DateTime{ct::date_from_days(days), s / 3600, s % 3600 / 60, s % 60};
}

int64_t record_time_of(const ct::DateTime& t) {
  return ct::to_unix_seconds(t);
}

Result<std::vector<OhlcBar>> load_ri1v_bin(const std::filesystem::path& path) {
  const std::string name = path.string();
  auto file = read_whole(path);
  if (!file) return fail("RI1V 1m bin read 失敗 (" + name + "): " + file.error());
  const unsigned char* bytes = file->data.get();
  const size_t len = file->size;
  // Has to come first: the magic, version and count are read from the header without further
  // length checks.
  if (len < kHeaderSize) {
    return fail("RI1V 1m bin が小さすぎます (" + name + "): " + std::to_string(len) +
                " bytes < header " + std::to_string(kHeaderSize) + " bytes");
  }
  if (!std::equal(kMagic.begin(), kMagic.end(), bytes)) {
    return fail("RI1V 1m bin の magic が RI1V ではありません (" + name + ")");
  }
  const auto version = load_le<uint32_t>(bytes + kVersionOffset);
  const size_t rs = record_size(version);
  if (rs == 0) {
    return fail("RI1V 1m bin (" + name + "): unsupported RI1V version " + std::to_string(version) +
                " (expected 1 or 2)");
  }
  const auto count = load_le<uint64_t>(bytes + kCountOffset);
  // The count comes straight from the file, so the product is formed in 128 bits. With 40-byte
  // records a count of 2^61 would wrap to 0 in 64 bits and match an empty body.
  const unsigned __int128 want = static_cast<unsigned __int128>(count) * rs;
  const size_t body = len - kHeaderSize;
  if (want != body) {
    return fail("RI1V 1m bin の本体長 (" + std::to_string(body) + " bytes) が bar_count(" +
                std::to_string(count) + ") × bar_size(" + std::to_string(rs) + ", version=" +
                std::to_string(version) + ") = " + u128_text(want) + " と不一致 (" + name + ")");
  }
  std::vector<OhlcBar> bars;
  // The exact match above bounds the count by the bytes really read, so a bogus header cannot
  // trigger a huge reservation.
  bars.reserve(static_cast<size_t>(count));
  const unsigned char* rec = bytes + kHeaderSize;
  for (uint64_t i = 0; i < count; ++i, rec += rs) {
    OhlcBar& bar = bars.emplace_back();
    bar.datetime = time_of_record(load_le<int64_t>(rec));
    bar.open = shortest_decimal::decimal_of(load_double(rec + 8));
    bar.high = shortest_decimal::decimal_of(load_double(rec + 16));
    bar.low = shortest_decimal::decimal_of(load_double(rec + 24));
    bar.close = shortest_decimal::decimal_of(load_double(rec + 32));
    // Only version 2 records are read at offset 40; for version 1 that position lies past the five
    // 8-byte fields decoded above, so the volume is set to 0.
    bar.volume = version == kVersion2 ? clamped_volume(load_le<int64_t>(rec + 40)) : 0;
  }
  return bars;
}

}  // namespace zu225_vavivavu::ri1v
