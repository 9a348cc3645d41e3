#pragma once
// The tick driver of engine mode "r4" and the two helpers its parent table
// is built with: 1-second bars folded into 1-minute bars, and the minute key
// of a 1-minute bar.

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "zu225_vavivavu/engine/bars_1s.hpp"
#include "zu225_vavivavu/engine/intrabar.hpp"
#include "zu225_vavivavu/engine/signal/hlband_detector.hpp"
#include "zu225_vavivavu/models/backtest/trade_side.hpp"
#include "zu225_vavivavu/models/market_data.hpp"
#include "zu225_vavivavu/models/strategy_json.hpp"
#include "zu225_vavivavu/platform/civil_time.hpp"
#include "zu225_vavivavu/platform/json/value.hpp"
#include "zu225_vavivavu/platform/result.hpp"
#include "zu225_vavivavu/r2/live/r4_position_engine.hpp"
#include "zu225_vavivavu/r2/types.hpp"

namespace zu225_vavivavu::r2::live::r4_live_driver {

using engine::bars_1s::Bar1s;
using models::market_data::OhlcBar;
using types::R2Direction;

/// One 1-minute bar (UTC time, volume 0) per run of consecutive seconds of
/// the same Japan minute, in the given order and never sorted: a minute
/// that comes back after another starts a bar of its own. A NaN high or low
/// after a minute's first second never replaces its extremes; prices are
/// their shortest decimal text, 0 when not finite. A minute that names no
/// real time gives a bar at 1970-01-01 00:00:00 UTC.
std::vector<OhlcBar> aggregate_1s_to_1m(std::span<const Bar1s> bars_1s);

/// The Japan time of a UTC bar time as YYYYMMDDhhmm00 (seconds always 00).
int64_t minute_i14(const platform::civil_time::DateTime& utc);

/// One entry found by a forming-entry detector.
struct R4EntrySig {
  double price = 0.0;
  int64_t datetime_i14 = 0;
  uint64_t parent_index = 0;
  R2Direction direction = R2Direction::Long;
  /// The detector's flag byte (a simultaneous break of both sides), carried
  /// unchanged.
  uint8_t flags = 0;

  friend bool operator==(const R4EntrySig&, const R4EntrySig&) = default;
};

/// The forming-entry detector a document's entry signal becomes.
enum class R4EntryFamily : uint8_t {
  HlBand,
  IrBreak,
  PbBreak,
  CandleBreak,
  IrReturn,
  PbReturn,
  TimedEntry,
};

/// "hl_band", "ir_break", "pb_break", "candle_break", "ir_return",
/// "pb_return", "timed_entry".
std::string_view family_name(R4EntryFamily family);

/// The family of a document, or why the tick driver cannot replay it: a
/// US-holiday filter ("米国休場フィルターは自動売買では使えません。…"), then an
/// entry signal without a forming detector ("R4LiveDriver: unsupported entry
/// signal SignalBarBreak(G2 対象外: HL return 等は V2 保留)" and the like).
platform::result::Result<R4EntryFamily> entry_family_of(
    const models::strategy_json::StrategySpec& spec);

/// The detector parameters of a document, every default resolved.
struct R4DriverParams {
  /// The instrument's tick size when above 0, else 1.
  double tick = 1.0;
  uint64_t hl_band_length = 7;
  uint64_t pb_length = 7;
  /// The opening-range window, minutes of the day.
  uint16_t ir_start_minute = 540;
  uint16_t ir_end_minute = 570;
  double pullback_offset = 0.0;
  uint8_t pullback_confirm_bars = 3;
  uint8_t candle_mode = 1;
  bool candle_include_doji = false;
  bool candle_reverse = false;
  uint64_t candle_valid_bars = 1;
  /// The anchor update is exactly "preserve_structure".
  bool candle_preserve_structure = false;
  /// hour * 100 + minute; none when the text does not read.
  std::optional<uint16_t> timed_entry_hhmm{};
  R2Direction timed_entry_direction = R2Direction::Long;
  /// No time, or a daily strategy.
  bool timed_entry_disabled = true;

