#pragma once
// The 1-second bars: a read-only view of the RI1V file de225d_1s.bin, mapped
// once and decoded record by record only when asked, or of an image built in
// memory from bars already at hand. Nothing is parsed or indexed up front.
//
// All times are Japan time (UTC + 32,400 s) unless a name says UTC. A second
// is carried as the i64 YYYYMMDDhhmmss ("datetime_i14"), a minute as the i64
// YYYYMMDDhhmm.
//
// A source never changes once built, so one source may be shared through a
// std::shared_ptr<const Bars1sSource> and queried from any number of threads
// at once without a lock. The mapped file must not be rewritten while it is
// mapped.

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zu225_vavivavu/platform/result.hpp"

namespace zu225_vavivavu::engine::bars_1s {

using platform::result::Result;

/// A second's text "YYYY-MM-DD HH:MM:SS" in a fixed buffer, so that decoding
/// a bar allocates nothing. Years 0..9999 give 19 characters; any other year
/// a record can hold is written with at least four digits and a leading '-'
/// when negative, and still fits.
struct SecondText {
  std::array<char, 31> chars{};
  uint8_t size = 0;
  std::string_view view() const { return {chars.data(), size}; }
  friend bool operator==(const SecondText& a, const SecondText& b) { return a.view() == b.view(); }
};

/// One decoded 1-second bar. Volume is handed out only by bars_with_volume().
struct Bar1s {
  SecondText datetime;     // Japan time "YYYY-MM-DD HH:MM:SS"
  int64_t datetime_i = 0;  // the same second as YYYYMMDDhhmmss
  double open = 0.0;
  double high = 0.0;
  double low = 0.0;
  double close = 0.0;
  friend bool operator==(const Bar1s&, const Bar1s&) = default;
};

/// One 1-second bar's time and prices, as hot loops read them.
struct SecondPrices {
  int64_t datetime_i = 0;  // YYYYMMDDhhmmss, Japan time
  double open = 0.0;
  double high = 0.0;
  double low = 0.0;
  double close = 0.0;
};

/// The records of one Japan-time minute, read in place: every bar's time is
/// the minute's key plus its offset from the minute's first UTC second, so a
/// read does no calendar arithmetic and writes no text. Valid while the
/// source lives.
class MinuteSeconds {
 public:
  MinuteSeconds() = default;
  /// `minute` packed as YYYYMMDDhhmm00 starts at UTC second `start_utc`;
  /// `packed` is false when that form would not fit an int64, and every
  /// bar's time is then computed from its own second.
  MinuteSeconds(const unsigned char* records, uint64_t record_size, uint64_t count,
                int64_t minute_i14, int64_t start_utc, bool packed)
      : records_(records), record_size_(record_size), count_(count), minute_i14_(minute_i14),
        start_utc_(start_utc), packed_(packed) {}

  size_t size() const { return static_cast<size_t>(count_); }
  bool empty() const { return count_ == 0; }
  /// Requires i < size().
  SecondPrices operator[](size_t i) const {
    const unsigned char* rec = records_ + i * record_size_;
    const int64_t utc = std::bit_cast<int64_t>(load(rec));
    // A record out of time order may lie outside the minute, anywhere in the
    // int64 range: its own time. The offset is unsigned so that such a
    // record's distance from the minute cannot overflow.
    const uint64_t offset = static_cast<uint64_t>(utc) - static_cast<uint64_t>(start_utc_);
    SecondPrices out;
    out.datetime_i = packed_ && utc >= start_utc_ && offset < 60
                         ? minute_i14_ + static_cast<int64_t>(offset)
                         : outside(utc);
    out.open = std::bit_cast<double>(load(rec + 8));
    out.high = std::bit_cast<double>(load(rec + 16));
    out.low = std::bit_cast<double>(load(rec + 24));
    out.close = std::bit_cast<double>(load(rec + 32));
    return out;
  }
  /// The text of bar i, as read_bar() writes it; decoded only when asked,
  /// which a walk does for the one second it ends on. Requires i < size().
  SecondText label(size_t i) const;

 private:
  static uint64_t load(const unsigned char* p) {
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
    return v;
  }
  static int64_t outside(int64_t utc);

  const unsigned char* records_ = nullptr;
  uint64_t record_size_ = 0;
  uint64_t count_ = 0;
  int64_t minute_i14_ = 0;
  int64_t start_utc_ = 0;
  bool packed_ = false;
};

/// A minute's seconds as a check reads them, whichever form they come in:
/// a source's records (MinuteSeconds), or bars already decoded, as a
/// replay's stream hands them over. Both are read in place and a bar's text
/// is written from its time only when asked, as MinuteSeconds::label()
/// writes it. Empty: the minute has no seconds. Valid while what it views
/// lives.
class MinuteSecondsView {
 public:
  MinuteSecondsView() = default;
  MinuteSecondsView(const MinuteSeconds& records) : records_(records) {}  // NOLINT: its form
  /// `bars` must carry real Japan-time seconds in `datetime_i`, as
  /// decoded_minute_seconds() picks them.
  static MinuteSecondsView of_decoded(std::span<const Bar1s> bars) {
    MinuteSecondsView view;
    view.decoded_ = bars;
    view.is_decoded_ = true;
    return view;
  }

  bool is_decoded() const { return is_decoded_; }
  size_t size() const { return is_decoded_ ? decoded_.size() : records_.size(); }
  bool empty() const { return size() == 0; }
  /// The records; requires !is_decoded().
  const MinuteSeconds& records() const { return records_; }
  /// The decoded bars; requires is_decoded().
  std::span<const Bar1s> decoded() const { return decoded_; }

