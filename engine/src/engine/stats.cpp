#include "zu225_vavivavu/engine/stats.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <unordered_set>
#include <utility>

#include "zu225_vavivavu/models/backtest/trade_side.hpp"

namespace zu225_vavivavu::engine::stats {

namespace bt = models::backtest;

TradeStatistics calc_statistics(std::span<const TradeDetail> trades) {
  return bt::trade_statistics(trades);
}

TradeStatistics calc_statistics_from_profits(std::span<const double> profits) {
  return bt::statistics_of_profits(profits);
}

std::vector<double> calc_equity_curve(std::span<const TradeDetail> trades) {
  return bt::equity_curve(trades);
}

std::optional<std::vector<UnitStatistics>> calc_unit_statistics(std::span<const TradeDetail> trades,
                                                                uint64_t unit_count) {
  return bt::unit_statistics(trades, unit_count);
}

namespace {

// The largest twelve-digit number: a key above it still carries seconds.
constexpr int64_t kLargestMinuteKey = 999'999'999'999;

// The digits of a text read as one number. Unsigned arithmetic wraps where a
// text holds more digits than a key can, instead of overflowing.
int64_t digits_of(std::string_view text) {
  uint64_t k = 0;
  for (char c : text) {
    if (c >= '0' && c <= '9') k = k * 10 + static_cast<uint64_t>(c - '0');
  }
  return static_cast<int64_t>(k);
}

int64_t minute_of_digits(int64_t k) {
  return k > kLargestMinuteKey ? k / 100 : k;
}

}  // namespace

int64_t parse_datetime_key(std::string_view text) {
  return minute_of_digits(digits_of(text));
}

int64_t journal_entry_second(const TradeDetail& trade) {
  if (trade.entry_datetime_i14) return *trade.entry_datetime_i14;
  const int64_t k = digits_of(trade.entry_datetime);
  // Wrapping for the same reason as digits_of.
  const auto minute = static_cast<uint64_t>(minute_of_digits(k));
  return static_cast<int64_t>(minute * 100);
}

namespace {

// The order a trade is taken in, computed once per trade so that no text is
// read inside a comparison. By minute: entry minute, 0 for an entry on the
// bar's open and 1 otherwise, exit minute. By second: entry second, journal
// id, 0.
struct SortKey {
  int64_t first = 0;
  int64_t second = 0;
  int64_t third = 0;
  size_t pos = 0;
};

std::vector<SortKey> sort_keys(std::span<const TradeDetail> trades,
                               std::optional<std::span<const int64_t>> journal_ids) {
  std::vector<SortKey> keys(trades.size());
  for (size_t i = 0; i < trades.size(); ++i) {
    const TradeDetail& t = trades[i];
    SortKey& k = keys[i];
    k.pos = i;
    if (journal_ids) {
      k.first = journal_entry_second(t);
      k.second = t.source_signal_index && *t.source_signal_index < journal_ids->size()
                     ? (*journal_ids)[static_cast<size_t>(*t.source_signal_index)]
                     : std::numeric_limits<int64_t>::max();
    } else {
      k.first = parse_datetime_key(t.entry_datetime);
      k.second = t.entry_on_open.value_or(false) ? 0 : 1;
      k.third = parse_datetime_key(t.exit_datetime);
    }
  }
  // The position settles equal keys, which keeps the input order.
  std::sort(keys.begin(), keys.end(), [](const SortKey& a, const SortKey& b) {
    if (a.first != b.first) return a.first < b.first;
    if (a.second != b.second) return a.second < b.second;
    if (a.third != b.third) return a.third < b.third;
    return a.pos < b.pos;
  });
  return keys;
}

// The entry bar and direction of a trade taken, viewing the caller's trade.
struct BarSide {
  std::string_view bar;
  std::string_view direction;
  friend bool operator==(const BarSide&, const BarSide&) = default;
};

struct BarSideHash {
  size_t operator()(const BarSide& s) const {
    const size_t h = std::hash<std::string_view>{}(s.bar);
    return h ^ (std::hash<std::string_view>{}(s.direction) + 0x9e3779b97f4a7c15ULL + (h << 6) +
                (h >> 2));
  }
};

// Whether `h`, entering in the minute in which `k` (the other direction)
// exits, can take over the position within that minute: a reversal at the
// exit price on the exit bar, a break entry at the very time of a target or
// stop on that bar, or an entry past a signal-bar stop on that bar, each only
// at a price the exit leaves possible.
bool takes_over_in_exit_minute(const TradeDetail& k, const TradeDetail& h) {
  const bool same_bar = k.exit_bar_datetime == h.entry_bar_datetime;
  if (!same_bar) return false;
  if (std::fabs(k.exit_price - h.entry_price) < std::numeric_limits<double>::epsilon()) return true;
  const bool k_long = models::backtest::is_long_text(k.direction);
  if (k.exit_datetime == h.entry_datetime &&
      (k.exit_reason == "target" || k.exit_reason == "stop_loss") &&
      h.entry_fill_kind == "intrabar_break") {
    // A long target and a short stop are hit on the way up: the break
    // entry fills at or above the exit; the other two on the way down.
    const bool upward = k_long == (k.exit_reason == "target");
    if (upward ? h.entry_price >= k.exit_price : h.entry_price <= k.exit_price) return true;
  }
  if (k.exit_reason == "signal_bar_stop") {
    return models::backtest::is_short_text(k.direction) ? h.entry_price >= k.exit_price
                                                        : h.entry_price <= k.exit_price;
  }
  return false;
}

// By minute: a trade may enter after the minute of the last exit, or within
// it only as a reversal that the exit leaves room for.
bool minute_rule_takes(const TradeDetail& k, int64_t k_exit_minute, const TradeDetail& h,
                       int64_t h_entry_minute) {
  if (h_entry_minute != k_exit_minute) return h_entry_minute > k_exit_minute;
  if (h.direction == k.direction) return false;
  return takes_over_in_exit_minute(k, h);
}

// By second, where both the exit and the entry carry seconds; else by minute,
// with no exceptions within the exit minute.
bool second_rule_takes(int64_t k_exit_digits, const TradeDetail& h) {
  if (k_exit_digits > kLargestMinuteKey && h.entry_datetime_i14) {
    return *h.entry_datetime_i14 > k_exit_digits;
  }
  return parse_datetime_key(h.entry_datetime) > minute_of_digits(k_exit_digits);
}

}  // namespace

std::vector<size_t> single_position_picks(std::span<const TradeDetail> trades,
                                          std::vector<ProjectionDrop>* drops,
                                          std::optional<std::span<const int64_t>> journal_ids) {
  if (trades.empty()) return {};
  const std::vector<SortKey> keys = sort_keys(trades, journal_ids);

  std::vector<size_t> taken;
  taken.reserve(trades.size() / 2 + 1);
  std::unordered_set<BarSide, BarSideHash> taken_sides;
  taken_sides.reserve(trades.size() / 2 + 1);
  // The last trade taken, which holds the position.
  const TradeDetail* k = nullptr;
  int64_t k_exit_minute = 0;
  int64_t k_exit_digits = 0;

  auto drop = [&](const TradeDetail& h, DropReason reason) {
    if (drops == nullptr) return;
    ProjectionDrop d;
    d.source_signal_index = h.source_signal_index;
    d.direction = h.direction;
    d.entry_datetime = h.entry_datetime;
    d.entry_bar_datetime = h.entry_bar_datetime;
    if (reason == DropReason::PositionHeld) d.blocked_by = k->entry_datetime;
    d.drop_reason = reason;
    drops->push_back(std::move(d));
  };

  for (const SortKey& key : keys) {
    const TradeDetail& h = trades[key.pos];
    const BarSide side{h.entry_bar_datetime, h.direction};
    // Against every trade taken so far, not only the one holding the position.
    if (taken_sides.contains(side)) {
      drop(h, DropReason::DuplicateParentSide);
      continue;
    }
    if (k != nullptr) {
      const bool takes = journal_ids ? second_rule_takes(k_exit_digits, h)
                                     : minute_rule_takes(*k, k_exit_minute, h, key.first);
      if (!takes) {
        drop(h, DropReason::PositionHeld);
        continue;
      }
    }
    taken_sides.insert(side);
    taken.push_back(key.pos);
    k = &h;
    if (journal_ids) {
      k_exit_digits = digits_of(h.exit_datetime);
    } else {
      k_exit_minute = key.third;
    }
  }

  return taken;
}

std::vector<TradeDetail> project_single_position_trades_inner(
    std::span<const TradeDetail> trades, std::vector<ProjectionDrop>* drops,
    std::optional<std::span<const int64_t>> journal_ids) {
  const std::vector<size_t> taken = single_position_picks(trades, drops, journal_ids);
  std::vector<TradeDetail> result;
  result.reserve(taken.size());
  for (size_t pos : taken) result.push_back(trades[pos]);
  return result;
}

std::vector<TradeDetail> project_single_position_trades(std::span<const TradeDetail> trades) {
  return project_single_position_trades_inner(trades, nullptr, std::nullopt);
}

std::vector<TradeDetail> project_single_position_trades_with_drops(
    std::span<const TradeDetail> trades, std::vector<ProjectionDrop>& drops) {
  return project_single_position_trades_inner(trades, &drops, std::nullopt);
}

std::vector<TradeDetail> project_single_position_trades_journal(
    std::span<const TradeDetail> trades, std::span<const int64_t> journal_ids,
    std::vector<ProjectionDrop>* drops) {
  return project_single_position_trades_inner(trades, drops, journal_ids);
}

}  // namespace zu225_vavivavu::engine::stats
