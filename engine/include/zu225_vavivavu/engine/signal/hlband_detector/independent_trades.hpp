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
#include "zu225_vavivavu/engine/stats.hpp"
#include "zu225_vavivavu/models/backtest/diagnostics.hpp"
#include "zu225_vavivavu/models/backtest/result.hpp"
#include "zu225_vavivavu/models/market_calendar.hpp"
#include "zu225_vavivavu/platform/short_text.hpp"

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

/// A time of a built trade, held as a number until its detail is written:
/// a packed minute, written as its label "%Y-%m-%d %H:%M"; a bar of the run,
/// written as that bar's label; or one of the trade list's own texts (a
/// second, a session's end, a label its minute does not give), by position.
struct TradeTime {
  enum class Form : uint8_t { None = 0, Minute, BarLabel, Text };
  /// Minute: YYYYMMDDhhmm; BarLabel: the bar's index; Text: the text's
  /// position in its list's `texts`.
  int64_t value = 0;
  Form form = Form::None;

  static TradeTime minute(int64_t packed) { return {packed, Form::Minute}; }
  static TradeTime bar_label(uint64_t bar) { return {static_cast<int64_t>(bar), Form::BarLabel}; }
  static TradeTime text(size_t position) { return {static_cast<int64_t>(position), Form::Text}; }
  bool present() const { return form != Form::None; }
  friend bool operator==(const TradeTime&, const TradeTime&) = default;
};

/// A trade time outside a trade list: its number, and its text where the
/// time is held as one (`time.value` is then unused).
struct StandaloneTime {
  TradeTime time{};
  platform::short_text::ShortText text{};
};

/// The fill kinds an exit of an independent trade may name.
enum class ExitFillKind : uint8_t { None = 0, ReverseNextBarOpen, ReverseBarClose };

/// "reverse_next_bar_open" or "reverse_bar_close"; empty for None.
std::string_view fill_kind_text(ExitFillKind kind);

/// An independent trade as the builder makes it: bar indices, prices, its
/// times as numbers and the exit's reason; nothing in it owns memory, so a
/// list of them is written and dropped without a pass over its elements.
/// Its `TradeDetail` is written only for a trade a result keeps.
struct IntrabarTrade {
  uint64_t source_signal_index = 0;
  uint64_t entry_bar = 0;
  uint64_t exit_bar = 0;
  /// The packed minutes of the two bars, read while the builder has them at
  /// hand: the details' bar labels are written from them where the bars
  /// carry no label texts.
  int64_t entry_bar_minute = 0;
  int64_t exit_bar_minute = 0;
  /// `entry_datetime` and `exit_datetime`, the exit to the second where
  /// 1-second bars decided it.
  TradeTime entry_time{};
  TradeTime exit_time{};
  /// `entry_datetime_1s` (absent when None) and `entry_datetime_i14`.
  TradeTime entry_second{};
  std::optional<int64_t> entry_second_i14{};
  double entry_price = 0.0;
  double exit_price = 0.0;
  double mfe = 0.0;
  double mae = 0.0;
  /// In price units, positive for a gain.
  double profit = 0.0;
  ExitReason exit_reason = ExitReason::DataEnd;
  /// `exit_fill_kind`, which only a reverse-signal fill sets.
  ExitFillKind exit_fill_kind = ExitFillKind::None;
  bool is_long = true;
  bool target_reached = false;
  bool exit_on_open = false;
  /// The entry was not placed on a 1-minute bar: `entry_on_open` is false
  /// (else it is absent).
  bool entry_off_minutes = false;
};

/// A call's independent trades in signal order, with what the
/// single-position projection reads of each, the debug records asked for,
/// by trade position, the texts their times name and the bar times their
/// bar labels are written from (views of the builder's inputs, which must
/// outlive them).
struct IntrabarTrades {
  std::vector<IntrabarTrade> trades;
  /// One per trade: stats::projection_keys_of() of its detail, but for the
  /// bars, told apart by their packed minutes, and the entry and exit times,
  /// by their digits and length (the label and second forms).
  std::vector<stats::ProjectionKey> keys;
  std::vector<std::pair<size_t, models::backtest::TradeDebugInfo>> debug;
  /// The times held as texts, named by position.
  std::vector<platform::short_text::ShortText> texts;
  bar_times::BarTimes times{};

