/*
 * Compares two lists of trades, V2 and R4, and reports where they disagree. Trades are paired by
 * direction, entry price in thousandths and entry time: one list is indexed into queues by that
 * key, the other is walked, and a pair uses up one entry of its queue. compare_pair then adds the
 * pair to one of three accepted counters or writes a line of text to the unexpected list. The
 * summary methods turn the stored result into totals and a capped sample of those lines.
 */
#include "zu225_vavivavu/r2/audit/trade_diff.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <deque>
#include <limits>
#include <map>
#include <string>
#include <optional>
#include <tuple>

#include "zu225_vavivavu/models/bar_label.hpp"
#include "zu225_vavivavu/platform/text.hpp"
#include "zu225_vavivavu/r2/types.hpp"

namespace zu225_vavivavu::r2::audit::trade_diff {

namespace {

// Applies to exit prices only; entry prices are matched through price_thousandths.
constexpr double kPriceTolerance = 1e-6;

using EntryKey = std::tuple<std::string, int64_t, int64_t>;
using KeyQueues = std::map<EntryKey, std::deque<size_t>>;

std::string_view r4_direction(const R4Trade& t) {
  return types::direction_event_text(t.direction);
}

EntryKey r4_key(const R4Trade& t) {
  return {std::string(r4_direction(t)), price_thousandths(t.entry_price), t.entry_datetime_i14};
}

// Lowercases the stored direction text so that its case cannot spoil a match with r4_key. A
// missing entry time becomes 0, so such a trade pairs only with an R4 trade whose entry time is
// also 0.
EntryKey v2_key(const TradeDetail& t) {
  return {platform::text::to_lower(t.direction), price_thousandths(t.entry_price),
          t.entry_datetime_i14.value_or(0)};
}

// Integer division clears the last two digits, the seconds: 20240105093045 becomes 20240105093000.
int64_t r4_exit_minute(const R4Trade& t) { return t.exit_datetime_i14 / 100 * 100; }

// The factor 100 adds two zero digits for the seconds, giving the same form as r4_exit_minute.
int64_t v2_exit_minute(const TradeDetail& t) {
  return models::bar_label::datetime_to_i64(t.exit_datetime) * 100;
}

// A price in plain decimal notation, shortest round trip, no fraction on a
// whole value: 38300, 38300.5.
std::string price_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  // Fixed notation gets long at the extremes: 309 digits for the largest double, some 326
  // characters for tiny ones. 400 bytes hold either with a sign, so to_chars cannot run out of
  // room.
  std::array<char, 400> buffer{};
  const auto written =
      std::to_chars(buffer.data(), buffer.data() + buffer.size(), v, std::chars_format::fixed);
  return std::string(buffer.data(), written.ptr);
}

std::string optional_time_text(const std::optional<int64_t>& t) {
  return t ? "Some(" + std::to_string(*t) + ")" : std::string("None");
}

std::string pair_description(const TradeDetail& v2, const R4Trade& r4, bool with_r4_entry) {
  std::string out = "V2(e=" + platform::text::to_lower(v2.direction) + "@" +
                    optional_time_text(v2.entry_datetime_i14) + " x=" + price_text(v2.exit_price) +
                    "@" + v2.exit_datetime.str() + " " + v2.exit_reason + ") R4(";
  if (with_r4_entry) {
    out += "e=" + std::string(r4_direction(r4)) + "@" + std::to_string(r4.entry_datetime_i14) + " ";
  }
  out += "x=" + price_text(r4.exit_price) + "@" + std::to_string(r4_exit_minute(r4)) + " " +
         r4.exit_reason + ")";
  return out;
}

struct PairCounters {
  uint64_t exact = 0;
  uint64_t gap_open = 0;
  uint64_t reason_coincidence = 0;
};

// Holds both ways round: reverse_signal on one side and a checker exit on the other. Two different
// checker exits, such as target against stop_loss, do not coincide.
bool reasons_coincide(std::string_view v2_reason, std::string_view r4_reason) {
  return (v2_reason == "reverse_signal" && is_checker_exit(r4_reason)) ||
         (r4_reason == "reverse_signal" && is_checker_exit(v2_reason));
}

void compare_pair(const TradeDetail& v2, const R4Trade& r4, bool with_r4_entry,
                  PairCounters& counters, std::vector<std::string>& unexpected) {
  // The minute is tested first and ends the comparison, so a pair with different minutes is never
  // accepted, even if price and reason agree.
  if (v2_exit_minute(v2) != r4_exit_minute(r4)) {
    unexpected.push_back("EXIT_MINUTE " + pair_description(v2, r4, with_r4_entry));
    return;
  }
  const bool same_reason = v2.exit_reason == r4.exit_reason;
  if (std::fabs(v2.exit_price - r4.exit_price) < kPriceTolerance) {
    if (same_reason) {
      ++counters.exact;
    } else if (reasons_coincide(v2.exit_reason, r4.exit_reason)) {
      ++counters.reason_coincidence;
    } else {
      unexpected.push_back("EXIT_REASON " + pair_description(v2, r4, with_r4_entry));
    }
    return;
  }
  // The prices differ from here on. With equal minute and reason the pair is accepted as gap_open,
  // for example target at 38350 against target at 38360; with different reasons it is reported.
  if (same_reason) {
    ++counters.gap_open;
  } else {
    unexpected.push_back("EXIT_BOTH " + pair_description(v2, r4, with_r4_entry));
  }
}

template <class Trade, class KeyOf>
KeyQueues index_by_key(std::span<const Trade> trades, KeyOf key_of) {
  KeyQueues queues;
  // Indices go in ascending, so trades with equal keys are later paired in list order, first with
  // first.
  for (size_t i = 0; i < trades.size(); ++i) queues[key_of(trades[i])].push_back(i);
  return queues;
}

// The front of the key's queue, taken off it.
std::optional<size_t> take(KeyQueues& queues, const EntryKey& key) {
  const auto it = queues.find(key);
  // A used-up queue stays in the map, so an exhausted key has to be treated like an unknown one.
  if (it == queues.end() || it->second.empty()) return std::nullopt;
  const size_t position = it->second.front();
  it->second.pop_front();
  return position;
}

Summary make_summary(const std::vector<std::string>& unexpected, size_t line_limit,
                     const PairCounters& counters, uint64_t v2_only, uint64_t r4_only,
                     bool projection) {
  Summary s;
  // Only the sample is cut: with a limit of 20 and 35 lines, 20 are copied while unexpected_count
  // still says 35.
  const size_t kept = std::min(line_limit, unexpected.size());
  s.first_unexpected.assign(unexpected.begin(), unexpected.begin() + static_cast<ptrdiff_t>(kept));
  s.accepted = counters.exact + counters.gap_open + counters.reason_coincidence;
  s.gap_open = counters.gap_open;
  s.reason_coincidence = counters.reason_coincidence;
  s.v2_only = v2_only;
  s.r4_only = r4_only;
  s.unexpected_count = unexpected.size();
  s.projection = projection;
  return s;
}

}  // namespace

