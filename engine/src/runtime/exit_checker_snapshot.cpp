#include "zu225_vavivavu/runtime/exit_checker_snapshot.hpp"

namespace zu225_vavivavu::runtime::exit_checker_snapshot {

ExitCheckerSnapshot ExitCheckerSnapshot::fresh() {
  return ExitCheckerSnapshot{};
}

}  // namespace zu225_vavivavu::runtime::exit_checker_snapshot
