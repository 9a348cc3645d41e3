#pragma once
// Chart data and the per-bar decision trace exchanged with the web front end:
// the chart-data request and answer, the bar-trace request and answer, and the
// chart elements (lines, bars, peaks and bottoms) that also appear in a
// backtest result.
//
// The two requests are read from a request body; everything else is only
// written. Writing streams straight into the caller's buffer (json::to_text,
// json::append_text) or builds a generic value whose objects list their
// members by key (json::to_value). Japan times are "%Y-%m-%d %H:%M"; members
// ending in `_i14` are packed Japan times YYYYMMDDhhmmss.

#include <compare>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zu225_vavivavu/models/backtest/request.hpp"
#include "zu225_vavivavu/models/bar_label.hpp"
#include "zu225_vavivavu/models/trading_rules.hpp"
#include "zu225_vavivavu/platform/json/record.hpp"
#include "zu225_vavivavu/platform/packed_time.hpp"

namespace zu225_vavivavu::models::backtest {

// ---------------------------------------------------------------------------
// Chart elements

/// The pane a line is drawn in unless it says otherwise.
inline std::string default_pane() {
  return "price";
}
/// How a line is drawn unless it says otherwise.
inline std::string default_line_type() {
  return "line";
}

namespace detail {

// Writes the label "%Y-%m-%d %H:%M" of the minute number `i12` into
// out[0..15]; requires a year of 0..9999 and fields of two digits (every
// number bar_label::datetime_to_i64() makes of a label the engine formatted).
constexpr void format_i12(int64_t i12, char* out /* 16 bytes */) {
  platform::packed_time::write_minute_label(i12, out);
}

}  // namespace detail

/// A Japan minute held as its number YYYYMMDDhhmm and read and written as
/// its label "%Y-%m-%d %H:%M": a chart point carries no text of its own.
struct PackedMinute {
  int64_t i12 = 0;

  /// The minute of a label the engine formatted (see
  /// bar_label::datetime_to_i64 for what other texts give).
  static PackedMinute of(std::string_view label) { return {bar_label::datetime_to_i64(label)}; }
  std::string text() const {
    std::string out(16, ' ');
    detail::format_i12(i12, out.data());
    return out;
  }

  friend bool operator==(const PackedMinute&, const PackedMinute&) = default;
  friend auto operator<=>(const PackedMinute&, const PackedMinute&) = default;
  /// Compared as texts, as the labels themselves compare.
  friend bool operator==(const PackedMinute& m, std::string_view label) {
    char text[16];
    detail::format_i12(m.i12, text);
    return std::string_view(text, 16) == label;
  }
  friend std::strong_ordering operator<=>(const PackedMinute& m, std::string_view label) {
    char text[16];
    detail::format_i12(m.i12, text);
    return std::string_view(text, 16) <=> label;
  }
};

/// A second YYYYMMDDhhmmss or none, in eight bytes: a long chart holds
/// millions of points, and a std::optional would make each a third larger.
/// Reads and compares like std::optional<int64_t>; the least int64_t is
/// kept for none and is no second.
class OptionalSecond {
 public:
  constexpr OptionalSecond() = default;
  constexpr OptionalSecond(std::nullopt_t) {}
  constexpr OptionalSecond(int64_t i14) : i14_(i14) {}
  constexpr OptionalSecond(std::optional<int64_t> i14) : i14_(i14 ? *i14 : kNone) {}

  constexpr bool has_value() const { return i14_ != kNone; }
  constexpr explicit operator bool() const { return has_value(); }
  /// Requires a value.
  constexpr int64_t operator*() const { return i14_; }
  constexpr operator std::optional<int64_t>() const {
    return has_value() ? std::optional<int64_t>(i14_) : std::nullopt;
  }

  friend constexpr bool operator==(OptionalSecond, OptionalSecond) = default;
  friend constexpr bool operator==(OptionalSecond s, std::nullopt_t) { return !s.has_value(); }
  friend constexpr bool operator==(OptionalSecond s, int64_t i14) {
    return s.has_value() && s.i14_ == i14;
  }

  static constexpr int64_t kNone = std::numeric_limits<int64_t>::min();

