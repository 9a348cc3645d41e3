#pragma once
// The lines a one-shot replay's answer carries about how close it comes to
// the live program: what warm-up and session data it had, and which of the
// strategy's settings the engine does not follow.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zu225_vavivavu/models/strategy_json.hpp"

namespace zu225_vavivavu::r2::replay_caveats {

/// Two or three lines: the warm-up line, the session-rows line when none
/// were given, and the closing line.
std::vector<std::string> build_caveats(bool warmup_given, bool session_rows_given,
                                       bool exact_warmup);

/// The two replay engines of the replay run.
enum class ReplayEngine : uint8_t { R2, R4 };

/// The settings of `spec` that `engine` replays as if they were not set,
/// each as the document names it, in document order: `split` with more
/// than one unit (both engines hold one position and exit it whole), an
/// `entry.execution` other than "intrabar" (both fill where the trigger is
/// reached), `entry.expiry_bars` other than 1 (r2 lets a candidate wait one
/// parent), `filters.candle_filters` and `filters.groups` (the entry gate
/// judges indicator conditions only).
std::vector<std::string> unfollowed_settings(const models::strategy_json::StrategySpec& spec,
                                             ReplayEngine engine);

/// One line naming unfollowed_settings(), none when the engine follows
/// every setting it reads.
std::optional<std::string> unfollowed_settings_caveat(
    const models::strategy_json::StrategySpec& spec, ReplayEngine engine);

}  // namespace zu225_vavivavu::r2::replay_caveats
