#pragma once
// The compact record of one independent trade and what the single-position
// projection reads of it. Internal to the engine.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "independent_placement.hpp"
#include "independent_walk.hpp"

namespace zu225_vavivavu::engine::signal::hlband_detector::independent {

// A text of the label or second form as a number, equal for equal texts,
// from its digits.
inline int64_t time_id(int64_t digits, size_t size) {
  return digits * 32 + static_cast<int64_t>(size & 31);
}

inline stats::ProjectionKey::Exit projection_exit(ExitReason reason) {
  using Exit = stats::ProjectionKey::Exit;
  return reason == ExitReason::Target          ? Exit::Target
         : reason == ExitReason::StopLoss      ? Exit::StopLoss
         : reason == ExitReason::SignalBarStop ? Exit::SignalBarStop
                                               : Exit::Other;
}

// The digits of a trade time's text, read as one number, and its length.
// A minute's label reads back as its packed minute.
struct TimeDigits {
  int64_t digits = 0;
  size_t size = 0;
};

// What the projection reads of trade `t`, whose times read `entry` and
// `exit`.
inline stats::ProjectionKey projection_key(TimeDigits entry, TimeDigits exit,
                                           const IntrabarTrade& t) {
  stats::ProjectionKey k;
  k.entry_minute = stats::minute_key_of_digits(entry.digits);
  k.exit_minute = stats::minute_key_of_digits(exit.digits);
  k.entry_second = t.entry_second_i14.value_or(k.entry_minute * 100);
  k.exit_digits = exit.digits;
  k.entry_datetime_i14 = t.entry_second_i14;
  k.entry_bar = t.entry_bar_minute;
  k.exit_bar = t.exit_bar_minute;
  k.entry_time = time_id(entry.digits, entry.size);
  k.exit_time = time_id(exit.digits, exit.size);
  k.entry_price = t.entry_price;
  k.exit_price = t.exit_price;
  k.source_signal_index = t.source_signal_index;
  k.exit = projection_exit(t.exit_reason);
  k.direction = t.is_long ? stats::ProjectionKey::kLong : stats::ProjectionKey::kShort;
  // No independent trade writes an entry fill kind or an entry on the open.
  return k;
}

// Where a recorded trade's times come from: whether the entry's text was
// read off the 1-minute bars, the entry bar's minute when the caller holds
// it (else it is read), and whether the exit bar's minute, a cold read per
// trade, is read at all (else it is left 0).
struct RecordedTimes {
  bool text_from_minutes = false;
  std::optional<int64_t> entry_bar_minute{};
  bool exit_bar_minute = true;
};

// The compact record of trade `t`, placed as `e` and ended by `x`, with its
// projection key, appended to `out`; a debug record, when its place in
// `out` asks for one, goes to `out.debug`.
void record_trade(const IndependentTradeInputs& in, const TradeStart& t, PlacedEntry&& e,
                  WalkExit&& x, const RecordedTimes& times, IntrabarTrades& out);

// The walk of prepared entry `p` and, where it exits, its trade and key
// appended to `out`; without `exit_bar_minute` the exit bar's minute is 0 in
// both.
void add_walked_trade(const IndependentTradeInputs& run, const Walker& walker,
                      const IndependentEntry& p, IntrabarTrades& out, bool exit_bar_minute,
                      const EntryPassage* passage = nullptr);

}  // namespace zu225_vavivavu::engine::signal::hlband_detector::independent
