#pragma once
// The bar record every part of the program passes around, the in-memory
// 1-minute series with the columns most readers need precomputed, and the
// stored record of one trading session.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zu225_vavivavu/models/parent_bar.hpp"
#include "zu225_vavivavu/platform/civil_time.hpp"
#include "zu225_vavivavu/platform/decimal.hpp"
#include "zu225_vavivavu/platform/json/record.hpp"

namespace zu225_vavivavu::models::market_data {

using models::parent_bar::ParentGroupSlot;
using platform::civil_time::Date;
using platform::civil_time::DateTime;
using platform::civil_time::MinuteLabel;
using platform::decimal::Decimal;

/// One bar. Prices in yen.
struct OhlcBar {
  DateTime datetime;  // bar start, UTC
  Decimal open;
  Decimal high;
  Decimal low;
  Decimal close;
  int32_t volume = 0;  // contracts; 0 when the source gives none

  friend bool operator==(const OhlcBar&, const OhlcBar&) = default;
};

/// A bar row as some readers produce it.
struct MarketDataRow {
  std::string symbol;
  std::optional<int32_t> volume;
  Decimal open;
  Decimal high;
  Decimal low;
  Decimal close;
  DateTime datetime;  // UTC
};

/// Keeps the time and the prices, takes an absent volume as 0 and drops the
/// symbol.
OhlcBar to_ohlc_bar(MarketDataRow row);

/// One stored day or night session.
struct SessionBoundaryRow {
  std::string symbol;
  /// "day" for a day session; any other text is a night session.
  std::string session_type;
  DateTime start_datetime;  // UTC time of the session's first bar
  DateTime end_datetime;    // UTC time of the session's last bar
  Decimal open_price;       // open of the first bar
  Decimal close_price;      // close of the last bar
};

/// The timeframes whose parent-bar slots every cache holds, ascending.
inline constexpr std::array<uint32_t, 7> kSlotTimeframes = {1, 2, 5, 15, 30, 60, 240};

constexpr bool is_slot_timeframe(uint32_t timeframe) {
  for (const uint32_t t : kSlotTimeframes) {
    if (t == timeframe) return true;
  }
  return false;
}

/// A bar label "%Y-%m-%d %H:%M" of a year 0..9999: exactly these 16
/// characters, no terminator. All zero bytes stand for a label that does not
/// fit (only a corrupt time has one); Bars1mCache::label() gives its text.
using BarLabel = std::array<char, 16>;

/// A Japan date in eight bytes.
struct JstDate {
  int32_t year = 1970;
  uint8_t month = 1;
  uint8_t day = 1;

  constexpr Date date() const { return Date{year, month, day}; }
  static constexpr JstDate of(const Date& d) {
    return JstDate{d.year, static_cast<uint8_t>(d.month), static_cast<uint8_t>(d.day)};
  }
  friend constexpr bool operator==(const JstDate&, const JstDate&) = default;
};

/// The parent-bar slot of one bar, relative to the bar's own Japan date: a
/// slot starts on that date or, for an early-morning minute, on the day
/// before. The low 15 bits hold the slot's start minute; kSlotDayBefore
/// marks the day before; kNoSlot is a bar outside the sessions.
using SlotCode = uint16_t;
inline constexpr SlotCode kNoSlot = 0xFFFF;
inline constexpr SlotCode kSlotDayBefore = 0x8000;

/// The slot `code` stands for, for a bar of Japan date `bar_date`.
inline std::optional<ParentGroupSlot> decode_slot(SlotCode code, const JstDate& bar_date) {
  if (code == kNoSlot) return std::nullopt;
  const uint32_t minute = code & (kSlotDayBefore - 1);
  if ((code & kSlotDayBefore) == 0) return ParentGroupSlot{bar_date.date(), minute};
  if (bar_date.day > 1) {
    return ParentGroupSlot{Date{bar_date.year, bar_date.month, bar_date.day - 1u}, minute};
  }
  return ParentGroupSlot{platform::civil_time::add_days(bar_date.date(), -1), minute};
}

struct Bars1mCache;

/// The slots of one of kSlotTimeframes over a cache, read as
/// optional<ParentGroupSlot>. Valid while the cache lives unchanged.
struct SlotView {
  const Bars1mCache* cache = nullptr;
  /// Null for timeframe 1, whose slot is the bar's own date and minute.
  const std::vector<SlotCode>* codes = nullptr;

