#pragma once
// The one position of the tick driver. Entry signals open it, the batch exit
// checker judges it on every 1-second tick, parent bars expire it, an
// opposite signal may reverse it, and session exits and the end of the data
// close it; every closed position leaves one trade, in closing order.
//
// The engine never adds to a position and never holds two. It decides when
// the exit checker runs and with which bar; the exit rules themselves are the
// checker's. Single-threaded, owned by one driver run.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zu225_vavivavu/engine/bars_1s.hpp"
#include "zu225_vavivavu/models/hlband.hpp"
#include "zu225_vavivavu/models/market_data.hpp"
#include "zu225_vavivavu/models/strategy_json.hpp"
#include "zu225_vavivavu/r2/types.hpp"
#include "zu225_vavivavu/runtime/exit_checker_snapshot.hpp"
#include "zu225_vavivavu/runtime/position.hpp"

namespace zu225_vavivavu::r2::live::r4_position_engine {

using engine::bars_1s::Bar1s;
using models::market_data::OhlcBar;
using runtime::exit_checker_snapshot::ExitCheckerSnapshot;
using runtime::position::TradeExitParamsSnapshot;
using types::R2Direction;

/// One closed trade.
struct R4Trade {
  /// The checker's reason, "time_expire", "reverse_signal", "data_end" or the
  /// session-exit text the driver gave.
  std::string exit_reason;
  double entry_price = 0.0;
  int64_t entry_datetime_i14 = 0;
  double exit_price = 0.0;
  int64_t exit_datetime_i14 = 0;
  R2Direction direction = R2Direction::Long;
  /// The checker's flag for its own exits; false for every other exit.
  bool target_reached = false;

  friend bool operator==(const R4Trade&, const R4Trade&) = default;
};

struct OpenPosition {
  /// The exit checker's running state; replaced after every check.
  ExitCheckerSnapshot checker = ExitCheckerSnapshot::fresh();
  double entry_price = 0.0;
  /// Japan time YYYYMMDDhhmmss.
  int64_t entry_datetime_i14 = 0;
  /// The parent bar the entry happened in (the signal bar).
  uint64_t entry_parent_index = 0;
  bool is_long = true;
  /// The signal-bar stop has been fixed from the signal bar's range.
  bool signal_bar_stop_set = false;

  friend bool operator==(const OpenPosition&, const OpenPosition&) = default;
};

class R4PositionEngine {
 public:
  /// Flat, no trades; the exit parameters of the document's exit section and
  /// its `entry.use_reverse_signal`.
  explicit R4PositionEngine(const models::strategy_json::StrategySpec& spec);

  /// Starts a position without any check, replacing an open one without a
  /// trade.
  void open(bool is_long, double entry_price, int64_t entry_datetime_i14, uint64_t parent_index);

  /// on_entry_signal_with_filter() with opening allowed.
  void on_entry_signal(R2Direction direction, double price, int64_t datetime_i14,
                       uint64_t parent_index);
  /// An open position ignores a signal of its own direction, any signal when
  /// reversing is off and any signal of its own entry parent; otherwise it
  /// closes "reverse_signal" at the signal's price and time. Then, when
  /// `open_allowed`, the signal opens a position.
  void on_entry_signal_with_filter(R2Direction direction, double price, int64_t datetime_i14,
                                   uint64_t parent_index, bool open_allowed);

  /// on_tick_with_reverse() without a reverse level.
  void on_tick(const Bar1s& tick, uint64_t parent_index);
  /// Remembers the tick's close and time, then judges an open position on
  /// the tick as a bar; with `reverse_level` the tick is also the checker's
  /// 1-second detail, so that the level can close the position. A tick that
  /// `opens_minute` through the reverse level closes "reverse_signal" at its
  /// open where the checker would close there by a stop, the trailing stop
  /// or the exit band.
  void on_tick_with_reverse(const Bar1s& tick, uint64_t parent_index,
                            const std::optional<double>& reverse_level,
                            bool opens_minute = false);

  /// Time expiry: a position held `time_expire_bars` parents or more after
  /// its entry parent closes "time_expire" at the parent's close and time.
  void on_parent_close(uint64_t parent_index, double close, int64_t parent_datetime_i14);

  /// Once, at the close of the entry parent: the stop is recomputed with the
  /// signal bar's range (`high`, `low`); what the checker tracked since the
  /// entry stays. Does nothing without a signal-bar stop in the parameters.
  void finalize_signal_bar_stop(uint64_t parent_index, double high, double low);

  /// Closes an open position with `reason` at the given price and time.
  void on_session_exit(double price, int64_t datetime_i14, std::string_view reason);

  /// Closes an open position "data_end" at the last tick's close and time.
  void finish();

  /// The exit band over the run's parent bars, bar for bar (NaN where the
  /// band has no value): a position in parent p watches the band at p - 1,
  /// a long its lower line and a short its upper one, and leaves
  /// "hlband_reverse" where a tick breaks it. Without one no tick is judged
  /// against a band.
  void set_exit_band(models::hlband::HlBandColumns band) { exit_band_ = std::move(band); }
  /// The band an open position of that side watches in parent `parent_index`.
  std::optional<double> exit_band_at(uint64_t parent_index, bool is_long) const;

  const TradeExitParamsSnapshot& exit_params() const { return exit_params_; }
  bool reverse_allowed() const { return reverse_allowed_; }

  /// None while flat. The driver may adjust the open position's state.
  std::optional<OpenPosition> position;
  /// Closed trades in closing order.
  std::vector<R4Trade> trades;
  /// Close and Japan time of the last tick seen (0 before the first).
  double last_price = 0.0;
  int64_t last_datetime_i14 = 0;

 private:
  void close(std::string reason, double price, int64_t datetime_i14, bool target_reached);
  /// Whether a checker exit at a minute's `open` is the reverse signal's.
  static bool reverse_takes_open(const types::R2ExitEvent& exit, double open, bool is_long,
                                 double reverse_level);

  TradeExitParamsSnapshot exit_params_;
  bool reverse_allowed_ = false;
  std::optional<models::hlband::HlBandColumns> exit_band_{};
};

/// The bar the exit checker judges a tick as: its Japan time moved to UTC
/// (1970-01-01 00:00:00 when `datetime_i` names no real second), the prices
/// by their shortest decimal text (0 when not finite), no volume.
OhlcBar tick_to_bar(const Bar1s& tick);

}  // namespace zu225_vavivavu::r2::live::r4_position_engine