bool is_checker_exit(std::string_view reason) {
  return reason == "target" || reason == "trailing" || reason == "stop_loss" ||
         reason == "hlband_reverse" || reason == "signal_bar_stop";
}

// Makes an integer that can serve as an exact map key: 38300.5 gives 38300500. NaN gives 0 and
// values out of range are clamped, because casting them to int64_t would be undefined.
int64_t price_thousandths(double price) {
  const double scaled = std::round(price * 1000.0);
  if (std::isnan(scaled)) return 0;
  // 2^63 is exactly representable; anything at or above it does not fit.
  constexpr double kLimit = 9223372036854775808.0;
  if (scaled >= kLimit) return std::numeric_limits<int64_t>::max();
  // -2^63 itself fits in int64_t, hence the strict test here against the >= above.
  if (scaled < -kLimit) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(scaled);
}

// r4_only is passed as 0; those trades still show in unexpected_count, since classify_trades
// writes a line for each of them.
Summary TradeClass::summary(size_t line_limit) const {
  return make_summary(unexpected, line_limit, {exact, gap_open, reason_coincidence}, v2_only, 0,
                      false);
}

// Here r4_only must be passed on, because classify_trades_proj only counts unmatched trades and
// writes no line for them.
Summary TradeClassProj::summary(size_t line_limit) const {
  return make_summary(unexpected, line_limit, {exact, gap_open, reason_coincidence}, v2_only,
                      r4_only, true);
}

TradeClass classify_trades(std::span<const TradeDetail> v2_trades,
                           std::span<const R4Trade> r4_trades) {
  KeyQueues queues = index_by_key(v2_trades, v2_key);
  std::vector<bool> taken(v2_trades.size(), false);
  TradeClass out;
  PairCounters counters;
  for (const R4Trade& r4 : r4_trades) {
    const std::optional<size_t> v2 = take(queues, r4_key(r4));
    if (!v2) {
      ++out.r4_only;
      out.unexpected.push_back("R4_ONLY entry " + std::string(r4_direction(r4)) + " @" +
                               price_text(r4.entry_price) +
                               " i14=" + std::to_string(r4.entry_datetime_i14));
      continue;
    }
    taken[*v2] = true;
    ++out.matched;
    compare_pair(v2_trades[*v2], r4, true, counters, out.unexpected);
  }
  out.exact = counters.exact;
  out.gap_open = counters.gap_open;
  out.reason_coincidence = counters.reason_coincidence;
  // Positions never taken from a queue are the V2 trades without a partner.
  out.v2_only = static_cast<uint64_t>(std::count(taken.begin(), taken.end(), false));
  return out;
}

// Mirror image of classify_trades: R4 is indexed and V2 is walked, so V2 order decides which of
// several R4 trades with equal keys is used.
TradeClassProj classify_trades_proj(std::span<const TradeDetail> v2_projection_trades,
                                    std::span<const R4Trade> r4_trades) {
  KeyQueues queues = index_by_key(r4_trades, r4_key);
  std::vector<bool> taken(r4_trades.size(), false);
  TradeClassProj out;
  PairCounters counters;
  for (const TradeDetail& v2 : v2_projection_trades) {
    const std::optional<size_t> r4 = take(queues, v2_key(v2));
    if (!r4) {
      ++out.v2_only;
      continue;
    }
    taken[*r4] = true;
    compare_pair(v2, r4_trades[*r4], false, counters, out.unexpected);
  }
  out.exact = counters.exact;
  out.gap_open = counters.gap_open;
  out.reason_coincidence = counters.reason_coincidence;
  out.r4_only = static_cast<uint64_t>(std::count(taken.begin(), taken.end(), false));
  return out;
}

}  // namespace zu225_vavivavu::r2::audit::trade_diff
