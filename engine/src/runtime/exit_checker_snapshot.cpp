#include "zu225_vavivavu/runtime/exit_checker_snapshot.hpp"

#include "zu225_vavivavu/platform/json.hpp"

namespace zu225_vavivavu::runtime::exit_checker_snapshot {

ExitCheckerSnapshot ExitCheckerSnapshot::fresh() {
  return ExitCheckerSnapshot{};
}

}  // namespace zu225_vavivavu::runtime::exit_checker_snapshot

namespace zu225_vavivavu::platform::json {

// The codecs of the records the header declares (json::Compiled).
template struct Compiled<runtime::exit_checker_snapshot::ExitCheckerSnapshot>;

}  // namespace zu225_vavivavu::platform::json