 private:
  int64_t i14_ = kNone;
};

struct IndicatorPoint {
  PackedMinute datetime_jst;
  double value = 0;
  /// From when the value may be shown (replay); absent means at once.
  OptionalSecond reveal_at_i14{};
};

struct IndicatorLine {
  /// The line's key.
  std::string id;
  std::string name;
  /// "#RRGGBB".
  std::string color;
  /// In time order.
  std::vector<IndicatorPoint> data;
  /// "price" over the candles, "oscillator" in a pane of its own.
  std::string pane = default_pane();
  std::string line_type = default_line_type();
};

/// One chart bar; the chart shows no volume.
struct OhlcBarJson {
  /// Japan time of the bar's start.
  std::string datetime_jst;
  double open = 0;
  double high = 0;
  double low = 0;
  double close = 0;
};

/// A peak or bottom.
struct PbPointJson {
  std::string datetime_jst;
  double price = 0;
  std::string pb_type;
};

/// A peak or bottom with the moments from which the replay may know of it.
struct ReplayPbPointJson {
  std::string datetime_jst;
  double price = 0;
  std::string pb_type;
  std::string confirmed_at;
  int64_t confirmed_at_i14 = 0;
  std::optional<std::string> reveal_at{};
  std::optional<int64_t> reveal_at_i14{};
};

/// A stretch of chart background coloured by the PB trend state of one
/// condition of one filter card.
struct PbTrendBgSegment {
  int64_t start_i14 = 0;
  int64_t end_i14 = 0;
  int8_t state = 0;
  std::string color;
  uint32_t card_index = 0;
  std::string condition_key;
};

// ---------------------------------------------------------------------------
// Chart data

/// The body of the chart-data endpoint. `to` and `from` are Japan date-times
/// or calendar dates.
struct ChartDataRequest {
  /// 1440 is the daily chart.
  uint32_t timeframe_minutes = 0;
  std::optional<std::string> to{};
  std::optional<std::string> from{};
  /// The most bars answered.
  uint64_t limit = 1000;
  /// The conditions whose lines the answer draws.
  std::optional<trading_rules::IndicatorFilterDef> indicator_filters{};
  std::optional<uint64_t> pb_length{};
  std::optional<uint8_t> entry_signal{};
  /// "HH:MM".
  std::optional<std::string> ir_start{};
  std::optional<std::string> ir_end{};
  std::optional<uint64_t> hl_band_length{};
  /// Cut the answer's data at `to`.
  bool cut_at_to = false;

  friend bool operator==(const ChartDataRequest&, const ChartDataRequest&) = default;
};

struct ChartDataResponse {
  std::vector<OhlcBarJson> bars;
  std::vector<IndicatorLine> indicator_lines;
  std::vector<PbPointJson> peaks_bottoms;
  std::vector<ReplayPbPointJson> peaks_bottoms_confirmed;
  /// Older bars exist before the first of `bars`.
  bool has_more = false;
  /// Newer bars exist after the last of `bars`.
  bool has_more_right = false;
  /// Absent ones are written as null.
  std::optional<std::string> earliest_datetime{};
  std::optional<std::string> latest_datetime{};
  std::optional<std::string> data_end_datetime{};
  std::vector<IndicatorLine> mtf_indicator_lines;
  std::vector<PbTrendBgSegment> pb_trend_background_segments;
  /// "%Y-%m-%d" trade dates of the bars; left out when empty.
  std::vector<std::string> trade_dates;
};

// ---------------------------------------------------------------------------
// Bar trace

/// The body of the bar-trace endpoint: the run to trace and the day, "%Y-%m-%d".
struct BarTraceRequest {
  BacktestRequest params;
  std::string date;

  friend bool operator==(const BarTraceRequest&, const BarTraceRequest&) = default;
};

/// One labelled value judged at a bar: a number, a text, both or neither.
struct ObsField {
  std::string label;
  std::optional<double> value{};
  std::optional<std::string> text{};
};

struct BarObservation {
  /// Position in the run's bar series.
  uint32_t bar_index = 0;
  std::string datetime_jst;
  std::vector<ObsField> fields;
  std::vector<std::string> signals;
};

struct BarTraceResponse {
  /// The request's entry signal can be traced.
  bool supported = false;
  uint8_t entry_signal = 0;
  std::optional<std::string> entry_signal_label{};
  std::vector<std::string> supported_labels;
  std::optional<std::string> unsupported_reason{};
  std::vector<BarObservation> rows;
};

}  // namespace zu225_vavivavu::models::backtest

