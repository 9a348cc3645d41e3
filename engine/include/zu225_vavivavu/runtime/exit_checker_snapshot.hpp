#pragma once
// The saved state of one unit's exit checker between the bars of a replay.
// The replay keeps this plain record instead of a live checker; the checker
// itself (engine/exit_checker.hpp) writes and reads it. The time-of-day exit
// is not saved: restoring sets it again from the unit's exit parameters.
//
// The record depends on nothing but the JSON layer, so that the engine's
// checker can name it without reaching further up into the replay.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "zu225_vavivavu/platform/json/record.hpp"

namespace zu225_vavivavu::runtime::exit_checker_snapshot {

struct ExitCheckerSnapshot {
  /// The stop price set at entry from the stop rules; none = no stop.
  std::optional<double> stop_price{};
  /// The last minute evaluated, as hour * 100 + minute; none when the
  /// checker had evaluated none (it holds 0 then).
  std::optional<int64_t> last_1m_time_i{};
  /// The reason a stop exit reports.
  std::string stop_reason = "stop_loss";
  /// Largest favourable and adverse moves since entry, in price points.
  double mfe = 0.0;
  double mae = 0.0;
  bool trailing_active = false;
  /// The trailing threshold was reached; the stop turns active at the
  /// checker's next evaluation.
  bool trailing_pending = false;

  /// A new position: no stop, no minute yet, "stop_loss", no excursions,
  /// trailing off.
  static ExitCheckerSnapshot fresh();

  friend bool operator==(const ExitCheckerSnapshot&, const ExitCheckerSnapshot&) = default;
};

}  // namespace zu225_vavivavu::runtime::exit_checker_snapshot

template <>
struct zu225_vavivavu::platform::json::Record<
    zu225_vavivavu::runtime::exit_checker_snapshot::ExitCheckerSnapshot> {
  using T = zu225_vavivavu::runtime::exit_checker_snapshot::ExitCheckerSnapshot;
  static constexpr std::string_view name = "ExitCheckerSnapshot";
  static constexpr auto fields = json::fields(
      json::optional("stop_price", &T::stop_price),
      json::optional("last_1m_time_i", &T::last_1m_time_i),
      json::required("stop_reason", &T::stop_reason), json::required("mfe", &T::mfe),
      json::required("mae", &T::mae), json::required("trailing_active", &T::trailing_active),
      json::required("trailing_pending", &T::trailing_pending));
};

namespace zu225_vavivavu::platform::json {

// Compiled once, in the library that owns the records (json::Compiled).
extern template struct Compiled<runtime::exit_checker_snapshot::ExitCheckerSnapshot>;

}  // namespace zu225_vavivavu::platform::json