  size_t size() const;
  std::optional<ParentGroupSlot> operator[](size_t i) const;
};

/// The 1-minute series with its derived columns. Every column is as long as
/// `bars`, and entry i depends on bars[i] alone, so a cache extended by
/// replace_tail() equals the one from_bars() builds from the same final bars.
/// Copying copies everything. Columns are held compactly (about 180 bytes a
/// bar with the bars); the accessors give them in their plain types.
///
/// Not safe to read while replace_tail() runs; the owner shares a cache
/// read-only or changes it under its own protection.
struct Bars1mCache {
  /// In the order given; time order is expected, not verified.
  std::vector<OhlcBar> bars;
  /// The prices as doubles (0.0 where a price has no double).
  std::vector<double> open;
  std::vector<double> high;
  std::vector<double> low;
  std::vector<double> close;
  std::vector<double> volume;
  /// Japan time "%Y-%m-%d %H:%M" of the bar start; read through label().
  std::vector<BarLabel> labels;
  /// The label packed as YYYYMMDDhhmm.
  std::vector<int64_t> datetime_i12;
  /// Every packed minute is above the one before, as the calls that write
  /// the columns found while writing them: a run on these minutes need not
  /// read them all again to know it. False where one falls or repeats, and
  /// on a cache whose columns were filled by other hands.
  bool minutes_ascend = false;
  /// Japan date and minute of day (hour * 60 + minute, 0..1439) of the bar
  /// start; jst_date() gives the date as a Date.
  std::vector<JstDate> jst_dates;
  std::vector<uint16_t> jst_minutes;
  /// For kSlotTimeframes[1..6] (2 to 240 minutes), the slot code of every
  /// bar; read through group_slots(). Timeframe 1 needs no column.
  std::array<std::vector<SlotCode>, kSlotTimeframes.size() - 1> slot_codes;
  /// The labels that do not fit a BarLabel, by ascending bar index; empty
  /// for market data.
  std::vector<std::pair<size_t, platform::civil_time::MinuteLabel>> wide_labels;

  static Bars1mCache from_bars(std::vector<OhlcBar> bars);

  /// Keeps the first min(keep, size()) bars and appends `tail`, computing
  /// derived values for the new bars only.
  void replace_tail(size_t keep, std::vector<OhlcBar> tail);

  size_t size() const { return bars.size(); }
  bool empty() const { return bars.empty(); }

  /// The label of bar i ("%Y-%m-%d %H:%M"); valid while the cache lives
  /// unchanged.
  std::string_view label(size_t i) const;
  Date jst_date(size_t i) const { return jst_dates[i].date(); }
  /// The slots of `timeframe` (one of kSlotTimeframes; another gives an
  /// empty view): for timeframe 1 the bar's own date and minute, for the
  /// others nothing outside the sessions.
  SlotView group_slots(uint32_t timeframe) const;
  /// The column of slot codes of `timeframe` (2 to 240 of kSlotTimeframes),
  /// or null for any other timeframe.
  const std::vector<SlotCode>* slot_codes_of(uint32_t timeframe) const;
};

inline size_t SlotView::size() const {
  if (cache == nullptr) return 0;
  return codes == nullptr ? cache->size() : codes->size();
}

inline std::optional<ParentGroupSlot> SlotView::operator[](size_t i) const {
  if (codes == nullptr) return ParentGroupSlot{cache->jst_date(i), cache->jst_minutes[i]};
  return decode_slot((*codes)[i], cache->jst_dates[i]);
}

}  // namespace zu225_vavivavu::models::market_data

namespace zu225_vavivavu::platform::json {

/// Written as its plain text ("38125.50"); read from such a text or from a
/// JSON number (a float by its shortest round-trip text, so 38000.1 stays
/// 38000.1).
template <>
struct Codec<decimal::Decimal> {
  static constexpr std::string_view expecting = "a Decimal type representing a fixed-point number";
  static bool read(Reader& r, decimal::Decimal& out);
  static void write(Writer& w, const decimal::Decimal& v);
};

/// A date and time without zone, "%Y-%m-%dT%H:%M:%S"; reading also takes a
/// fraction of a second after the seconds, which is dropped.
template <>
struct Codec<civil_time::DateTime> {
  static constexpr std::string_view expecting = "a formatted date and time string";
  static bool read(Reader& r, civil_time::DateTime& out);
  static void write(Writer& w, const civil_time::DateTime& v);
};

template <>
struct Record<models::market_data::OhlcBar> {
  using T = models::market_data::OhlcBar;
  static constexpr std::string_view name = "OhlcBar";
  static constexpr auto fields =
      json::fields(required("datetime", &T::datetime), required("open", &T::open),
                   required("high", &T::high), required("low", &T::low),
                   required("close", &T::close), required("volume", &T::volume));
};

template <>
struct Record<models::market_data::SessionBoundaryRow> {
  using T = models::market_data::SessionBoundaryRow;
  static constexpr std::string_view name = "SessionBoundaryRow";
  static constexpr auto fields =
      json::fields(required("symbol", &T::symbol), required("session_type", &T::session_type),
                   required("start_datetime", &T::start_datetime),
                   required("end_datetime", &T::end_datetime),
                   required("open_price", &T::open_price),
                   required("close_price", &T::close_price));
};

// Compiled once, in the library that owns the records (json::Compiled).
extern template struct Compiled<models::market_data::OhlcBar>;
extern template struct Compiled<models::market_data::SessionBoundaryRow>;

}  // namespace zu225_vavivavu::platform::json
