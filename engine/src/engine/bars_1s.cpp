/*
 * Serves one-second price bars from a binary image of a header and fixed-size records, either
 * mapped from disk or built in memory. Both routes end in validate_and_build(), whose length check
 * is what lets the later record reads do plain pointer arithmetic. Records hold UTC seconds, while
 * callers ask in packed Japan time, so lookups convert the asked minute once and then search the
 * raw seconds. The binary searches need records in ascending time order. Minute views point into
 * the source's bytes and must not outlive them.
 */
#include "zu225_vavivavu/engine/bars_1s.hpp"
#include "zu225_vavivavu/engine/bars_1s/window.hpp"
#include "zu225_vavivavu/platform/text.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cassert>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <system_error>

#include "zu225_vavivavu/platform/civil_time.hpp"
#include "zu225_vavivavu/platform/packed_time.hpp"
#include "zu225_vavivavu/ri1v.hpp"

namespace zu225_vavivavu::engine::bars_1s {

using platform::result::fail;

namespace {

// Follows five 8-byte fields: the UTC second at 0, then open, high, low and close at 8, 16, 24 and
// 32.
constexpr size_t kVolumeOffset = 40;

// ---- little-endian fields ----

uint64_t load_u64(const unsigned char* p) {
  uint64_t v;
  // Copied rather than read through a cast pointer, since a field may sit at an address not
  // aligned for its type.
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
  return v;
}

uint32_t load_u32(const unsigned char* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
  return v;
}

int64_t load_i64(const unsigned char* p) {
  return std::bit_cast<int64_t>(load_u64(p));
}
double load_f64(const unsigned char* p) {
  return std::bit_cast<double>(load_u64(p));
}

void store_u64(unsigned char* p, uint64_t v) {
  if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
  std::memcpy(p, &v, sizeof v);
}

void store_u32(unsigned char* p, uint32_t v) {
  if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
  std::memcpy(p, &v, sizeof v);
}

void store_i64(unsigned char* p, int64_t v) {
  store_u64(p, std::bit_cast<uint64_t>(v));
}
void store_f64(unsigned char* p, double v) {
  store_u64(p, std::bit_cast<uint64_t>(v));
}

using platform::text::u128_text;

std::string system_error_text(int error) {
  return std::system_category().message(error);
}

}  // namespace

// ---- DataSource ----

DataSource DataSource::from_bytes(std::vector<unsigned char> bytes) {
  // With map_ left null, bytes() answers from owned_.
  DataSource source;
  source.owned_ = std::move(bytes);
  return source;
}

Result<DataSource> DataSource::map_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("Failed to open 1s binary: " + system_error_text(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Saved before close(), which may overwrite errno.
    const int error = errno;
    ::close(fd);
    return fail("Failed to mmap 1s binary: " + system_error_text(error));
  }
  DataSource source;
  // mmap() refuses a length of zero, so an empty file becomes a source without bytes, which
  // validate_and_build() then rejects as too small.
  if (st.st_size > 0) {
    void* map = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    if (map == MAP_FAILED) {
      const int error = errno;
      ::close(fd);
      return fail("Failed to mmap 1s binary: " + system_error_text(error));
    }
    source.map_ = static_cast<const unsigned char*>(map);
    source.map_size_ = static_cast<size_t>(st.st_size);
  }
  ::close(fd);  // the mapping stays valid without the descriptor
  return source;
}

// The moved-from source is left with a null map_, so its destructor does not unmap pages the new
// owner still reads.
DataSource::DataSource(DataSource&& other) noexcept
    : map_(std::exchange(other.map_, nullptr)),
      map_size_(std::exchange(other.map_size_, 0)),
      owned_(std::move(other.owned_)) {}

DataSource& DataSource::operator=(DataSource&& other) noexcept {
  // On self-assignment release() would destroy the very bytes about to be taken over.
  if (this != &other) {
    release();
    map_ = std::exchange(other.map_, nullptr);
    map_size_ = std::exchange(other.map_size_, 0);
    owned_ = std::move(other.owned_);
  }
  return *this;
}

DataSource::~DataSource() {
  release();
}

// Leaves the source empty, so a second call does nothing. munmap() needs the length that was
// mapped, hence map_size_ is cleared only afterwards.
void DataSource::release() noexcept {
  if (map_ != nullptr) ::munmap(const_cast<unsigned char*>(map_), map_size_);
  map_ = nullptr;
  map_size_ = 0;
  owned_.clear();
  owned_.shrink_to_fit();
}

// The span borrows from this source and ends with its release, destruction or reassignment.
std::span<const unsigned char> DataSource::bytes() const {
  if (map_ != nullptr) return {map_, map_size_};
  return {owned_.data(), owned_.size()};
}

// ---- Bars1sSource ----

Result<Bars1sSource> Bars1sSource::load(const std::string& path) {
  auto data = DataSource::map_file(path);
  if (!data) return fail(std::move(data.error()));
  return validate_and_build(std::move(*data));
}

Result<Bars1sSource> Bars1sSource::validate_and_build(DataSource data) {
  const std::span<const unsigned char> bytes = data.bytes();
  const size_t length = bytes.size();
  // Must come first: the magic, version and count below are read from the header without further
  // bounds checks.
  if (length < ri1v::kHeaderSize) {
    return fail("1s binary too small: " + std::to_string(length) + " bytes");
  }
  if (!std::equal(ri1v::kMagic.begin(), ri1v::kMagic.end(), bytes.begin())) {
    return fail("Invalid magic bytes in 1s binary");
  }
  const uint32_t version = load_u32(bytes.data() + ri1v::kVersionOffset);
  // A size of zero marks a version that cannot be read; otherwise it is the stride between
  // records.
  const uint64_t record_size = ri1v::record_size(version);
  if (record_size == 0) return fail("Unsupported 1s binary version: " + std::to_string(version));
  const uint64_t count = load_u64(bytes.data() + ri1v::kCountOffset);
  // 128 bits: a corrupt count must not wrap into a length that fits.
  const unsigned __int128 expected = static_cast<unsigned __int128>(ri1v::kHeaderSize) +
                                     static_cast<unsigned __int128>(record_size) * count;
  // Only a short image fails. Bytes beyond the last counted record are accepted and never read as
  // bars.
  if (static_cast<unsigned __int128>(length) < expected) {
    return fail("1s binary size mismatch: expected " + u128_text(expected) + " bytes, got " +
                std::to_string(length));
  }
  Bars1sSource source;
  source.data = std::move(data);
  source.count = count;
  source.record_size = record_size;
  source.version = version;
  return source;
}

Result<Bars1sSource> Bars1sSource::from_bars(std::vector<Bar1s> bars) {
  const size_t n = bars.size();
  // Checked by division before the size is computed, so that header plus records cannot wrap
  // around size_t and allocate too small an image.
  if (n > (std::numeric_limits<size_t>::max() - ri1v::kHeaderSize) / ri1v::kRecordSizeV1) {
    return fail("from_bars: failed to build");
  }
  std::vector<unsigned char> image(ri1v::kHeaderSize + ri1v::kRecordSizeV1 * n);
  std::copy(ri1v::kMagic.begin(), ri1v::kMagic.end(), image.begin());
  store_u32(image.data() + ri1v::kVersionOffset, ri1v::kVersion1);
  store_u64(image.data() + ri1v::kCountOffset, n);
  // Both stay 0 when there are no bars. Otherwise they are the times of the first and last bar in
  // the given order, not a computed minimum and maximum.
  int64_t first = 0;
  int64_t last = 0;
  for (size_t i = 0; i < n; ++i) {
    const Bar1s& bar = bars[i];
    const std::optional<int64_t> utc = datetime_i14_to_utc_ts(bar.datetime_i);
    // One bar whose packed time names no real second fails the whole build, so indices in the
    // source match those in `bars`.
    if (!utc) return fail("from_bars: failed to build");
    if (i == 0) first = *utc;
    last = *utc;
    unsigned char* rec = image.data() + ri1v::kHeaderSize + ri1v::kRecordSizeV1 * i;
    store_i64(rec, *utc);
    store_f64(rec + 8, bar.open);
    store_f64(rec + 16, bar.high);
    store_f64(rec + 24, bar.low);
    store_f64(rec + 32, bar.close);
  }
  store_i64(image.data() + ri1v::kReservedOffset, first);
  store_i64(image.data() + ri1v::kReservedOffset + 8, last);
  auto source = validate_and_build(DataSource::from_bytes(std::move(image)));
  if (!source) return fail("from_bars: failed to build");
  return source;
}

namespace {

// Any decoded second's label fits the text.
SecondText second_text(const platform::packed_time::Fields& jst) {
  SecondText text;
  const char* end = platform::packed_time::write_second_label(jst, text.chars.data());
  text.size = static_cast<uint8_t>(end - text.chars.data());
  return text;
}

// Does no bounds check: callers keep i below count. The stride comes from the source, so one
// reader serves every accepted version.
const unsigned char* record(const Bars1sSource& s, uint64_t i) {
  return s.data.bytes().data() + ri1v::kHeaderSize + i * s.record_size;
}

int64_t record_seconds(const Bars1sSource& s, uint64_t i) {
  return load_i64(record(s, i));
}

// The first index in [0, count) whose key is >= t, or count.
template <class Key>
uint64_t lower_bound(const Bars1sSource& s, int64_t t, Key key) {
  uint64_t lo = 0;
  uint64_t hi = s.count;
  while (lo < hi) {
    // Halving the distance avoids the overflow lo + hi could have. For keys 10, 20, 30 and t = 20,
    // mid 1 sets hi to 1, mid 0 sets lo to 1, and 1 is returned.
    const uint64_t mid = lo + (hi - lo) / 2;
    if (key(mid) < t) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

}  // namespace

// The caller must ensure i < count, as the assert is gone in release builds; bar_at() is the
// checked form. Text and packed time both come from the stored UTC second shifted to Japan time:
// second 0 becomes 19700101090000.
Bar1s Bars1sSource::read_bar(uint64_t i) const {
  assert(i < count);
  const unsigned char* rec = record(*this, i);
  const platform::packed_time::Fields t =
      platform::packed_time::jst_fields_of_utc_seconds(load_i64(rec));
  Bar1s bar;
  bar.datetime = second_text(t);
  bar.datetime_i = platform::packed_time::pack_i14_saturated(t);
  bar.open = load_f64(rec + 8);
  bar.high = load_f64(rec + 16);
  bar.low = load_f64(rec + 24);
  bar.close = load_f64(rec + 32);
  return bar;
}

std::optional<Bar1s> Bars1sSource::bar_at(uint64_t i) const {
  if (i >= count) return std::nullopt;
  return read_bar(i);
}

namespace {

// Record indices of one minute, `last` excluded; equal indices mean it has no records.
struct MinuteSpan {
  uint64_t first = 0;
  uint64_t last = 0;
  int64_t start_utc = 0;
};

Result<MinuteSpan> minute_span(const Bars1sSource& s, int64_t m) {
  // Tested before the minute is converted, so an empty source answers even an invalid minute with
  // an empty span instead of an error. It also keeps count - 1 below from wrapping.
  if (s.count == 0) return MinuteSpan{};
  const std::optional<int64_t> start_utc = platform::packed_time::i12_to_utc_seconds(m);
  if (!start_utc) return fail("Invalid minute_datetime_i");
  const int64_t start = *start_utc;
  const int64_t end = start + 60;
  // A file holds the seconds of its last months only, and a long run asks
  // about every minute it trades on: a minute before the first record or
  // after the last has none, which the ends tell without a search.
  if (end <= record_seconds(s, 0)) return MinuteSpan{0, 0, start};
  if (record_seconds(s, s.count - 1) < start) return MinuteSpan{s.count, s.count, start};
  const auto seconds = [&s](uint64_t k) { return record_seconds(s, k); };
  // The search finds the minute's first record and the scan then steps over the rest. Gaps shorten
  // the span, and repeated seconds all stay in it.
  const uint64_t first = lower_bound(s, start, seconds);
  uint64_t last = first;
  while (last < s.count && record_seconds(s, last) < end) ++last;
  return MinuteSpan{first, last, start};
}

}  // namespace

// An empty minute gives two equal indices, whose position carries no meaning; only an invalid
// minute on a non-empty source is an error.
Result<std::pair<uint64_t, uint64_t>> Bars1sSource::minute_range(int64_t m) const {
  const auto span = minute_span(*this, m);
  if (!span) return fail(span.error());
  return std::pair<uint64_t, uint64_t>{span->first, span->last};
}

Result<MinuteSeconds> Bars1sSource::minute_seconds(int64_t m) const {
  const auto span = minute_span(*this, m);
  if (!span) return fail(span.error());
  if (span->first == span->last) return MinuteSeconds{};
  // The largest m for which m * 100 + 59, the minute's last packed second, still fits in 64 bits.
  // Minute 202401150930 gives the base 20240115093000; beyond the limit the base is passed as 0
  // with `packed` false.
  constexpr int64_t kLastPackedMinute = (std::numeric_limits<int64_t>::max() - 59) / 100;
  const bool packed = m <= kLastPackedMinute;
  return MinuteSeconds(record(*this, span->first), record_size, span->last - span->first,
                       packed ? m * 100 : 0, span->start_utc, packed);
}

int64_t MinuteSeconds::outside(int64_t utc) {
  return utc_ts_to_datetime_i14(utc);
}

// The text is built on each call from the record's leading UTC second, so walking a minute costs
// no formatting until a label is wanted.
SecondText MinuteSeconds::label(size_t i) const {
  assert(i < size());
  return second_text(platform::packed_time::jst_fields_of_utc_seconds(
      std::bit_cast<int64_t>(load(records_ + i * record_size_))));
}

// Gives an empty view for an invalid minute, where minute_seconds() reports an error. The result
// borrows `bars`, whose storage must outlive it.
MinuteSecondsView decoded_minute_seconds(std::span<const Bar1s> bars, int64_t m) {
  // A source is built of the bars only when every one names a real second.
  for (const Bar1s& bar : bars) {
    if (!platform::packed_time::i14_to_utc_seconds(bar.datetime_i)) return {};
  }
  if (bars.empty()) return {};
  if (!platform::packed_time::i12_to_utc_seconds(m)) return {};
  // The search minute_span() makes over the records' UTC seconds, made over
  // the packed Japan times: on real seconds the two orders agree, and the
  // minute's seconds are those from m00 up to m59, which m60 bounds. A
  // minute whose m00 would not fit comes after every bar.
  constexpr int64_t kLastPackedMinute = (std::numeric_limits<int64_t>::max() - 59) / 100;
  if (m > kLastPackedMinute) return {};
  const int64_t start = m * 100;
  // A numeric bound, not a real time: for 202401150930 it is 20240115093060, above second 59 and
  // below the next minute's 20240115093100.
  const int64_t end = start + 60;
  const size_t count = bars.size();
  if (end <= bars[0].datetime_i) return {};
  if (bars[count - 1].datetime_i < start) return {};
  size_t lo = 0;
  size_t hi = count;
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    if (bars[mid].datetime_i < start) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  size_t last = lo;
  while (last < count && bars[last].datetime_i < end) ++last;
  return MinuteSecondsView::of_decoded(bars.subspan(lo, last - lo));
}

// The value must name a real second, since an empty conversion is dereferenced once asserts are
// off. Going through UTC gives the same text as a record's label.
SecondText second_text_of_i14(int64_t datetime_i14) {
  const std::optional<int64_t> utc = platform::packed_time::i14_to_utc_seconds(datetime_i14);
  assert(utc);
  return second_text(platform::packed_time::jst_fields_of_utc_seconds(*utc));
}

// Separates three outcomes: an error for an invalid minute, an empty optional for a minute without
// records, and otherwise a non-empty vector.
Result<std::optional<std::vector<Bar1s>>> Bars1sSource::get_bars_for_minute(int64_t m) const {
  const auto range = minute_range(m);
  if (!range) return fail(range.error());
  const auto [first, last] = *range;
  if (first == last) return std::optional<std::vector<Bar1s>>{};
  std::vector<Bar1s> bars;
  bars.reserve(60);
  for (uint64_t i = first; i < last; ++i) bars.push_back(read_bar(i));
  return std::optional<std::vector<Bar1s>>(std::move(bars));
}

// `from` and `to` are packed Japan times, compared with each bar's datetime_i, and `to` is
// excluded.
std::vector<BarWithVolume> Bars1sSource::bars_with_volume(int64_t from, int64_t to) const {
  const auto [start, end] = window::index_range(*this, from, to);
  std::vector<BarWithVolume> out;
  out.reserve(static_cast<size_t>(end - start));
  for (uint64_t i = start; i < end; ++i) {
    std::optional<int64_t> volume;
    // Earlier versions carry no volume, which is reported as an empty optional and not as zero.
    if (version >= ri1v::kVersion2) volume = load_i64(record(*this, i) + kVolumeOffset);
    out.emplace_back(read_bar(i), volume);
  }
  return out;
}

std::vector<Bar1s> slice_1s(const Bars1sSource& source, int64_t from, int64_t to) {
  const auto [start, end] = window::index_range(source, from, to);
  std::vector<Bar1s> out;
  // index_range() never returns an end below its start, so this unsigned difference cannot wrap.
  out.reserve(static_cast<size_t>(end - start));
  for (uint64_t i = start; i < end; ++i) out.push_back(source.read_bar(i));
  return out;
}

int64_t utc_ts_to_datetime_i14(int64_t utc_seconds) {
  return platform::packed_time::utc_seconds_to_i14(utc_seconds);
}

// Empty when the digits name no real second, unlike the opposite conversion above, which returns a
// plain value.
std::optional<int64_t> datetime_i14_to_utc_ts(int64_t v) {
  return platform::packed_time::i14_to_utc_seconds(v);
}

}  // namespace zu225_vavivavu::engine::bars_1s