  /// The text of `time`, a time of one of these trades, written into
  /// `buffer` when it is held as a number; empty for None.
  std::string_view text(const TradeTime& time, bar_times::LabelBuffer& buffer) const;
  /// text() as an owned text.
  std::string text(const TradeTime& time) const;
  /// `time` as a time of these trades: a text is added to `texts`.
  TradeTime own(StandaloneTime&& time);
  /// Empty, the storage kept.
  void clear();
};

/// The inner builder's trades in compact form; the same trades, drops and
/// diagnostics as build_v2_independent_trades_inner().
IntrabarTrades build_v2_independent_compact_trades(const IndependentTradeInputs& in,
                                                   EntryDiagnostics* diagnostics);

/// An entry of one record placed on the 1-minute bars and passed by the gate,
/// ready for its exit walk.
struct IndependentEntry {
  size_t record_index = 0;
  uint64_t entry_bar = 0;
  /// The 1-minute bar the walk starts on.
  size_t entry_1m = 0;
  int64_t entry_minute = 0;
  /// The entry minute the single-position projection orders trades by.
  int64_t projection_minute = 0;
  int64_t entry_bar_minute = 0;
  double price = 0.0;
  StandaloneTime entry_time{};
  std::optional<platform::short_text::ShortText> second_text{};
  std::optional<int64_t> second_i14{};
  bool text_from_minutes = false;
  bool from_journal = false;
  bool is_long = true;
};

/// A minute a walk read off a passage may end on, with what the check there
/// reads, kept beside the passage so that a run on it stays off the bars.
struct PassageMinute {
  double open = 0.0;
  double high = 0.0;
  double low = 0.0;
  /// YYYYMMDDhhmm.
  int64_t packed = 0;
  /// Its position among the minutes, and its parent bar.
  uint32_t minute = 0;
  uint32_t bar = 0;
};

/// Where the walk of one prepared entry first meets a price, for runs that
/// check only the minutes reaching a level (no trailing stop, session exit,
/// exit band, time of day or bar-count expiry): its first walked minute, the
/// first minute from the reverse signal's bar on that crosses the reverse
/// level (none within [start, limit)), and the minutes of [start, limit)
/// where the highest of the opens and highs so far rises (`up`) and the
/// lowest of the opens and lows so far falls (`down`). A level is first
/// reached at the first of these records that reaches it. `limit` is the
/// crossing's next minute, or a bound on the records' span where none comes
/// soon. Over 1-second bars the entry minute's seconds after the entry are
/// summed up by their extremes, and the second the entry is found on kept.
struct EntryPassage {
  size_t start = 0;
  size_t limit = 0;
  bool crossed = false;
  PassageMinute crossing{};
  /// Where the reverse signal fills on the crossing minute, on its seconds
  /// where it has any.
  double crossing_fill = 0.0;
  /// The entry signal's bar, which a signal-bar stop is placed from.
  double signal_bar_high = 0.0;
  double signal_bar_low = 0.0;
  uint32_t up_first = 0;
  uint32_t up_count = 0;
  uint32_t down_first = 0;
  uint32_t down_count = 0;
  /// The reverse signal's trigger, which a minute of its bar or later may
  /// touch beside a level: the seconds then order them.
  bool reverse_watched = false;
  uint32_t reverse_bar = 0;
  double reverse_trigger = 0.0;
  /// The entry minute is walked on its seconds (`entry_seconds`, a view of
  /// the source's records): the highest of the opens and highs and the
  /// lowest of the opens and lows after the entry's second (-inf and +inf
  /// when none follows), and the second the entry was found on when the
  /// entry names none of its own.
  bool entry_on_seconds = false;
  bars_1s::MinuteSeconds entry_seconds{};
  bool found_second = false;
  int64_t found_second_i14 = 0;
  double entry_top = 0.0;
  double entry_bottom = 0.0;
};

