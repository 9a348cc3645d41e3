#include "zu225_vavivavu/engine/stats.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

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

int64_t datetime_digits(std::string_view text) {
  return digits_of(text);
}

int64_t minute_key_of_digits(int64_t digits) {
  return minute_of_digits(digits);
}

int64_t journal_entry_second(const TradeDetail& trade) {
  if (trade.entry_datetime_i14) return *trade.entry_datetime_i14;
  const int64_t k = digits_of(trade.entry_datetime);
  // Wrapping for the same reason as digits_of.
  const auto minute = static_cast<uint64_t>(minute_of_digits(k));
  return static_cast<int64_t>(minute * 100);
}

namespace {

using Exit = ProjectionKey::Exit;

// The order a trade is taken in, computed once per trade so that nothing is
// read inside a comparison but numbers. By minute: entry minute, 0 for an
// entry on the bar's open and 1 otherwise, exit minute. By second: entry
// second, journal id, 0.
struct SortKey {
  int64_t first = 0;
  int64_t second = 0;
  int64_t third = 0;
  size_t pos = 0;
};

SortKey sort_key_of(const ProjectionKey& t, size_t pos,
                    std::optional<std::span<const int64_t>> journal_ids) {
  SortKey k;
  k.pos = pos;
  if (journal_ids) {
    k.first = t.entry_second;
    k.second = t.source_signal_index && *t.source_signal_index < journal_ids->size()
                   ? (*journal_ids)[static_cast<size_t>(*t.source_signal_index)]
                   : std::numeric_limits<int64_t>::max();
  } else {
    k.first = t.entry_minute;
    k.second = t.entry_on_open ? 0 : 1;
    k.third = t.exit_minute;
  }
  return k;
}

// The position settles equal keys, which keeps the input order.
bool taken_before(const SortKey& a, const SortKey& b) {
  if (a.first != b.first) return a.first < b.first;
  if (a.second != b.second) return a.second < b.second;
  if (a.third != b.third) return a.third < b.third;
  return a.pos < b.pos;
}

// The positions of `trades` in the order they are taken in.
std::vector<size_t> taking_order(std::span<const ProjectionKey> trades,
                                 std::optional<std::span<const int64_t>> journal_ids) {
  std::vector<SortKey> keys(trades.size());
  for (size_t i = 0; i < trades.size(); ++i) keys[i] = sort_key_of(trades[i], i, journal_ids);
  std::sort(keys.begin(), keys.end(), taken_before);
  std::vector<size_t> order(keys.size());
  for (size_t i = 0; i < keys.size(); ++i) order[i] = keys[i].pos;
  return order;
}

// The entry bars and directions of the trades taken: an open-addressed
// table sized once for every trade, so that taking a trade allocates
// nothing.
class BarSides {
 public:
  BarSides() = default;
  // Empty, with room for `most` pairs.
  void size_for(size_t most) {
    size_t n = 16;
    while (n < most * 2) n *= 2;
    slots_.assign(n, Slot{});
  }
  // Whether the pair was inserted.
  bool contains(int64_t bar, uint32_t direction) const {
    for (size_t i = first_slot(bar, direction);; i = (i + 1) & (slots_.size() - 1)) {
      const Slot& s = slots_[i];
      if (!s.used) return false;
      if (s.bar == bar && s.direction == direction) return true;
    }
  }
  void insert(int64_t bar, uint32_t direction) {
    for (size_t i = first_slot(bar, direction);; i = (i + 1) & (slots_.size() - 1)) {
      Slot& s = slots_[i];
      if (!s.used) {
        s = Slot{bar, direction, true};
        return;
      }
      if (s.bar == bar && s.direction == direction) return;
    }
  }

 private:
  struct Slot {
    int64_t bar = 0;
    uint32_t direction = 0;
    bool used = false;
  };
  size_t first_slot(int64_t bar, uint32_t direction) const {
    uint64_t h = static_cast<uint64_t>(bar) * 0x9e3779b97f4a7c15ULL;
    h ^= (h >> 29) ^ (static_cast<uint64_t>(direction) * 0xbf58476d1ce4e5b9ULL);
    h ^= h >> 32;
    return static_cast<size_t>(h) & (slots_.size() - 1);
  }
  std::vector<Slot> slots_;
};

// The entry bars and directions of the trades taken. While the trades
// taken enter on bars in ascending order, a trade can only share its entry
// bar with those on the latest one, which a short list holds; the first
// query for an earlier bar moves the pair of every trade taken so far into
// the table, sized for all trades, for the rest of the run. The trades
// taken are read off the projection's own list, not kept a second time.
class TakenSides {
 public:
  TakenSides(std::span<const ProjectionKey> trades, const std::vector<size_t>& taken)
      : trades_(trades), taken_(taken) {}