  friend bool operator==(const R4DriverParams&, const R4DriverParams&) = default;
};

/// Missing or malformed parameters fall back to their defaults; nothing is
/// refused.
R4DriverParams read_driver_params(const models::strategy_json::StrategySpec& spec);

/// A length member of `entry.params`: an integer from 1 to 2^63 - 1, else
/// none (0, negatives, floats, texts, a missing member, no object).
std::optional<uint64_t> positive_length(const platform::json::Value& params, std::string_view key);

/// "HH:MM" (at least 5 bytes, ':' third) as hour * 100 + minute: each of the
/// four bytes must not lie below '0' and counts as its distance from '0';
/// the hour must be below 24 and the minute below 60.
std::optional<uint16_t> read_timed_entry_time(std::string_view text);

/// The session exit of a document's exit section, as the driver judges it.
struct R4SessionExit {
  double condition_value1 = 0.0;
  double condition_value2 = 0.0;
  models::strategy_json::ConditionType condition_type = models::strategy_json::ConditionType::Above;
  /// `day` or `night`.
  bool enabled = false;
  bool day = false;
  bool night = false;
  bool conditional = false;
  bool judge_one_bar_before = false;
  bool next_session_open = false;

  friend bool operator==(const R4SessionExit&, const R4SessionExit&) = default;
};

R4SessionExit read_session_exit(const models::strategy_json::StrategySpec& spec);

/// Whether an unrealised profit (price units) meets the conditional session
/// exit: "above" profit >= value 1, "below" profit <= value 1, "range"
/// value 1 <= profit <= value 2.
bool session_exit_condition_holds(const R4SessionExit& exit, double profit);

/// The entry filters taken from the document's backtest request. Each is
/// absent when the request does not name it or the document does not
/// convert; a daily strategy has no holiday and no weekday filter.
struct R4EntryFilters {
  std::optional<engine::signal::hlband_detector::EntryTimeFilter> entry_time{};
  std::optional<engine::signal::hlband_detector::HolidayEntryFilter> holiday{};
  std::optional<engine::signal::hlband_detector::WeekdayEntryFilter> weekday{};
};

R4EntryFilters build_entry_filters(const models::strategy_json::StrategySpec& spec);

/// Whether the entry-time filter lets a signal at `minute_of_day` pass: a
/// range (s, e) holds m when s <= m <= e, or, for s > e, when m >= s or
/// m <= e. Mode "only" passes inside some range (so nothing without ranges),
/// any other mode outside every range.
bool entry_time_passes(const engine::signal::hlband_detector::EntryTimeFilter& filter,
                       uint32_t minute_of_day);

/// The first of the entry filters that turns a signal at `datetime_i14`
/// (Japan time) away: "entry_time", "holiday" or "weekday"; none when all
/// pass.
std::optional<std::string_view> entry_filter_reason(const R4EntryFilters& filters,
                                                    int64_t datetime_i14);

/// The side of the market a document's `entry.trade_direction` lets a run
/// enter.
models::backtest::TradeSide trade_side_of(models::strategy_json::TradeDirection direction);

/// The reason an entry of the wrong side is turned away with.
inline constexpr std::string_view kTradeDirectionReason = "trade_direction";

/// The parent bars of a run and the minute-to-parent index, built once so
/// that the per-second loop finds a second's parent with one lookup.
struct ParentTable {
  std::vector<double> open;
  std::vector<double> high;
  std::vector<double> low;
  std::vector<double> close;
  std::vector<double> volume;
  /// The slot start, UTC.
  std::vector<platform::civil_time::DateTime> time;
  /// The slot start, Japan time YYYYMMDDhhmmss.
  std::vector<int64_t> datetime_i14;
  /// The largest minute key (YYYYMMDDhhmm00) of the parent's 1-minute bars;
  /// 0 for a parent without any.
  std::vector<int64_t> last_minute_key;
  /// Minute key to parent index; a later parent overwrites an earlier one.
  std::unordered_map<int64_t, uint64_t> minute_index;

  size_t size() const { return open.size(); }
  /// The closes of parent `i`'s 1-minute bars, in bar order.
  std::span<const double> closes_1m(size_t i) const {
    return std::span<const double>(closes_1m_values).subspan(
        closes_1m_start[i], closes_1m_start[i + 1] - closes_1m_start[i]);
  }
  /// The parent of a minute key, if any.
  std::optional<uint64_t> parent_of(int64_t minute_key) const {
    const auto it = minute_index.find(minute_key);
    if (it == minute_index.end()) return std::nullopt;
    return it->second;
  }

