#pragma once
// The bar record every part of the program passes around, the in-memory
// 1-minute series with the columns most readers need precomputed, and the
// stored record of one trading session.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "zu225_vavivavu/engine/parent_bar.hpp"
#include "zu225_vavivavu/platform/civil_time.hpp"
#include "zu225_vavivavu/platform/decimal.hpp"
#include "zu225_vavivavu/platform/json.hpp"

namespace zu225_vavivavu::models::market_data {

using engine::parent_bar::ParentGroupSlot;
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

using SlotList = std::vector<std::optional<ParentGroupSlot>>;

/// kSlotTimeframes, each with an empty list.
std::map<uint32_t, SlotList> empty_group_slots();

/// The 1-minute series with its derived columns. Every column, and every
/// list in `group_slots`, is as long as `bars`, and entry i depends on
/// bars[i] alone, so a cache extended by replace_tail() equals the one
/// from_bars() builds from the same final bars. Copying copies everything.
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
  /// Japan time "%Y-%m-%d %H:%M" of the bar start, held without allocation.
  std::vector<MinuteLabel> labels;
  /// The label packed as YYYYMMDDhhmm.
  std::vector<int64_t> datetime_i12;
  /// Japan date and minute of day (hour * 60 + minute) of the bar start.
  std::vector<Date> jst_dates;
  std::vector<uint32_t> jst_minutes;
  /// For each of kSlotTimeframes, the parent-bar slot of every bar: for
  /// timeframe 1 the bar's own date and minute, for the others nothing
  /// outside the sessions.
  std::map<uint32_t, SlotList> group_slots = empty_group_slots();

  static Bars1mCache from_bars(std::vector<OhlcBar> bars);

  /// Keeps the first min(keep, size()) bars and appends `tail`, computing
  /// derived values for the new bars only.
  void replace_tail(size_t keep, std::vector<OhlcBar> tail);

  size_t size() const { return bars.size(); }
  bool empty() const { return bars.empty(); }
};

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

}  // namespace zu225_vavivavu::platform::json
