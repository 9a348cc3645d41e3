#pragma once
// Trades of one position at a time from a run's entry signals: each signal
// that may open the next position is filled, passed through the entry
// filters and the technical-filter gate, and followed to its exit; with the
// reverse option on, the next opposite signal closes the position and opens
// the next one (stop and reverse).
//
// Pure functions of their arguments: no state between calls, so the
// optimiser's worker threads may run them at once on shared read-only
// inputs.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zu225_vavivavu/engine/hlband.hpp"
#include "zu225_vavivavu/engine/intrabar.hpp"
#include "zu225_vavivavu/engine/signal.hpp"
#include "zu225_vavivavu/engine/signal/hlband_detector.hpp"
#include "zu225_vavivavu/engine/signal/hlband_detector/exit_resolution.hpp"
#include "zu225_vavivavu/engine/signal/hlband_detector/gate.hpp"
#include "zu225_vavivavu/engine/signal/hlband_detector/trade_inputs.hpp"
#include "zu225_vavivavu/models/backtest/result.hpp"
#include "zu225_vavivavu/models/market_calendar.hpp"
#include "zu225_vavivavu/platform/short_text.hpp"

namespace zu225_vavivavu::engine::signal::hlband_detector {

using models::backtest::TradeDetail;
using models::market_calendar::UsHolidayEntryFilter;

/// What the single-position builder is given besides the run's trade inputs:
/// `exit_params` must not be null, every other pointer may be; the filter
/// cards of `gate.filter_groups`, when given, stand in place of the other
/// technical filters.
struct SinglePositionInputs : TradeInputs {
  /// Off, without `debug`: for figures that read only profits, the trades'
  /// profits in `CompactTrades::profits` and no trades; with `debug` the
  /// trades are kept whole.
  bool trade_texts = true;
  /// The entry band as values, read for the debug record where no
  /// `entry_band` columns are given.
  const HlBandValues* entry_band_values = nullptr;
};

/// A trade as the builder makes it: bar indices, prices and the exit's
/// reason and fill kind, which are the exit walk's constant texts. Its
/// `TradeDetail` is written only for a trade a result keeps. Plain values
/// alone, so that a run's trades are freed without a pass over them.
struct CompactTrade {
  /// `entry_time` or `exit_time` of a minute that is its bar's label.
  static constexpr uint32_t kBarLabel = UINT32_MAX;

  uint64_t entry_bar = 0;
  uint64_t exit_bar = 0;
  double entry_price = 0.0;
  double exit_price = 0.0;
  double range = 0.0;
  double mfe = 0.0;
  double mae = 0.0;
  /// In price units, positive for a gain.
  double profit = 0.0;
  std::string_view exit_fill_kind{};
  uint64_t source_signal_index = 0;
  /// The entry and exit minutes, as `entry_datetime` and `exit_datetime`:
  /// positions in `CompactTrades::times` where they differ from the labels
  /// of the entry and exit bars, else kBarLabel; a minute that is its bar's
  /// label is read from the labels when the details are written, not copied
  /// per trade.
  uint32_t entry_time = kBarLabel;
  uint32_t exit_time = kBarLabel;
  ExitReason exit_reason = ExitReason::DataEnd;
  bool is_long = true;
  bool target_reached = false;
  bool exit_on_open = false;
};

/// A run's compact trades in the order made, with the debug records asked
/// for, by trade position.
struct CompactTrades {
  std::vector<CompactTrade> trades;
  /// The trades' entry and exit minutes that are not their bars' labels.
  std::vector<platform::short_text::ShortText> times;
  /// The run's bar labels, which the trades' texts read: a view of the
  /// builder's `datetimes`, which must outlive the trades' details; empty
  /// when the trades carry no texts.
  std::span<const std::string> bar_labels{};
  /// The labels' packed minutes, one per label, when each label is the text
  /// of its minute; empty otherwise. The texts are then written from these,
  /// 8 bytes a bar, where a label is a string object and a text apart.
  std::span<const int64_t> bar_minutes{};
  std::vector<std::pair<size_t, models::backtest::TradeDebugInfo>> debug;
  /// In place of `trades` when the builder kept profits alone: each trade's
  /// profit, in the order made.
  std::vector<double> profits;

  /// `entry_datetime` and `exit_datetime` of `t` over the run's bar labels.
  std::string_view entry_text(const CompactTrade& t, std::span<const std::string> labels) const {
    return t.entry_time == CompactTrade::kBarLabel ? std::string_view(labels[t.entry_bar])
                                                   : times[t.entry_time].view();
  }
  std::string_view exit_text(const CompactTrade& t, std::span<const std::string> labels) const {
    return t.exit_time == CompactTrade::kBarLabel ? std::string_view(labels[t.exit_bar])
                                                  : times[t.exit_time].view();
  }
};

/// The trades of build_trades_from_signals_grouped() in compact form.
CompactTrades build_compact_trades_grouped(const SinglePositionInputs& in);

/// The same into `out`, which holds nothing of an earlier build afterwards;
/// its vectors are cleared, not freed, so that a caller building many runs
/// with one `out` allocates only for a run larger than those before.
void build_compact_trades_grouped(const SinglePositionInputs& in, CompactTrades& out);

/// build_compact_trades_grouped(inputs[k], outs[k]) for every k, the builds
/// walked side by side, signal by signal: builds on inputs that differ only
/// in their exit side and entry filters read the same bars at about the
/// same time, so that each bar is fetched once for all of them. Each build
/// is the one it would be alone. The spans must be of one length.
void build_compact_trades_side_by_side(std::span<const SinglePositionInputs> inputs,
                                       std::span<CompactTrades> outs);

/// The gate's verdict on each signal's entry, by signal position, for runs
/// on `in` that differ only in their exit settings, which read them through
/// `gate.verdicts` instead of judging every entry again. Empty without a
/// gate and where an entry depends on the run before it: with intrabar
/// data, and for the opening-range break (kind 3), whose judgements write
/// debug lines; entry kind 7 makes no trades here.
std::vector<GateVerdict> gate_verdicts_of(const SinglePositionInputs& in);

/// The trade details of `trades`, with their debug records; the labels
/// `trades.bar_labels` views must still be live.
std::vector<TradeDetail> trade_details_of(CompactTrades&& trades);

/// A run's trades in the order made (entry order).
struct BuiltTrades {
  std::vector<TradeDetail> trades;
  /// Always false: no limit is put on the number of trades.
  bool trade_limit_reached = false;
};

/// One position at a time over `in.signals`, with the filter cards of
/// `in.gate.filter_groups` in place of the other technical filters when
/// given and the US-holiday filter after the holiday-trading filter. Entry kind 7
/// (timed entries) makes no trades here. Each trade records the position of
/// its signal; `debug` adds the readable entry, exit and level texts with
/// the 1-minute bars around the entry and exit. For an opening-range run
/// (kind 3) the gate's lines and one "[ir_trade]" line per trade go to the
/// debug line sink.
///
/// Requires equal column lengths and signal bars inside them; a breach
/// stops the process.
BuiltTrades build_trades_from_signals_grouped(const SinglePositionInputs& in);

}  // namespace zu225_vavivavu::engine::signal::hlband_detector