/// The passages of every prepared entry, with the records they name.
struct EntryPassages {
  /// One per prepared entry; empty where the run's entries are placed in a
  /// way the passages do not cover.
  std::vector<EntryPassage> of_entry;
  std::vector<double> up_values;
  std::vector<PassageMinute> up_minutes;
  std::vector<double> down_values;
  std::vector<PassageMinute> down_minutes;
  /// The tick the crossing fills were placed with.
  double tick = 0.0;
  /// The 1-second bars the passages were read over (null: none).
  const bars_1s::Bars1sSource* seconds = nullptr;
};

/// What the builder makes of every record before the exit walks, which
/// neither the exit settings, the entry filters nor the test period change:
/// the placed entries the gate passes, in record order, the pass marks and
/// the reverse targets. Built once for many runs, which only read it.
struct IndependentEntries {
  std::vector<IndependentEntry> entries;
  /// One per signal: its placed entry passes the gate.
  std::vector<bool> marks;
  /// Only a marked signal may reverse a trade.
  bool screens_reverse = false;
  std::vector<ReverseTarget> targets;
  /// Positions in `entries` by `projection_minute`, equal minutes in record
  /// order.
  std::vector<size_t> projection_order;
  EntryPassages passages;
};

/// The entries of `in`, whose exit side and pass marks are not read; with
/// `screen_reverse` the runs on them admit only marked reverse signals, as a
/// marking pass before each run would ("technical_filtered").
IndependentEntries prepare_independent_entries(const IndependentTradeInputs& in,
                                               bool screen_reverse);

/// build_v2_independent_compact_trades() without diagnostics for `in` whose
/// entries are `entries`, prepared from inputs that differ at most in the
/// exit side, the entry filters and the test period; `in.pass_marks` is not
/// read. Builds into `out`, whose storage is kept from call to call;
/// `entries` must outlive `out`'s use.
void build_v2_independent_compact_trades(const IndependentTradeInputs& in,
                                         const IndependentEntries& entries, IntrabarTrades& out);

/// What projected_independent_profits() keeps from one call to the next.
struct ProjectionScratch {
  IntrabarTrades group;
  /// The trades of one entry minute: what the projection reads of each.
  std::vector<stats::ProjectionKey> keys;
  std::vector<double> profits;
  std::vector<uint64_t> exit_bars;
  std::vector<size_t> order;
  /// The entry bars and directions taken, in ascending order.
  std::vector<std::pair<int64_t, uint32_t>> sides;
};

/// The profits, in its order, of the trades stats::single_position_picks()
/// takes by minute (without journal ids) of
/// build_v2_independent_compact_trades(in, entries, ...), into `profits`.
/// Only the entries the position leaves room for are walked: the others the
/// projection would leave out whatever their exits.
void projected_independent_profits(const IndependentTradeInputs& in,
                                   const IndependentEntries& entries, ProjectionScratch& scratch,
                                   std::vector<double>& profits);

/// The detail of trade `position` of `trades`; `debug` is moved into it
/// when given.
TradeDetail trade_detail_of(const IntrabarTrades& trades, size_t position,
                            models::backtest::TradeDebugInfo* debug = nullptr);

/// The details of every trade of `trades`, in order, with their debug records.
std::vector<TradeDetail> trade_details_of(IntrabarTrades&& trades);

/// One trade per accepted signal, in signal order; with `diagnostics` (not
/// used while collecting pass marks) every dropped signal is booked by its
/// stage. Never fails. The bar columns must have equal lengths, the
/// IntrabarData one range per bar, and labels of 16 characters or more;
/// `exit_params` and `intrabar` must not be null. A breach stops the process.
std::vector<TradeDetail> build_v2_independent_trades_inner(const IndependentTradeInputs& in,
                                                           EntryDiagnostics* diagnostics);

}  // namespace zu225_vavivavu::engine::signal::hlband_detector