  bool contains(int64_t bar, uint32_t direction) {
    if (!spilled_ && started_ && bar < last_bar_) spill();
    if (spilled_) return table_.contains(bar, direction);
    return started_ && bar == last_bar_ &&
           std::find(at_last_.begin(), at_last_.end(), direction) != at_last_.end();
  }

  // Before the trade's position joins the list taken.
  void insert(int64_t bar, uint32_t direction) {
    if (!spilled_ && started_ && bar < last_bar_) spill();
    if (spilled_) {
      table_.insert(bar, direction);
      return;
    }
    if (!started_ || bar > last_bar_) {
      last_bar_ = bar;
      at_last_.clear();
      started_ = true;
    }
    if (std::find(at_last_.begin(), at_last_.end(), direction) == at_last_.end()) {
      at_last_.push_back(direction);
    }
  }

 private:
  void spill() {
    spilled_ = true;
    table_.size_for(trades_.size());
    for (const size_t pos : taken_) table_.insert(trades_[pos].entry_bar, trades_[pos].direction);
  }

  std::span<const ProjectionKey> trades_;
  const std::vector<size_t>& taken_;
  bool started_ = false;
  int64_t last_bar_ = 0;
  std::vector<uint32_t> at_last_;
  // Sized only once spilled.
  bool spilled_ = false;
  BarSides table_;
};

// Whether `h`, entering in the minute in which `k` (the other direction)
// exits, can take over the position within that minute: a reversal at the
// exit price on the exit bar, a break entry at the very time of a target or
// stop on that bar, or an entry past a signal-bar stop on that bar, each only
// at a price the exit leaves possible.
bool takes_over_in_exit_minute(const ProjectionKey& k, const ProjectionKey& h) {
  const bool same_bar = k.exit_bar == h.entry_bar;
  if (!same_bar) return false;
  if (std::fabs(k.exit_price - h.entry_price) < std::numeric_limits<double>::epsilon()) return true;
  const bool k_long = k.direction == ProjectionKey::kLong;
  if ((k.exit == Exit::Target || k.exit == Exit::StopLoss) && h.intrabar_break_entry &&
      k.exit_time == h.entry_time) {
    // A long target and a short stop are hit on the way up: the break
    // entry fills at or above the exit; the other two on the way down.
    const bool upward = k_long == (k.exit == Exit::Target);
    if (upward ? h.entry_price >= k.exit_price : h.entry_price <= k.exit_price) return true;
  }
  if (k.exit == Exit::SignalBarStop) {
    return k.direction == ProjectionKey::kShort ? h.entry_price >= k.exit_price
                                                : h.entry_price <= k.exit_price;
  }
  return false;
}

// By minute: a trade may enter after the minute of the last exit, or within
// it only as a reversal that the exit leaves room for.
bool minute_rule_takes(const ProjectionKey& k, const ProjectionKey& h) {
  if (h.entry_minute != k.exit_minute) return h.entry_minute > k.exit_minute;
  if (h.direction == k.direction) return false;
  return takes_over_in_exit_minute(k, h);
}

// By second, where both the exit and the entry carry seconds; else by minute,
// with no exceptions within the exit minute.
bool second_rule_takes(const ProjectionKey& k, const ProjectionKey& h) {
  if (k.exit_digits > kLargestMinuteKey && h.entry_datetime_i14) {
    return *h.entry_datetime_i14 > k.exit_digits;
  }
  return h.entry_minute > minute_of_digits(k.exit_digits);
}

// A number per distinct text, first met first; `first` and up.
class TextIds {
 public:
  explicit TextIds(uint32_t first) : next_(first) {}
  int64_t id(std::string_view text) {
    const auto [it, added] = ids_.try_emplace(text, next_);
    if (added) ++next_;
    return it->second;
  }

 private:
  std::unordered_map<std::string_view, int64_t> ids_;
  int64_t next_;
};

}  // namespace

ProjectionKey::Exit projection_exit_of(std::string_view exit_reason) {
  if (exit_reason == "target") return Exit::Target;
  if (exit_reason == "stop_loss") return Exit::StopLoss;
  if (exit_reason == "signal_bar_stop") return Exit::SignalBarStop;
  return Exit::Other;
}

