#pragma once
// Trade building in which every accepted signal is its own trade, whatever
// else is open: the entry of each signal (from the signal itself, a timed
// entry or a trade-journal row), the entry filters and the technical-filter
// gate, then a minute-by-minute walk over the run's 1-minute bars (and
// 1-second bars where given) to the first exit, with an optional debug
// record per trade.
//
// A call only reads its inputs and owns its output, its per-call tables and
// its diagnostics, so the optimiser runs many calls at once on shared inputs.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zu225_vavivavu/engine/bars_1s.hpp"
#include "zu225_vavivavu/engine/hlband.hpp"
#include "zu225_vavivavu/engine/intrabar.hpp"
#include "zu225_vavivavu/engine/signal.hpp"
#include "zu225_vavivavu/engine/signal/hlband_detector.hpp"
#include "zu225_vavivavu/engine/signal/hlband_detector/gate.hpp"
#include "zu225_vavivavu/engine/signal/hlband_detector/trade_inputs.hpp"
#include "zu225_vavivavu/engine/signal/timed_entry_detector.hpp"
#include "zu225_vavivavu/models/backtest/diagnostics.hpp"
#include "zu225_vavivavu/models/backtest/result.hpp"
#include "zu225_vavivavu/models/market_calendar.hpp"

namespace zu225_vavivavu::engine::signal::hlband_detector {

using models::backtest::TradeDetail;

/// How a call uses the technical-filter result of each signal.
struct PassMarkMode {
  enum class Kind : uint8_t {
    /// Trades as usual; every later opposite signal may reverse a trade.
    NoMarks = 0,
    /// No trades and no diagnostics: sets the mark of each signal whose
    /// placed entry passes the gate (the entry filters are not asked).
    CollectPassMarks = 1,
    /// Trades as usual; only a marked signal may reverse a trade.
    ScreenReverse = 2,
  };
  Kind kind = Kind::NoMarks;
  /// One element per signal; an index beyond it is never written and counts
  /// as unmarked. Required for the two marking kinds, and must outlive the call.
  std::vector<bool>* collect = nullptr;
  const std::vector<bool>* marks = nullptr;

  static PassMarkMode no_marks() { return {}; }
  static PassMarkMode collect_pass_marks(std::vector<bool>& out) {
    return {Kind::CollectPassMarks, &out, nullptr};
  }
  static PassMarkMode screen_reverse(const std::vector<bool>& marks) {
    return {Kind::ScreenReverse, nullptr, &marks};
  }
};

/// The signal that would end a trade on its reverse, fixed per signal
/// before the trades are walked.
struct ReverseTarget {
  bool present = false;
  double trigger_price = 0.0;
  uint64_t bar_index = 0;
  double break_level = 0.0;
  friend bool operator==(const ReverseTarget&, const ReverseTarget&) = default;
};

/// What one call reads: the run's trade inputs, with `intrabar` required,
/// and how the call uses the technical-filter result of each signal.
struct IndependentTradeInputs : TradeInputs {
  PassMarkMode pass_marks{};
};

/// The reverse target of every record: the first later signal of the plain
/// list with the other direction that the marks admit, for runs that exit on
/// reverse signals outside execution 6; all absent for timed entries and
/// trade-journal verification.
std::vector<ReverseTarget> build_reverse_targets(const IndependentTradeInputs& in,
                                                 size_t record_count);

/// One trade per accepted signal, in signal order; with `diagnostics` (not
/// used while collecting pass marks) every dropped signal is booked by its
/// stage. Never fails. The bar columns must have equal lengths, the
/// IntrabarData one range per bar, and labels of 16 characters or more;
/// `exit_params` and `intrabar` must not be null. A breach stops the process.
std::vector<TradeDetail> build_v2_independent_trades_inner(const IndependentTradeInputs& in,
                                                           EntryDiagnostics* diagnostics);

/// The inner builder without filter groups, US-holiday filter and diagnostics.
std::vector<TradeDetail> build_v2_independent_trades(const IndependentTradeInputs& in);
/// The same, with diagnostics.
std::vector<TradeDetail> build_v2_independent_trades_with_diagnostics(
    const IndependentTradeInputs& in, EntryDiagnostics& diagnostics);
/// Every input passed through.
std::vector<TradeDetail> build_v2_independent_trades_grouped(const IndependentTradeInputs& in,
                                                             EntryDiagnostics* diagnostics);

}  // namespace zu225_vavivavu::engine::signal::hlband_detector