  /// closes_1m(i) is closes_1m_values[closes_1m_start[i], closes_1m_start[i + 1]).
  std::vector<double> closes_1m_values;
  std::vector<size_t> closes_1m_start{0};
};

/// The session-aligned parents of `bars_1m` (time order) for a timeframe in
/// minutes, the last one possibly partial. A minute outside every parent's
/// range has no entry in the index.
ParentTable build_parent_table(std::span<const OhlcBar> bars_1m, uint32_t timeframe_minutes);

/// The forming-entry detector of a run, as the driver drives it.
class R4FormingFamily {
 public:
  virtual ~R4FormingFamily() = default;
  /// The run enters parent `p`; `closed` is the parent before, if any.
  virtual void on_parent_boundary(const ParentTable& parents, uint64_t p,
                                  std::optional<uint64_t> closed) = 0;
  /// Before the engine sees the tick: levels the tick arms for later
  /// parents (PB break only). Not called on a tick whose session exit waits
  /// for the next open.
  virtual void arm_on_tick(const Bar1s& /*tick*/, uint64_t /*p*/) {}
  /// The candidate entries of one tick of parent `p`, appended to `out`.
  virtual void on_tick(const Bar1s& tick, double minute_open, uint64_t p,
                       std::vector<R4EntrySig>& out) = 0;
  /// HL band only: the trigger of the current parent on the side of
  /// `opposite` when the band is armed that way and has not signalled in
  /// this parent.
  virtual std::optional<double> reverse_trigger(R2Direction /*opposite*/) const {
    return std::nullopt;
  }
  /// HL band only: the band break at the close of the parent just closed in
  /// direction `d` from a parent after `after_parent`: its level and parent.
  virtual std::optional<std::pair<double, uint64_t>> break_at_close(R2Direction /*d*/,
                                                                    uint64_t /*after_parent*/) const {
    return std::nullopt;
  }
};

/// What the HL-band state has armed for the forming parent.
struct HlBandArmed {
  /// The side a break would enter; none while the band is not ready.
  std::optional<R2Direction> side{};
  /// Band high and low of the parents before; NaN when not valid.
  double band_high = std::numeric_limits<double>::quiet_NaN();
  double band_low = std::numeric_limits<double>::quiet_NaN();
};

/// The driver's own HL-band tick step: at most one signal per parent, at the
/// first tick that crosses the armed side of the band. A short fills at the
/// minute's open when that opened below the band low L, else at
/// max(L - tick, tick low); a long at the open above the band high H, else at
/// min(H + tick, tick high).
struct HlBandTickStep {
  /// The parent that already signalled, if any.
  std::optional<uint64_t> signalled_parent{};

  std::optional<R4EntrySig> on_tick(const HlBandArmed& armed, const Bar1s& tick, double minute_open,
                                    double tick_size, uint64_t p);
  bool signalled_in(uint64_t p) const { return signalled_parent == p; }
};

/// The indicator entry filters of a run.
class R4EntryGate {
 public:
  virtual ~R4EntryGate() = default;
  virtual void on_parent_close(double high, double low, double close, double volume,
                               const platform::civil_time::DateTime& time) = 0;
  /// Whether a signal passes, and why not when the gate says so.
  virtual std::pair<bool, std::optional<std::string>> evaluate(R2Direction direction,
                                                               int64_t datetime_i14,
                                                               double price) = 0;
};

/// The indicator gate of a document: its filter conditions and logic from
/// the document's backtest request (none when it names none or does not
/// convert), over the run's 1-minute bars (warm-up included) and, where
/// given, its 1-second bars.
std::unique_ptr<R4EntryGate> document_gate(const models::strategy_json::StrategySpec& spec,
                                           std::span<const OhlcBar> bars_1m,
                                           std::span<const Bar1s> bars_1s);

/// Whether an entry may be taken, and why not.
struct EntryVerdict {
  bool passed = true;
  std::optional<std::string> reason{};

