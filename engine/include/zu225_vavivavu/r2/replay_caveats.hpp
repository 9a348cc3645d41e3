#pragma once
// The lines a one-shot replay's answer carries about how close it comes to
// the live program: what warm-up and session data it had.

#include <string>
#include <vector>

namespace zu225_vavivavu::r2::replay_caveats {

/// Two or three lines: the warm-up line, the session-rows line when none
/// were given, and the closing line.
std::vector<std::string> build_caveats(bool warmup_given, bool session_rows_given,
                                       bool exact_warmup);

}  // namespace zu225_vavivavu::r2::replay_caveats
