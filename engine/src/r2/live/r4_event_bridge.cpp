/*
 * Turns the trades and rejected signals of one dry run into a single list of JSON events in time
 * order. Each trade gives four events (candidate, opened, exit decision, closed) and each
 * rejection gives one, while the accepted signals serve only to find a trade's parent index. Small
 * slots are sorted first and the events are then built from them, with trade_id naming the trades
 * and price_thousandths making prices comparable.
 */
#include "zu225_vavivavu/r2/live/r4_event_bridge.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <tuple>

#include "zu225_vavivavu/r2/event_stream.hpp"

namespace zu225_vavivavu::r2::live::r4_event_bridge {

namespace es = r2::event_stream;
namespace json = platform::json;
using types::R2Direction;
using types::SignalSource;

// A name not listed here ends up as HlBandBreakout without any error, so a new family needs its
// own line.
types::SignalSource signal_kind_of(std::string_view family_name) {
  if (family_name == "pb_break") return SignalSource::PeakBottomBreakout;
  if (family_name == "ir_break") return SignalSource::IrBreakout;
  if (family_name == "candle_break") return SignalSource::CandleBreak;
  if (family_name == "ir_return") return SignalSource::IrPullback;
  if (family_name == "pb_return") return SignalSource::PbPullback;
  return SignalSource::HlBandBreakout;
}

// Whole thousandths let two prices that differ only by floating-point noise compare as equal:
// 100.0004 gives 100000 and 100.0006 gives 100001. NaN gives 0, the same as a price of zero.
int64_t price_thousandths(double price) {
  if (std::isnan(price)) return 0;
  const double scaled = std::round(price * 1000.0);
  // 2^63 is exactly representable; anything at or above it saturates.
  if (scaled >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  // The lower bound is strict because -2^63 itself fits. Both limits are tested before the cast,
  // as casting a double outside the range is undefined.
  if (scaled < -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(scaled);
}

// Run "abc", family "ir_break", index 7 and time T give "r4-abc-ir_break-0007-T". Four digits is a
// minimum width, so index 12345 is written in full.
std::string trade_id(std::string_view run_id, std::string_view family_name, uint64_t index,
                     int64_t entry_datetime_i14) {
  char num[32];
  std::snprintf(num, sizeof num, "%04llu", static_cast<unsigned long long>(index));
  std::string out = "r4-";
  out.append(run_id).append("-").append(family_name).append("-").append(num).append("-");
  out.append(std::to_string(entry_datetime_i14));
  return out;
}

namespace {

std::string direction_text(R2Direction d) {
  return std::string(types::direction_event_text(d));
}

using MatchKey = std::tuple<uint8_t, int64_t, int64_t>;

// The key holds integers only, so it can be sorted and compared exactly. A trade and a signal
// match when direction, time and rounded price all agree.
MatchKey key_of(R2Direction d, int64_t time, double price) {
  return {static_cast<uint8_t>(d), time, price_thousandths(price)};
}

}  // namespace

// Builds the whole list in memory. Trade and rejection positions are held as 32-bit numbers, so
// each input has to stay within that range.
std::vector<json::Value> r4_dry_run_to_r2_events(
    const models::strategy_json::StrategySpec& strategy, std::string_view family_name,
    std::string_view run_id, std::span<const r4_live_driver::R4EntrySig> accepted,
    std::span<const RejectedSignal> rejected, std::span<const r4_position_engine::R4Trade> trades) {
  const SignalSource kind = signal_kind_of(family_name);
  // Of signals with one key the first is the one matched.
  std::vector<std::pair<MatchKey, uint64_t>> parents;
  parents.reserve(accepted.size());
  for (const auto& s : accepted) {
    parents.emplace_back(key_of(s.direction, s.datetime_i14, s.price), s.parent_index);
  }
  // Stability keeps signals with equal keys in their input order, and the lower_bound search below
  // then lands on the first of them. It also relies on this ascending order.
  std::stable_sort(parents.begin(), parents.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  auto parent_of = [&](const r4_position_engine::R4Trade& t) -> uint64_t {
    const MatchKey key = key_of(t.direction, t.entry_datetime_i14, t.entry_price);
    const auto it = std::lower_bound(parents.begin(), parents.end(), key,
                                     [](const auto& p, const MatchKey& k) { return p.first < k; });
    // A trade without a matching signal gets parent index 0, which cannot be told from a signal
    // whose parent really is 0.
    return it != parents.end() && it->first == key ? it->second : 0;
  };

  // A fresh event id per event, as EventEnvelopeMeta::replay_basic gives,
  // with the run's id.
  auto meta_at = [&](int64_t time) {
    es::EventEnvelopeMeta meta;
    meta.event_id = es::generate_run_id();
    meta.run_id = std::string(run_id);
    meta.schema_version = 1;
    meta.event_time_i14 = time;
    meta.strategy_id = strategy.strategy_id;
    meta.strategy_revision = strategy.revision;
    meta.mode = "replay";
    return meta;
  };

  // The order is settled on the times alone, then each event is built once
  // in its place.
  enum class Step : uint8_t { Candidate, Opened, ExitDecision, Closed, Rejected };
  // What index refers to depends on step: the rejected list for Rejected, the trades for the other
  // steps.
  struct Slot {
    int64_t time;
    uint32_t index;
    Step step;
  };
  std::vector<Slot> order;
  order.reserve(trades.size() * 4 + rejected.size());
  for (size_t k = 0; k < trades.size(); ++k) {
    const auto i = static_cast<uint32_t>(k);
    // The four slots are added in the order in which they should appear, because a trade may enter
    // and leave at the same time and the sort compares nothing but time.
    order.push_back({trades[k].entry_datetime_i14, i, Step::Candidate});
    order.push_back({trades[k].entry_datetime_i14, i, Step::Opened});
    order.push_back({trades[k].exit_datetime_i14, i, Step::ExitDecision});
    order.push_back({trades[k].exit_datetime_i14, i, Step::Closed});
  }
  for (size_t j = 0; j < rejected.size(); ++j) {
    order.push_back({rejected[j].first.datetime_i14, static_cast<uint32_t>(j), Step::Rejected});
  }
  // Equal times keep the order in which slots were added. With trade 0 from 10 to 20, trade 1 from
  // 20 to 30 and a rejection at 20, time 20 reads: exit and close of trade 0, candidate and
  // opening of trade 1, then the rejection. An unstable sort could put an opening before the close
  // that precedes it.
  std::stable_sort(order.begin(), order.end(),
                   [](const Slot& a, const Slot& b) { return a.time < b.time; });

  // Built once per trade because its four events must carry the same id. The number inside is the
  // trade's place in the input, not in the sorted list.
  std::vector<std::string> tids;
  tids.reserve(trades.size());
  for (size_t k = 0; k < trades.size(); ++k) {
    tids.push_back(trade_id(run_id, family_name, k, trades[k].entry_datetime_i14));
  }

  std::vector<json::Value> events;
  events.reserve(order.size());
  for (const Slot& slot : order) {
    if (slot.step == Step::Rejected) {
      const auto& [sig, reason] = rejected[slot.index];
      // The direction reason gets its own drop reason and every other text counts as the indicator
      // filter. The text itself is passed along too, so the detail is kept.
      events.push_back(json::to_value(es::EntryRejectedEvent::build(
          meta_at(sig.datetime_i14), kind, direction_text(sig.direction), sig.parent_index,
          reason == r4_live_driver::kTradeDirectionReason
              ? types::EntryDropReason::TradeDirectionFilter
              : types::EntryDropReason::IndicatorFilter,
          reason)));
      continue;
    }
    const auto& t = trades[slot.index];
    const std::string& tid = tids[slot.index];
    const int64_t in = t.entry_datetime_i14;
    const int64_t out = t.exit_datetime_i14;
    switch (slot.step) {
      case Step::Candidate: {
        // Here the trade id and unit go into the envelope. The opened, exit and closed steps hand
        // the id to build apart from the envelope.
        auto meta = meta_at(in);
        meta.trade_id = tid;
        meta.unit_index = 0;
        events.push_back(json::to_value(es::EntryCandidateEvent::build(
            std::move(meta), {.signal_kind = kind,
                              .direction = direction_text(t.direction),
                              .target_unit_index = 0,
                              .creates_new_position = true,
                              .intent_entry_price = t.entry_price,
                              .intent_entry_datetime_i14 = in,
                              .intent_entry_datetime_i14_1s = in,
                              .signal_parent_index = parent_of(t),
                              .entry_on_open = false,
                              .entry_fill_kind = std::nullopt,
                              .entry_execution_method = "intrabar"})));
        break;
      }
      // Each trade is treated as a single unit numbered 0, so opening goes from 0 to 1 units and
      // closing from 1 back to 0 with an empty unit list.
      case Step::Opened:
        events.push_back(json::to_value(es::PositionStateChangeEvent::build(
            meta_at(in), {.trade_id = tid,
                          .transition = "opened",
                          .direction = direction_text(t.direction),
                          .num_units_before = 0,
                          .num_units_after = 1,
                          .active_unit_indices_after = {0},
                          .mfe = 0.0,
                          .mae = 0.0,
                          .aggregated_unrealized_pnl = std::nullopt})));
        break;
      case Step::ExitDecision:
        // Reason, price and target flag come from the trade; the remaining fields are the same for
        // each trade.
        events.push_back(json::to_value(
            es::ExitDecisionEvent::build(meta_at(out),
                                         types::R2ExitEvent{.exit_reason = t.exit_reason,
                                                            .exit_fill_kind = std::nullopt,
                                                            .unit_index = 0,
                                                            .intent_exit_price = t.exit_price,
                                                            .intent_exit_datetime_i14 = out,
                                                            .exit_on_open = false,
                                                            .from_1s = true,
                                                            .target_reached = t.target_reached},
                                         tid, direction_text(t.direction), "minute", "regular")));
        break;
      case Step::Closed:
        events.push_back(json::to_value(es::PositionStateChangeEvent::build(
            meta_at(out), {.trade_id = tid,
                           .transition = "closed",
                           .direction = direction_text(t.direction),
                           .num_units_before = 1,
                           .num_units_after = 0,
                           .active_unit_indices_after = {},
                           .mfe = 0.0,
                           .mae = 0.0,
                           .aggregated_unrealized_pnl = std::nullopt})));
        break;
      // Rejected slots have left the loop body through the continue above, so this case only
      // completes the list of steps.
      case Step::Rejected:
        break;
    }
  }
  return events;
}

}  // namespace zu225_vavivavu::r2::live::r4_event_bridge
