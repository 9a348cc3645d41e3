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
#include "zu225_vavivavu/ri1v.hpp"

namespace zu225_vavivavu::engine::bars_1s {

using platform::result::fail;

namespace {

constexpr int64_t kJstOffset = platform::civil_time::kJstOffsetSeconds;
constexpr int64_t kSecondsPerDay = platform::civil_time::kSecondsPerDay;
constexpr size_t kVolumeOffset = 40;

// ---- little-endian fields ----

uint64_t load_u64(const unsigned char* p) {
  uint64_t v;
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

// ---- proleptic Gregorian arithmetic on 64-bit years ----
// A record may hold any int64 second, whose year is far outside what the
// shared 32-bit calendar types hold, so the day arithmetic here is 64-bit.

constexpr int64_t kDaysPerEra = 146'097;
constexpr int64_t kEpochShift = 719'468;  // days from 0000-03-01 to 1970-01-01

constexpr int64_t floor_div(int64_t a, int64_t b) {
  const int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

struct Civil {
  int64_t year;
  uint32_t month;
  uint32_t day;
};

Civil civil_from_days(int64_t days) {
  const int64_t z = days + kEpochShift;
  const int64_t era = floor_div(z, kDaysPerEra);
  const int64_t doe = z - era * kDaysPerEra;  // 0..146096
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;  // March = 0
  const auto day = static_cast<uint32_t>(doy - (153 * mp + 2) / 5 + 1);
  const auto month = static_cast<uint32_t>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

int64_t days_from_civil(int64_t year, int64_t month, int64_t day) {
  const int64_t y = year - (month <= 2 ? 1 : 0);
  const int64_t era = floor_div(y, 400);
  const int64_t yoe = y - era * 400;  // 0..399
  const int64_t doy = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * kDaysPerEra + doe - kEpochShift;
}

bool is_real_date(int64_t year, int64_t month, int64_t day) {
  if (month < 1 || month > 12 || day < 1) return false;
  static constexpr int64_t kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return day <= kDays[month - 1] + (month == 2 && leap ? 1 : 0);
}

// A UTC second in Japan time, split into its calendar parts.
struct JstSecond {
  Civil date;
  uint32_t hour;
  uint32_t minute;
  uint32_t second;
};

JstSecond jst_second(int64_t utc_seconds) {
  // The shift is done in 128 bits: a record may hold a second near the
  // int64 limit.
  const __int128 j = static_cast<__int128>(utc_seconds) + kJstOffset;
  __int128 d = j / kSecondsPerDay;
  __int128 r = j % kSecondsPerDay;
  if (r < 0) {
    r += kSecondsPerDay;
    d -= 1;
  }
  const auto sod = static_cast<uint32_t>(r);
  return {civil_from_days(static_cast<int64_t>(d)), sod / 3600, sod % 3600 / 60, sod % 60};
}

int64_t pack_i14(const JstSecond& t) {
  const __int128 packed = static_cast<__int128>(t.date.year) * 10'000'000'000LL +
                          static_cast<__int128>(t.date.month) * 100'000'000 +
                          static_cast<__int128>(t.date.day) * 1'000'000 + t.hour * 10'000 +
                          t.minute * 100 + t.second;
  constexpr __int128 kMax = std::numeric_limits<int64_t>::max();
  constexpr __int128 kMin = std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(std::clamp(packed, kMin, kMax));
}

char* put2(char* out, uint32_t v) {
  out[0] = static_cast<char>('0' + v / 10);
  out[1] = static_cast<char>('0' + v % 10);
  return out + 2;
}

SecondText second_text(const JstSecond& t) {
  SecondText text;
  char* out = text.chars.data();
  const int64_t year = t.date.year;
  if (year >= 0 && year <= 9999) {
    const auto y = static_cast<uint32_t>(year);
    out = put2(out, y / 100);
    out = put2(out, y % 100);
  } else {
    if (year < 0) *out++ = '-';
    const uint64_t magnitude =
        year < 0 ? 0 - static_cast<uint64_t>(year) : static_cast<uint64_t>(year);
    char digits[24];
    const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, magnitude);
    const auto n = static_cast<size_t>(end - digits);
    for (size_t pad = n; pad < 4; ++pad) *out++ = '0';
    out = std::copy(digits, end, out);
  }
  *out++ = '-';
  out = put2(out, t.date.month);
  *out++ = '-';
  out = put2(out, t.date.day);
  *out++ = ' ';
  out = put2(out, t.hour);
  *out++ = ':';
  out = put2(out, t.minute);
  *out++ = ':';
  out = put2(out, t.second);
  text.size = static_cast<uint8_t>(out - text.chars.data());
  return text;
}

using platform::text::u128_text;

std::string system_error_text(int error) {
  return std::system_category().message(error);
}

}  // namespace

// ---- DataSource ----

DataSource DataSource::from_bytes(std::vector<unsigned char> bytes) {
  DataSource source;
  source.owned_ = std::move(bytes);
  return source;
}

Result<DataSource> DataSource::map_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("Failed to open 1s binary: " + system_error_text(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int error = errno;
    ::close(fd);
    return fail("Failed to mmap 1s binary: " + system_error_text(error));
  }
  DataSource source;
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

DataSource::DataSource(DataSource&& other) noexcept
    : map_(std::exchange(other.map_, nullptr)),
      map_size_(std::exchange(other.map_size_, 0)),
      owned_(std::move(other.owned_)) {}

DataSource& DataSource::operator=(DataSource&& other) noexcept {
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

void DataSource::release() noexcept {
  if (map_ != nullptr) ::munmap(const_cast<unsigned char*>(map_), map_size_);
  map_ = nullptr;
  map_size_ = 0;
  owned_.clear();
  owned_.shrink_to_fit();
}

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
  if (length < ri1v::kHeaderSize) {
    return fail("1s binary too small: " + std::to_string(length) + " bytes");
  }
  if (!std::equal(ri1v::kMagic.begin(), ri1v::kMagic.end(), bytes.begin())) {
    return fail("Invalid magic bytes in 1s binary");
  }
  const uint32_t version = load_u32(bytes.data() + ri1v::kVersionOffset);
  const uint64_t record_size = ri1v::record_size(version);
  if (record_size == 0) return fail("Unsupported 1s binary version: " + std::to_string(version));
  const uint64_t count = load_u64(bytes.data() + ri1v::kCountOffset);
  // 128 bits: a corrupt count must not wrap into a length that fits.
  const unsigned __int128 expected = static_cast<unsigned __int128>(ri1v::kHeaderSize) +
                                     static_cast<unsigned __int128>(record_size) * count;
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
  if (n > (std::numeric_limits<size_t>::max() - ri1v::kHeaderSize) / ri1v::kRecordSizeV1) {
    return fail("from_bars: failed to build");
  }
  std::vector<unsigned char> image(ri1v::kHeaderSize + ri1v::kRecordSizeV1 * n);
  std::copy(ri1v::kMagic.begin(), ri1v::kMagic.end(), image.begin());
  store_u32(image.data() + ri1v::kVersionOffset, ri1v::kVersion1);
  store_u64(image.data() + ri1v::kCountOffset, n);
  int64_t first = 0;
  int64_t last = 0;
  for (size_t i = 0; i < n; ++i) {
    const Bar1s& bar = bars[i];
    const std::optional<int64_t> utc = datetime_i14_to_utc_ts(bar.datetime_i);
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

Bar1s Bars1sSource::read_bar(uint64_t i) const {
  assert(i < count);
  const unsigned char* rec = record(*this, i);
  const JstSecond t = jst_second(load_i64(rec));
  Bar1s bar;
  bar.datetime = second_text(t);
  bar.datetime_i = pack_i14(t);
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

Result<std::pair<uint64_t, uint64_t>> Bars1sSource::minute_range(int64_t m) const {
  if (count == 0) return std::pair<uint64_t, uint64_t>{0, 0};
  const int64_t year = m / 100'000'000;
  const int64_t month = m / 1'000'000 % 100;
  const int64_t day = m / 10'000 % 100;
  const int64_t hour = m / 100 % 100;
  const int64_t minute = m % 100;
  if (!is_real_date(year, month, day) || minute < 0 || minute > 59 || hour < 0 || hour > 23) {
    return fail("Invalid minute_datetime_i");
  }
  // m <= int64 max keeps the year below 10^11, so this cannot overflow.
  const int64_t start =
      days_from_civil(year, month, day) * kSecondsPerDay + hour * 3600 + minute * 60 - kJstOffset;
  const int64_t end = start + 60;
  const auto seconds = [this](uint64_t k) { return record_seconds(*this, k); };
  const uint64_t first = lower_bound(*this, start, seconds);
  uint64_t last = first;
  while (last < count && record_seconds(*this, last) < end) ++last;
  return std::pair<uint64_t, uint64_t>{first, last};
}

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

std::vector<BarWithVolume> Bars1sSource::bars_with_volume(int64_t from, int64_t to) const {
  const auto [start, end] = window::index_range(*this, from, to);
  std::vector<BarWithVolume> out;
  out.reserve(static_cast<size_t>(end - start));
  for (uint64_t i = start; i < end; ++i) {
    std::optional<int64_t> volume;
    if (version >= ri1v::kVersion2) volume = load_i64(record(*this, i) + kVolumeOffset);
    out.emplace_back(read_bar(i), volume);
  }
  return out;
}

std::vector<Bar1s> slice_1s(const Bars1sSource& source, int64_t from, int64_t to) {
  const auto [start, end] = window::index_range(source, from, to);
  std::vector<Bar1s> out;
  out.reserve(static_cast<size_t>(end - start));
  for (uint64_t i = start; i < end; ++i) out.push_back(source.read_bar(i));
  return out;
}

int64_t utc_ts_to_datetime_i14(int64_t utc_seconds) {
  return pack_i14(jst_second(utc_seconds));
}

std::optional<int64_t> datetime_i14_to_utc_ts(int64_t v) {
  const int64_t year = v / 10'000'000'000LL;
  const int64_t month = v / 100'000'000 % 100;
  const int64_t day = v / 1'000'000 % 100;
  const int64_t hour = v / 10'000 % 100;
  const int64_t minute = v / 100 % 100;
  const int64_t second = v % 100;
  if (!is_real_date(year, month, day) || second < 0 || second > 59 || hour < 0 || hour > 23 ||
      minute < 0 || minute > 59) {
    return std::nullopt;
  }
  return days_from_civil(year, month, day) * kSecondsPerDay + hour * 3600 + minute * 60 + second -
         kJstOffset;
}

}  // namespace zu225_vavivavu::engine::bars_1s
