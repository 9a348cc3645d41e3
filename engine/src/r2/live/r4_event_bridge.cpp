#include "zu225_vavivavu/r2/live/r4_event_bridge.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <tuple>

#include "zu225_vavivavu/r2/event_stream.hpp"

namespace zu225_vavivavu::r2::live::r4_event_bridge {

namespace es = r2::event_stream;
namespace json = platform::json;
using types::R2Direction;
using types::SignalSource;

types::SignalSource signal_kind_of(std::string_view family_name) {
  if (family_name == "pb_break") return SignalSource::PeakBottomBreakout;
  if (family_name == "ir_break") return SignalSource::IrBreakout;
  if (family_name == "candle_break") return SignalSource::CandleBreak;
  if (family_name == "ir_return") return SignalSource::IrPullback;
  if (family_name == "pb_return") return SignalSource::PbPullback;
  return SignalSource::HlBandBreakout;
}

int64_t price_thousandths(double price) {
  if (std::isnan(price)) return 0;
  const double scaled = std::round(price * 1000.0);
  // 2^63 is exactly representable; anything at or above it saturates.
  if (scaled >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  if (scaled < -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(scaled);
}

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
  return d == R2Direction::Long ? "long" : "short";
}

using MatchKey = std::tuple<uint8_t, int64_t, int64_t>;

MatchKey key_of(R2Direction d, int64_t time, double price) {
  return {static_cast<uint8_t>(d), time, price_thousandths(price)};
}

}  // namespace

std::vector<json::Value> r4_dry_run_to_r2_events(
    const models::strategy_json::StrategySpec& strategy, std::string_view family_name,
    std::string_view run_id, std::span<const r4_live_driver::R4EntrySig> accepted,
    std::span<const RejectedSignal> rejected, std::span<const r4_position_engine::R4Trade> trades) {
  const SignalSource kind = signal_kind_of(family_name);
  std::map<MatchKey, uint64_t> parents;
  for (const auto& s : accepted) {
    parents.emplace(key_of(s.direction, s.datetime_i14, s.price), s.parent_index);
  }

  auto meta_at = [&](int64_t time, std::optional<std::string> tid, std::optional<uint64_t> unit) {
    es::EventEnvelopeMeta meta =
        es::EventEnvelopeMeta::replay_basic(time, strategy.strategy_id, strategy.revision);
    meta.run_id = std::string(run_id);
    meta.trade_id = std::move(tid);
    meta.unit_index = unit;
    return meta;
  };

  std::vector<std::pair<int64_t, json::Value>> timed;
  timed.reserve(trades.size() * 4 + rejected.size());
  for (uint64_t k = 0; k < trades.size(); ++k) {
    const auto& t = trades[k];
    const std::string tid = trade_id(run_id, family_name, k, t.entry_datetime_i14);
    const std::string dir = direction_text(t.direction);
    const auto found = parents.find(key_of(t.direction, t.entry_datetime_i14, t.entry_price));
    const uint64_t parent = found == parents.end() ? 0 : found->second;

    const int64_t in = t.entry_datetime_i14;
    const int64_t out = t.exit_datetime_i14;
    timed.emplace_back(in, json::to_value(es::EntryCandidateEvent::build(
                               meta_at(in, tid, 0), kind, dir, 0, true, t.entry_price, in, in,
                               parent, false, std::nullopt, "intrabar")));
    timed.emplace_back(
        in, json::to_value(es::PositionStateChangeEvent::build(
                meta_at(in, tid, 0), tid, "opened", dir, 0, 1, {0}, 0.0, 0.0, std::nullopt)));
    timed.emplace_back(out, json::to_value(es::ExitDecisionEvent::build(
                                meta_at(out, tid, 0), tid, 0, dir, t.exit_reason, t.exit_price, out,
                                false, std::nullopt, t.target_reached, true, "minute", "regular")));
    timed.emplace_back(
        out, json::to_value(es::PositionStateChangeEvent::build(
                 meta_at(out, tid, 0), tid, "closed", dir, 1, 0, {}, 0.0, 0.0, std::nullopt)));
  }
  for (const auto& [sig, reason] : rejected) {
    timed.emplace_back(sig.datetime_i14, json::to_value(es::EntryRejectedEvent::build(
                                             meta_at(sig.datetime_i14, std::nullopt, std::nullopt),
                                             kind, direction_text(sig.direction), sig.parent_index,
                                             types::EntryDropReason::IndicatorFilter, reason)));
  }
  std::stable_sort(timed.begin(), timed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<json::Value> events;
  events.reserve(timed.size());
  for (auto& [time, value] : timed) events.push_back(std::move(value));
  return events;
}

}  // namespace zu225_vavivavu::r2::live::r4_event_bridge