// ---------------------------------------------------------------------------
// JSON declarations

namespace zu225_vavivavu::platform::json {

namespace detail {
class TextRun;
}  // namespace detail

// The codecs of a chart point's minute and reveal time, compiled beside the
// chart's records: a chart line has a point a bar, and writing one takes no
// call on the writer.
template <>
struct Codec<models::backtest::PackedMinute> {
  static constexpr std::string_view expecting = "a Japan minute \"%Y-%m-%d %H:%M\"";
  static bool read(Reader& r, models::backtest::PackedMinute& out);
  static void write(Writer& w, const models::backtest::PackedMinute& v);
  static size_t text_room(const models::backtest::PackedMinute&) { return 18; }
  static char* put_text(detail::TextRun& run, char* o, const models::backtest::PackedMinute& v);
};

template <>
struct Codec<models::backtest::OptionalSecond> {
  /// As an int64_t's.
  static constexpr std::string_view expecting = "i64";
  static bool read(Reader& r, models::backtest::OptionalSecond& out);
  static void write(Writer& w, const models::backtest::OptionalSecond& v);
  static size_t text_room(const models::backtest::OptionalSecond&) { return 20; }
  static char* put_text(detail::TextRun& run, char* o, const models::backtest::OptionalSecond& v);
};

template <>
struct Record<models::backtest::IndicatorPoint> {
  using T = models::backtest::IndicatorPoint;
  static constexpr std::string_view name = "IndicatorPoint";
  static constexpr auto fields =
      json::fields(required("datetime_jst", &T::datetime_jst), required("value", &T::value),
                   optional("reveal_at_i14", &T::reveal_at_i14).omit_if_none());
};

template <>
struct Record<models::backtest::IndicatorLine> {
  using T = models::backtest::IndicatorLine;
  static constexpr std::string_view name = "IndicatorLine";
  static constexpr auto fields =
      json::fields(required("id", &T::id), required("name", &T::name), required("color", &T::color),
                   required("data", &T::data), defaulted("pane", &T::pane),
                   defaulted("line_type", &T::line_type));
};

template <>
struct Record<models::backtest::OhlcBarJson> {
  using T = models::backtest::OhlcBarJson;
  static constexpr std::string_view name = "OhlcBarJson";
  static constexpr auto fields = json::fields(
      required("datetime_jst", &T::datetime_jst), required("open", &T::open),
      required("high", &T::high), required("low", &T::low), required("close", &T::close));
};

template <>
struct Record<models::backtest::PbPointJson> {
  using T = models::backtest::PbPointJson;
  static constexpr std::string_view name = "PbPointJson";
  static constexpr auto fields =
      json::fields(required("datetime_jst", &T::datetime_jst), required("price", &T::price),
                   required("pb_type", &T::pb_type));
};

template <>
struct Record<models::backtest::ReplayPbPointJson> {
  using T = models::backtest::ReplayPbPointJson;
  static constexpr std::string_view name = "ReplayPbPointJson";
  static constexpr auto fields =
      json::fields(required("datetime_jst", &T::datetime_jst), required("price", &T::price),
                   required("pb_type", &T::pb_type), required("confirmed_at", &T::confirmed_at),
                   required("confirmed_at_i14", &T::confirmed_at_i14),
                   optional("reveal_at", &T::reveal_at).omit_if_none(),
                   optional("reveal_at_i14", &T::reveal_at_i14).omit_if_none());
};

template <>
struct Record<models::backtest::PbTrendBgSegment> {
  using T = models::backtest::PbTrendBgSegment;
  static constexpr std::string_view name = "PbTrendBgSegment";
  static constexpr auto fields = json::fields(
      required("start_i14", &T::start_i14), required("end_i14", &T::end_i14),
      required("state", &T::state), required("color", &T::color),
      required("card_index", &T::card_index), required("condition_key", &T::condition_key));
};

// Every member after the first may be left off the end of the array form, so
// the optional ones are declared with defaults: absent and null both read as
// unset, while `limit` and `cut_at_to` refuse null.
template <>
struct Record<models::backtest::ChartDataRequest> {
  using T = models::backtest::ChartDataRequest;
  static constexpr std::string_view name = "ChartDataRequest";
  static constexpr auto fields = json::fields(
      required("timeframe_minutes", &T::timeframe_minutes), defaulted("to", &T::to),
      defaulted("from", &T::from), defaulted("limit", &T::limit),
      defaulted("indicator_filters", &T::indicator_filters), defaulted("pb_length", &T::pb_length),
      defaulted("entry_signal", &T::entry_signal), defaulted("ir_start", &T::ir_start),
      defaulted("ir_end", &T::ir_end), defaulted("hl_band_length", &T::hl_band_length),
      defaulted("cut_at_to", &T::cut_at_to));
};

template <>
struct Record<models::backtest::ChartDataResponse> {
  using T = models::backtest::ChartDataResponse;
  static constexpr std::string_view name = "ChartDataResponse";
  static constexpr auto fields = json::fields(
      required("bars", &T::bars), required("indicator_lines", &T::indicator_lines),
      required("peaks_bottoms", &T::peaks_bottoms),
      required("peaks_bottoms_confirmed", &T::peaks_bottoms_confirmed),
      required("has_more", &T::has_more), required("has_more_right", &T::has_more_right),
      optional("earliest_datetime", &T::earliest_datetime),
      optional("latest_datetime", &T::latest_datetime),
      optional("data_end_datetime", &T::data_end_datetime),
      required("mtf_indicator_lines", &T::mtf_indicator_lines),
      required("pb_trend_background_segments", &T::pb_trend_background_segments),
      defaulted("trade_dates", &T::trade_dates).omit_if_empty());
};

template <>
struct Record<models::backtest::BarTraceRequest> {
  using T = models::backtest::BarTraceRequest;
  static constexpr std::string_view name = "BarTraceRequest";
  static constexpr auto fields =
      json::fields(required("params", &T::params), required("date", &T::date));
};

template <>
struct Record<models::backtest::ObsField> {
  using T = models::backtest::ObsField;
  static constexpr std::string_view name = "ObsField";
  static constexpr auto fields =
      json::fields(required("label", &T::label), optional("value", &T::value).omit_if_none(),
                   optional("text", &T::text).omit_if_none());
};

template <>
struct Record<models::backtest::BarObservation> {
  using T = models::backtest::BarObservation;
  static constexpr std::string_view name = "BarObservation";
  static constexpr auto fields = json::fields(
      required("bar_index", &T::bar_index), required("datetime_jst", &T::datetime_jst),
      required("fields", &T::fields), defaulted("signals", &T::signals).omit_if_empty());
};

template <>
struct Record<models::backtest::BarTraceResponse> {
  using T = models::backtest::BarTraceResponse;
  static constexpr std::string_view name = "BarTraceResponse";
  static constexpr auto fields =
      json::fields(required("supported", &T::supported), required("entry_signal", &T::entry_signal),
                   optional("entry_signal_label", &T::entry_signal_label).omit_if_none(),
                   defaulted("supported_labels", &T::supported_labels).omit_if_empty(),
                   optional("unsupported_reason", &T::unsupported_reason).omit_if_none(),
                   defaulted("rows", &T::rows).omit_if_empty());
};

// Compiled once, in the library that owns the records (json::Compiled).
extern template struct Compiled<models::backtest::IndicatorPoint>;
extern template struct Compiled<models::backtest::IndicatorLine>;
extern template struct Compiled<models::backtest::OhlcBarJson>;
extern template struct Compiled<models::backtest::PbPointJson>;
extern template struct Compiled<models::backtest::ReplayPbPointJson>;
extern template struct Compiled<models::backtest::PbTrendBgSegment>;
extern template struct Compiled<models::backtest::ChartDataRequest>;
extern template struct Compiled<models::backtest::ChartDataResponse>;
extern template struct Compiled<models::backtest::BarTraceRequest>;
extern template struct Compiled<models::backtest::ObsField>;
extern template struct Compiled<models::backtest::BarObservation>;
extern template struct Compiled<models::backtest::BarTraceResponse>;

}  // namespace zu225_vavivavu::platform::json
