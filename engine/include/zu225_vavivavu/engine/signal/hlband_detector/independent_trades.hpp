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
#include "zu225_vavivavu/engine/signal/timed_entry_detector.hpp"
#include "zu225_vavivavu/models/backtest/diagnostics.hpp"
#include "zu225_vavivavu/models/backtest/result.hpp"
#include "zu225_vavivavu/models/market_calendar.hpp"

namespace zu225_vavivavu::engine::signal::hlband_detector {

using bars_1s::Bars1sSource;
using hlband::HlBandColumns;
using hlband::HlBandValues;
using intrabar::SessionBoundaries;
using models::backtest::TradeDetail;
using models::market_calendar::UsHolidayEntryFilter;
using timed_entry_detector::TimedEntrySignal;

/// One trade-journal row placed on the run's bars.
struct JournalEntrySignal {
  /// The 1-minute bar of the entry in the IntrabarData columns.
  uint64_t minute_index = 0;
  /// The journal's entry moment, YYYYMMDDhhmmss.
  int64_t entry_time_i14 = 0;
  /// Its signal bar, side and entry price (`trigger_price`).
  EntrySignal signal;
  /// The row is known only to the minute.
  bool minute_only = false;
  friend bool operator==(const JournalEntrySignal&, const JournalEntrySignal&) = default;
};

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

/// The contexts of the technical-filter gate, handed to it unchanged; every
/// pointer may be null.
struct GateContexts {
  const IndicatorFilterCtx* indicator_filter = nullptr;
  const MtfFilterCtx* mtf_filter = nullptr;
  std::span<const TimeframeEvents1s> events_1s{};
  std::span<const models::backtest::CandleFilterDef> candle_filters{};
  bool candle_logic_is_or = false;
  const FilterGroupsCtx* filter_groups = nullptr;
};

/// Everything one call reads. The spans and pointers are borrowed for the
/// call; a null pointer is an absent input.
struct IndependentTradeInputs {
  /// The run's signals in bar order: the entries unless `timed_entries` or
  /// `journal_entries` is given, and always the list reverse signals come from.
  std::span<const EntrySignal> signals{};
  /// When given, the signal count and each record's signal come from it.
  const std::vector<TimedEntrySignal>* timed_entries = nullptr;
  /// When given without timed entries, the signal count and each record's
  /// signal come from it; with timed entries only the minute, the time and
  /// the flag of the row with the same index are used.
  const std::vector<JournalEntrySignal>* journal_entries = nullptr;

  /// The parent bars of the strategy's timeframe, one entry per bar in each
  /// column; labels Japan time "%Y-%m-%d %H:%M".
  std::span<const double> highs{};
  std::span<const double> lows{};
  std::span<const double> opens{};
  std::span<const double> closes{};
  std::span<const std::string> datetimes{};

  const TradeExitParams* exit_params = nullptr;  // required
  const IntrabarData* intrabar = nullptr;        // required

  /// 3 opening-range break, 4 indicator, 6 candle break, 7 timed entry, 17
  /// trade-journal verification; any other code takes the general path.
  uint8_t entry_signal = 0;
  /// 1 intrabar, 2 close, 3 next open, 4 signal-bar break, 5 current open,
  /// 6 signal-bar break on the reverse side (the trade takes the other side).
  uint8_t entry_execution = 1;
  uint64_t entry_expiry = 0;

  const EntryTimeFilter* time_filter = nullptr;
  /// "long" or "short" restrict the side; any other text restricts nothing.
  std::optional<std::string> trade_direction{};
  /// "%Y-%m-%d".
  std::optional<std::string> start_date{};
  std::optional<std::string> end_date{};

  GateContexts gate{};

  const HlBandValues* exit_band = nullptr;
  /// "HH:MM", 09:30 when absent.
  std::optional<std::string> ir_end{};
  bool use_reverse_signal = false;
  bool candle_break_reverse = false;
  double mintick = 5.0;
  const SessionBoundaries* sessions = nullptr;

  bool debug = false;
  /// Only the trade with this output position gets a debug record.
  std::optional<uint64_t> debug_trade_index{};
  const HlBandColumns* debug_band_values = nullptr;

  const HolidayEntryFilter* holiday_filter = nullptr;
  const UsHolidayEntryFilter* us_holiday_filter = nullptr;
  const WeekdayEntryFilter* weekday_filter = nullptr;
  const Bars1sSource* bars_1s = nullptr;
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