 private:
  MinuteSeconds records_{};
  std::span<const Bar1s> decoded_{};
  bool is_decoded_ = false;
};

/// The seconds of the Japan-time minute YYYYMMDDhhmm among `bars`, as the
/// source from_bars() builds of them answers minute_seconds(): empty when
/// any bar carries no real second (no source could be built), when the
/// minute names none, or when it has none. Reads the bars' times only and
/// allocates nothing.
MinuteSecondsView decoded_minute_seconds(std::span<const Bar1s> bars, int64_t minute_datetime_i);

/// The text MinuteSeconds::label() writes for a record of the real Japan
/// second `datetime_i14`. Requires a real second.
SecondText second_text_of_i14(int64_t datetime_i14);

/// The bytes of a source: a read-only memory map of a file, or an owned byte
/// vector. Move-only; the mapping is released with the last owner.
class DataSource {
 public:
  DataSource() = default;
  static DataSource from_bytes(std::vector<unsigned char> bytes);
  /// Maps the whole file read-only and closes the descriptor. An empty file
  /// cannot be mapped and gives an empty source, for validation to refuse.
  /// Fails with "Failed to open 1s binary: {}" or "Failed to mmap 1s binary: {}",
  /// filled with the system's error text.
  static Result<DataSource> map_file(const std::string& path);

  DataSource(DataSource&& other) noexcept;
  DataSource& operator=(DataSource&& other) noexcept;
  DataSource(const DataSource&) = delete;
  DataSource& operator=(const DataSource&) = delete;
  ~DataSource();

  std::span<const unsigned char> bytes() const;

 private:
  void release() noexcept;

  const unsigned char* map_ = nullptr;
  size_t map_size_ = 0;
  std::vector<unsigned char> owned_;
};

/// One bar and its volume (absent in a version-1 source).
using BarWithVolume = std::pair<Bar1s, std::optional<int64_t>>;

/// The 1-second source. Immutable once built; `count`, `record_size` and
/// `version` come from the validated header, and validation guarantees that
/// every record below `count` lies inside `data`.
struct Bars1sSource {
  DataSource data;
  uint64_t count = 0;
  uint64_t record_size = 0;  // 40 for version 1, 48 for version 2
  uint32_t version = 0;

  /// Maps the file and validates it; the texts are those of map_file() and
  /// validate_and_build().
  static Result<Bars1sSource> load(const std::string& path);

  /// Checks, in this order: "1s binary too small: {} bytes" (under 32 bytes),
  /// "Invalid magic bytes in 1s binary", "Unsupported 1s binary version: {}"
  /// (neither 1 nor 2), "1s binary size mismatch: expected {} bytes, got {}"
  /// (shorter than 32 + record size × count, computed without wrapping).
  /// Bytes after the last counted record are ignored. The records are
  /// expected in ascending time order; that is not checked.
  static Result<Bars1sSource> validate_and_build(DataSource data);

  /// A version-1 image of `bars`, which must already be in time order and
  /// carry real Japan-time seconds in `datetime_i`; otherwise fails with
  /// "from_bars: failed to build". The header's reserved bytes hold the
  /// first and the last bar's UTC second (0 and 0 when there are none).
  static Result<Bars1sSource> from_bars(std::vector<Bar1s> bars);

  /// Requires i < count.
  Bar1s read_bar(uint64_t i) const;
  /// Nothing when i >= count.
  std::optional<Bar1s> bar_at(uint64_t i) const;

  /// The bars of one Japan-time minute YYYYMMDDhhmm, oldest first; nothing
  /// when the minute has none (never an empty vector). A value that names no
  /// real minute fails with "Invalid minute_datetime_i", except that an empty
  /// source answers nothing without looking at the value.
  Result<std::optional<std::vector<Bar1s>>> get_bars_for_minute(int64_t minute_datetime_i) const;
  /// The same minute as an index range [first, last) for read_bar(), empty
  /// when the minute has no bars; fails as get_bars_for_minute() does. Reads
  /// the records' times only and allocates nothing.
  Result<std::pair<uint64_t, uint64_t>> minute_range(int64_t minute_datetime_i) const;
  /// The same minute as a view of its records' times and prices; fails as
  /// get_bars_for_minute() does.
  Result<MinuteSeconds> minute_seconds(int64_t minute_datetime_i) const;

  /// The bars with from <= datetime_i < to, oldest first, each with its
  /// volume in a version-2 source. Empty when from >= to.
  std::vector<BarWithVolume> bars_with_volume(int64_t from, int64_t to) const;
};

using SharedBars1sSource = std::shared_ptr<const Bars1sSource>;

/// bars_with_volume() without the volumes.
std::vector<Bar1s> slice_1s(const Bars1sSource& source, int64_t from, int64_t to);

/// The Japan-time datetime_i14 of a UTC epoch second. Defined for every
/// int64: a year too large for the packed form gives the int64 limit of its
/// sign, so the result never decreases as the input grows.
int64_t utc_ts_to_datetime_i14(int64_t utc_seconds);

/// The UTC epoch second of a Japan-time datetime_i14, or nothing when the
/// value names no real date with hour <= 23 and minute, second <= 59.
std::optional<int64_t> datetime_i14_to_utc_ts(int64_t datetime_i14);

}  // namespace zu225_vavivavu::engine::bars_1s
