/*
 * Builds 1-minute bars from 1-second bars, with checks on times and prices. One minute is held as
 * forming state with float prices; it is converted to decimals only when it is confirmed. A minute
 * is confirmed by the arrival of a second from a different minute, or by `flush` at the end of the
 * data, so a confirmed bar comes out one call after its last second. Errors are returned as values
 * that carry the offending time or price as text.
 */
#include "zu225_vavivavu/r2/realtime_driver/bar_builder_1s.hpp"

#include <cmath>
#include <utility>

#include "zu225_vavivavu/platform/json.hpp"
#include "zu225_vavivavu/platform/packed_time.hpp"
#include "zu225_vavivavu/platform/text.hpp"

namespace zu225_vavivavu::r2::realtime_driver::bar_builder_1s {

namespace ct = platform::civil_time;

// Non-finite values get fixed spellings here and do not reach the JSON number formatter.
std::string f64_debug_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  char buf[40];
  return std::string(buf, platform::json::format_double(value, buf));
}

std::string display_text(const BarBuildError1s& error) {
  if (const auto* d = std::get_if<InvalidDatetime>(&error)) {
    return "invalid datetime_i (not YYYYMMDDHHmmss 14-digit): " + std::to_string(d->datetime_i);
  }
  const auto& p = std::get<InvalidPrice>(error);
  return "invalid price for " + p.field + ": " + p.value_repr +
         " (NaN / inf / out of Decimal range)";
}

std::string debug_text(const BarBuildError1s& error) {
  if (const auto* d = std::get_if<InvalidDatetime>(&error)) {
    return "InvalidDatetime { datetime_i: " + std::to_string(d->datetime_i) + " }";
  }
  const auto& p = std::get<InvalidPrice>(error);
  return "InvalidPrice { field: " + platform::text::debug_quoted(p.field) +
         ", value_repr: " + platform::text::debug_quoted(p.value_repr) + " }";
}

std::expected<void, InvalidPrice> validate_finite(double value, std::string_view field) {
  if (std::isfinite(value)) return {};
  return std::unexpected(InvalidPrice{std::string(field), f64_debug_text(value)});
}

// A finite double can still fall outside the range of the decimal type, so this check is needed in
// addition to `validate_finite`.
std::expected<platform::decimal::Decimal, InvalidPrice> decimal_from_f64(double value,
                                                                         std::string_view field) {
  if (auto d = platform::decimal::from_double(value)) return *d;
  return std::unexpected(InvalidPrice{std::string(field), f64_debug_text(value)});
}

std::expected<FormingState1m, InvalidDatetime> start_new_minute(const Bar1s& first,
                                                                int64_t minute_key) {
  int64_t as_second = 0;
  // `as_second` serves only the error text, which expects 14 digits: 202401050900 becomes
  // 20240105090000. A key too large to multiply is clamped to the integer limits.
  if (__builtin_mul_overflow(minute_key, int64_t{100}, &as_second)) {
    as_second = minute_key < 0 ? INT64_MIN : INT64_MAX;
  }
  // The key is a Japan-time minute while the bar carries UTC, so 09:00 in the key is stored as
  // 00:00. A key that gives no valid time is an error.
  const std::optional<ct::DateTime> start = platform::packed_time::utc_of_i12(minute_key);
  if (!start) return std::unexpected(InvalidDatetime{as_second});
  FormingState1m f;
  f.seconds.reserve(60);
  f.seconds.push_back(first);
  f.minute_key = minute_key;
  f.open = first.open;
  f.high = first.high;
  f.low = first.low;
  f.close = first.close;
  f.minute_start = *start;
  return f;
}

std::expected<MinuteConfirmed, InvalidPrice> build_minute_confirmed(FormingState1m forming) {
  MinuteConfirmed out;
  auto open = decimal_from_f64(forming.open, "open");
  if (!open) return std::unexpected(open.error());
  auto high = decimal_from_f64(forming.high, "high");
  if (!high) return std::unexpected(high.error());
  auto low = decimal_from_f64(forming.low, "low");
  if (!low) return std::unexpected(low.error());
  auto close = decimal_from_f64(forming.close, "close");
  if (!close) return std::unexpected(close.error());
  out.bar.datetime = forming.minute_start;
  out.bar.open = *open;
  out.bar.high = *high;
  out.bar.low = *low;
  out.bar.close = *close;
  // The volume is not gathered from the seconds; it is set to zero.
  out.bar.volume = 0;
  out.seconds = std::move(forming.seconds);
  out.minute_key = forming.minute_key;
  return out;
}

// Returns an empty optional while the minute is still forming. For seconds 09:00:58, 09:00:59 and
// 09:01:00 the third call returns the 09:00 minute and opens 09:01 with its own bar.
std::expected<std::optional<MinuteConfirmed>, BarBuildError1s> BarBuilder1s::push(
    const Bar1s& bar) {
  if (!platform::packed_time::is_bar_time_i14(bar.datetime_i)) {
    return std::unexpected(InvalidDatetime{bar.datetime_i});
  }
  // Both checks come before `forming_` is touched, so a rejected second leaves the forming minute
  // as it was. A NaN let through would lose the high and low comparisons unnoticed yet still
  // become the close.
  for (const auto& [value, field] : {std::pair{bar.open, "open"}, std::pair{bar.high, "high"},
                                     std::pair{bar.low, "low"}, std::pair{bar.close, "close"}}) {
    if (auto ok = validate_finite(value, field); !ok) return std::unexpected(ok.error());
  }
  const int64_t key = platform::packed_time::minute_of_i14(bar.datetime_i);

  if (!forming_) {
    auto started = start_new_minute(bar, key);
    if (!started) return std::unexpected(started.error());
    forming_ = std::move(*started);
    return std::nullopt;
  }
  if (forming_->minute_key == key) {
    FormingState1m& f = *forming_;
    if (bar.high > f.high) f.high = bar.high;
    if (bar.low < f.low) f.low = bar.low;
    // The open stays that of the first second, and the close follows the latest one received.
    f.close = bar.close;
    f.seconds.push_back(bar);
    return std::nullopt;
  }

  FormingState1m done = std::move(*forming_);
  // Moving out of an optional leaves it engaged, so without this reset an emptied minute would
  // still count as forming.
  forming_.reset();
  auto closed = build_minute_confirmed(std::move(done));
  if (!closed) return std::unexpected(closed.error());
  auto started = start_new_minute(bar, key);
  if (!started) return std::unexpected(started.error());
  forming_ = std::move(*started);
  return std::optional<MinuteConfirmed>(std::move(*closed));
}

// With nothing forming this is not an error but an empty optional, so a second flush in a row has
// no effect.
std::expected<std::optional<MinuteConfirmed>, BarBuildError1s> BarBuilder1s::flush() {
  if (!forming_) return std::nullopt;
  FormingState1m done = std::move(*forming_);
  forming_.reset();
  auto closed = build_minute_confirmed(std::move(done));
  if (!closed) return std::unexpected(closed.error());
  return std::optional<MinuteConfirmed>(std::move(*closed));
}

}  // namespace zu225_vavivavu::r2::realtime_driver::bar_builder_1s
