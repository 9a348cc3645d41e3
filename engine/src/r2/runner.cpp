#include "zu225_vavivavu/r2/runner.hpp"

#include <cmath>
#include <limits>

namespace zu225_vavivavu::r2::runner {

namespace sj = models::strategy_json;

uint8_t entry_execution_code(sj::ExecutionKind kind) {
  switch (kind) {
    case sj::ExecutionKind::Intrabar:
      return 1;
    case sj::ExecutionKind::Close:
      return 2;
    case sj::ExecutionKind::NextOpen:
      return 3;
    case sj::ExecutionKind::CurrentOpen:
      return 5;
  }
  return 1;
}

std::string_view entry_execution_text(uint8_t code) {
  switch (code) {
    case 2:
      return "close";
    case 3:
      return "next_open";
    case 5:
      return "current_open";
    default:
      return "intrabar";
  }
}

uint32_t hl_band_length_of(const sj::StrategySpec& spec) {
  const platform::json::Value* v = spec.entry.params.find("hl_band_length");
  if (v == nullptr) return 0;
  if (const uint64_t* u = v->as_u64()) {
    return *u >= 1 && *u <= std::numeric_limits<uint32_t>::max() ? static_cast<uint32_t>(*u) : 0;
  }
  if (const double* f = v->as_float()) {
    if (std::isfinite(*f) && *f == std::floor(*f) && *f >= 1 && *f <= 4294967295.0) {
      return static_cast<uint32_t>(*f);
    }
  }
  return 0;
}

std::expected<R2Runner, R2RuntimeError> R2Runner::from_strategy(
    sj::StrategySpec spec, platform::civil_time::Date start_date) {
  R2Runner r;
  r.timeframe_minutes_ = spec.timeframe_minutes;
  r.tick_size_ = spec.instrument.tick_size;
  r.intrabar_precision_ = spec.intrabar_precision;
  if (spec.entry.ir) {
    r.has_ir_ = true;
    const std::string& end = spec.entry.ir->end;
    // Validated documents hold "HH:MM"; a shorter text gives no end time
    // rather than a read past its end.
    if (end.size() >= 5) {
      auto digit = [&](size_t i) { return uint32_t{static_cast<uint8_t>(end[i] - '0')}; };
      r.ir_end_hhmm_ = (digit(0) * 10 + digit(1)) * 100 + digit(3) * 10 + digit(4);
    }
  }
  switch (spec.entry.trade_direction) {
    case sj::TradeDirection::Both:
      r.allowed_direction_ = std::nullopt;
      break;
    case sj::TradeDirection::Long:
      r.allowed_direction_ = R2Direction::Long;
      break;
    case sj::TradeDirection::Short:
      r.allowed_direction_ = R2Direction::Short;
      break;
  }
  r.entry_execution_ = entry_execution_code(spec.entry.execution);
  r.units_per_position_ = spec.split ? uint64_t{spec.split->num_units} : 1;
  r.ring_limit_ = uint64_t{r.timeframe_minutes_} + 1;
  r.start_date_ = start_date;
  const uint32_t band = hl_band_length_of(spec);
  r.state_ = runtime::state::RuntimeState::make(std::move(spec), band);
  r.run_id_ = event_stream::generate_run_id();
  r.sink_ = std::make_unique<event_sink::NullEventSink>();
  return r;
}

void R2Runner::set_event_sink(std::unique_ptr<event_sink::R2EventSink> sink) {
  sink_.reset();
  sink_ = sink ? std::move(sink) : std::make_unique<event_sink::NullEventSink>();
}

EventEnvelopeMeta R2Runner::next_event_meta(int64_t event_time_i14,
                                            std::optional<std::string> correlation_id,
                                            std::optional<uint64_t> source_signal_index,
                                            std::optional<uint64_t> unit_index,
                                            std::optional<std::string> trade_id) {
  const uint64_t n = event_counter_;
  if (event_counter_ != std::numeric_limits<uint64_t>::max()) ++event_counter_;
  EventEnvelopeMeta m;
  std::string digits = std::to_string(n);
  if (digits.size() < 10) digits.insert(0, 10 - digits.size(), '0');
  m.event_id = std::move(digits);
  m.run_id = run_id_;
  m.correlation_id = std::move(correlation_id);
  m.schema_version = 1;
  m.event_time_i14 = event_time_i14;
  m.market_time_i14 = std::nullopt;
  m.strategy_id = state_.strategy.strategy_id;
  m.strategy_revision = state_.strategy.revision;
  m.mode = "replay";
  m.replay_source = replay_source_;
  m.source_signal_index = source_signal_index;
  m.unit_index = unit_index;
  m.trade_id = std::move(trade_id);
  return m;
}

PositionSnapshotForEmit R2Runner::snapshot_position_for_emit() const {
  PositionSnapshotForEmit s;
  if (!state_.active_position) return s;
  const runtime::position::ActivePosition& p = *state_.active_position;
  for (size_t i = 0; i < p.units.size(); ++i) {
    if (p.units[i].is_open()) s.open_unit_positions.push_back(i);
  }
  s.trade_id = p.trade_id;
  s.direction_text = p.direction == R2Direction::Short ? "short" : "long";
  s.unit_count = p.units.size();
  s.present = true;
  return s;
}

}  // namespace zu225_vavivavu::r2::runner