  friend bool operator==(const EntryVerdict&, const EntryVerdict&) = default;
};

/// What both replays ask before an entry in `direction` at `datetime_i14`
/// (Japan time) and `price`: a side the run does not trade turns it away
/// with kTradeDirectionReason, before anything else is asked; then the gate
/// (none passes) and the entry-time, holiday and weekday filters must all
/// pass. The reason is the gate's when it gave one, else the first of the
/// other filters that failed.
EntryVerdict judge_entry(models::backtest::TradeSide side, R4EntryGate* gate,
                         const R4EntryFilters& filters, R2Direction direction,
                         int64_t datetime_i14, double price);

/// The position the driver last opened, as it keeps it for session exits
/// and reverses.
struct PositionShadow {
  double entry_price = 0.0;
  std::optional<R2Direction> opposite{};
  uint64_t entry_parent_index = 0;
};

/// An HL-band reverse waiting for a tick to cross its level.
struct ReverseCandidate {
  double level = 0.0;
  uint64_t parent_index = 0;
  int64_t entry_datetime_i14 = 0;
  R2Direction direction = R2Direction::Long;
};

/// The tick driver of one run: replays 1-second ticks over a precomputed
/// parent table, lets the family's forming detector find entries, filters
/// them and hands entries, exits and session closes to its position engine.
/// Built once, optionally given `replay_start`, run once, then read.
class R4LiveDriver {
 public:
  /// A driver over `bars_1m` (time order) with the given detector family
  /// and gate (none passes every signal). Fails with the texts of
  /// entry_family_of().
  /// The driver of a document with its own detector family and indicator
  /// gate (warmed with `bars_1s` where given). Fails with the texts of
  /// entry_family_of().
  static platform::result::Result<R4LiveDriver> new_with_1s(
      const models::strategy_json::StrategySpec& spec, std::span<const OhlcBar> bars_1m,
      std::optional<std::span<const Bar1s>> bars_1s,
      std::span<const models::market_data::SessionBoundaryRow> session_rows,
      std::string run_label);

  static platform::result::Result<R4LiveDriver> new_with_parts(
      const models::strategy_json::StrategySpec& spec, std::span<const OhlcBar> bars_1m,
      std::span<const models::market_data::SessionBoundaryRow> session_rows,
      std::string run_label, std::unique_ptr<R4FormingFamily> family,
      std::unique_ptr<R4EntryGate> gate);

  /// Replays `ticks` (time order). Ticks of minutes outside the parent table
  /// are skipped; signals before `replay_start` are dropped without a trace.
  void run(std::span<const Bar1s> ticks);

  r4_position_engine::R4PositionEngine engine;
  std::optional<uint64_t> current_parent{};
  /// The session end (YYYYMMDDhhmm) last judged without an exit.
  std::optional<int64_t> judged_session_end{};
  /// Ticks before this `datetime_i14` only warm the state.
  std::optional<int64_t> replay_start{};
  R4EntryFamily family_kind = R4EntryFamily::HlBand;
  std::string family_name;
  ParentTable parents;
  std::vector<R4EntrySig> accepted_signals;
  std::vector<std::pair<R4EntrySig, std::optional<std::string>>> rejected_signals;
  /// Signal events while running, then one trade event per trade.
  std::vector<platform::json::Value> events;
  std::string run_label;
  std::optional<engine::intrabar::SessionBoundaries> sessions{};
  R4EntryFilters filters;
  R4SessionExit session_exit;
  /// A session exit deferred to the next session's open: (day, end key).
  std::optional<std::pair<bool, int64_t>> pending_next_open{};
  PositionShadow position_shadow;
  std::optional<ReverseCandidate> reverse_candidate{};
  uint64_t signal_seq = 0;
  bool use_reverse_signal = false;
  /// The sides the document enters; a signal of another side still reverses
  /// an open position.
  models::backtest::TradeSide trade_side = models::backtest::TradeSide::Both;

 private:
  R4LiveDriver(const models::strategy_json::StrategySpec& spec) : engine(spec) {}
  void session_exit_step(const Bar1s& tick, int64_t minute_key, uint64_t p, bool& deferred);
  void signal_step(const R4EntrySig& sig);

  std::unique_ptr<R4FormingFamily> family_;
  std::unique_ptr<R4EntryGate> gate_;
};

/// "r4-{run_label}-{family}-{index:04}-{entry_datetime_i14}".
std::string trade_id(std::string_view run_label, std::string_view family, size_t index,
                     int64_t entry_datetime_i14);

}  // namespace zu225_vavivavu::r2::live::r4_live_driver