std::vector<ProjectionKey> projection_keys_of(std::span<const TradeDetail> trades) {
  std::vector<ProjectionKey> keys;
  keys.reserve(trades.size());
  TextIds bars(0);
  TextIds times(0);
  TextIds directions(ProjectionKey::kShort + 1);
  const auto direction_of = [&directions](std::string_view text) -> uint32_t {
    if (bt::is_long_text(text)) return ProjectionKey::kLong;
    if (bt::is_short_text(text)) return ProjectionKey::kShort;
    return static_cast<uint32_t>(directions.id(text));
  };
  for (const TradeDetail& t : trades) {
    ProjectionKey k;
    k.entry_minute = parse_datetime_key(t.entry_datetime);
    k.exit_minute = parse_datetime_key(t.exit_datetime);
    k.entry_second = journal_entry_second(t);
    k.exit_digits = digits_of(t.exit_datetime);
    k.entry_datetime_i14 = t.entry_datetime_i14;
    k.entry_bar = bars.id(t.entry_bar_datetime);
    k.exit_bar = bars.id(t.exit_bar_datetime);
    k.entry_time = times.id(t.entry_datetime);
    k.exit_time = times.id(t.exit_datetime);
    k.entry_price = t.entry_price;
    k.exit_price = t.exit_price;
    k.source_signal_index = t.source_signal_index;
    k.exit = projection_exit_of(t.exit_reason);
    k.direction = direction_of(t.direction);
    k.entry_on_open = t.entry_on_open.value_or(false);
    k.intrabar_break_entry = t.entry_fill_kind && *t.entry_fill_kind == "intrabar_break";
    keys.push_back(k);
  }
  return keys;
}

bool takes_position_from(const ProjectionKey& holder, const ProjectionKey& h, bool by_second) {
  return by_second ? second_rule_takes(holder, h) : minute_rule_takes(holder, h);
}

namespace {

// The projection over `trades` taken in the order of positions `order`, or
// in their own order when it is empty. In their own order, nothing is
// recorded and false is returned as soon as a trade comes before the one
// met ahead of it: trades mostly come in entry order, and the order is
// checked in the one pass instead of in a pass of its own.
bool project(std::span<const ProjectionKey> trades, std::span<const size_t> order,
             std::optional<std::span<const int64_t>> journal_ids, std::vector<size_t>& taken,
             std::vector<KeyDrop>* drops) {
  const bool own_order = order.empty();
  const size_t drops_before = drops != nullptr ? drops->size() : 0;
  TakenSides taken_sides(trades, taken);
  // The last trade taken, which holds the position.
  std::optional<size_t> k;
  SortKey previous;
  for (size_t n = 0; n < trades.size(); ++n) {
    const size_t pos = own_order ? n : order[n];
    const ProjectionKey& h = trades[pos];
    if (own_order) {
      const SortKey key = sort_key_of(h, pos, journal_ids);
      if (n > 0 && !taken_before(previous, key)) {
        taken.clear();
        if (drops != nullptr) drops->resize(drops_before);
        return false;
      }
      previous = key;
    }
    // Against every trade taken so far, not only the one holding the position.
    if (taken_sides.contains(h.entry_bar, h.direction)) {
      if (drops != nullptr) drops->push_back({pos, DropReason::DuplicateParentSide, 0});
      continue;
    }
    if (k) {
      const ProjectionKey& holder = trades[*k];
      const bool takes = takes_position_from(holder, h, journal_ids.has_value());
      if (!takes) {
        if (drops != nullptr) drops->push_back({pos, DropReason::PositionHeld, *k});
        continue;
      }
    }
    taken_sides.insert(h.entry_bar, h.direction);
    taken.push_back(pos);
    k = pos;
  }
  return true;
}

}  // namespace

std::vector<size_t> single_position_picks(std::span<const ProjectionKey> trades,
                                          std::vector<KeyDrop>* drops,
                                          std::optional<std::span<const int64_t>> journal_ids) {
  if (trades.empty()) return {};
  std::vector<size_t> taken;
  // Most trades are taken where few overlap: room for all costs a few bytes
  // each, where growing would copy the list several times.
  taken.reserve(trades.size());
  if (!project(trades, {}, journal_ids, taken, drops)) {
    const std::vector<size_t> order = taking_order(trades, journal_ids);
    project(trades, order, journal_ids, taken, drops);
  }
  return taken;
}

std::vector<size_t> single_position_picks(std::span<const TradeDetail> trades,
                                          std::vector<ProjectionDrop>* drops,
                                          std::optional<std::span<const int64_t>> journal_ids) {
  const std::vector<ProjectionKey> keys = projection_keys_of(trades);
  std::vector<KeyDrop> dropped;
  std::vector<size_t> taken =
      single_position_picks(keys, drops != nullptr ? &dropped : nullptr, journal_ids);
  if (drops != nullptr) {
    for (const KeyDrop& d : dropped) {
      const TradeDetail& h = trades[d.pos];
      ProjectionDrop out;
      out.source_signal_index = h.source_signal_index;
      out.direction = h.direction;
      out.entry_datetime = h.entry_datetime;
      out.entry_bar_datetime = h.entry_bar_datetime;
      if (d.drop_reason == DropReason::PositionHeld) {
        out.blocked_by = std::string(trades[d.blocked_by].entry_datetime);
      }
      out.drop_reason = d.drop_reason;
      drops->push_back(std::move(out));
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
