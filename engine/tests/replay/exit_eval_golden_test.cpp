// The session exits of the earlier replay over every combination of their
// settings, as texts kept in a golden file: a change of how the unit's
// session-exit texts are read is proven not to change a single exit.
//
// KOVALIN_WRITE_GOLDEN=1 in the environment writes the file instead of
// comparing (and fails, so a rewrite is never taken for a pass). Run from
// `engine/`, as ctest does.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "zu225_vavivavu/replay/exit_eval.hpp"
#include "zu225_vavivavu/replay/snapshot_bridge.hpp"
#include "zu225_vavivavu/testing/synthetic_bars.hpp"

namespace {

namespace ct = zu225_vavivavu::platform::civil_time;
namespace synthetic = zu225_vavivavu::testing::synthetic_bars;
namespace rt = zu225_vavivavu::runtime;
using namespace zu225_vavivavu::replay::exit_eval;
using zu225_vavivavu::engine::intrabar::SessionBoundaries;
using zu225_vavivavu::engine::intrabar::SessionEnd;
using zu225_vavivavu::r2::types::R2Direction;
using zu225_vavivavu::replay::prebuilt::V2PrebuiltData;
using zu225_vavivavu::replay::snapshot_bridge::trade_exit_params_snapshot_for_unit;

// The path is relative, so it resolves only when the working directory is the one named above.
constexpr const char* kGolden = "tests/replay/golden/session_exits.txt";

// Only the exact value 1 switches to writing; an unset variable or any other text compares. The
// null check comes first because a string must not be built from a null pointer.
bool writing() {
  const char* v = std::getenv("KOVALIN_WRITE_GOLDEN");
  return v != nullptr && std::string{v} == "1";
}

// Binary mode keeps line ends as they are on every platform, which a byte comparison needs. A file
// that cannot be opened gives an empty text, and the test turns that into its own message.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Session points are keyed by a twelve-digit minute, the same form as the parent times, so the two
// can be compared as numbers.
SessionEnd point(int64_t i12, double price, bool is_day) {
  SessionEnd e;
  e.datetime_i = i12;
  e.price = price;
  e.is_day = is_day;
  return e;
}

// The day session of 2024-11-06 ends 15:15 at 38030; the night session
// opens 17:00 at 38100 and ends 06:00 at 38120; the next day opens 08:45 at
// 38150. Five parents from the entry's (14:50) to the next morning's.
struct Market {
  // The index in this list is the parent number: the position is opened at parent 0 and the
  // replay's steps run from 0 to 4. The closes below must keep the same length and order.
  std::vector<int64_t> parent_i12{202411061450, 202411061510, 202411061700, 202411070555,
                                  202411070845};
  std::vector<double> parent_closes{38010, 38040, 38090, 38140, 38150};
  std::shared_ptr<const V2PrebuiltData> prebuilt;

  Market() {
    V2PrebuiltData d;
    SessionBoundaries s;
    // Ends and starts are each in rising time order, and entry i of one list pairs with entry i of
    // the other: after the 15:15 end comes the 17:00 start.
    s.ends = {point(202411061515, 38030, true), point(202411070600, 38120, false)};
    s.starts = {point(202411061700, 38100, false), point(202411070845, 38150, true)};
    d.session_boundaries_helper = s;
    d.parent_datetimes_i = parent_i12;
    d.parent_closes = parent_closes;
    // The data is finished before it is shared as const, so the states built from one market can
    // point to it without copying or changing it.
    prebuilt = std::make_shared<const V2PrebuiltData>(std::move(d));
  }
};

// Unpacks the day, hour and minute from the number: 202411061450 gives day 6, hour 14, minute 50.
// Year and month are fixed, so it fits only times in November 2024. The four prices are equal,
// which leaves no range inside the bar to trigger an exit.
OhlcBar flat_bar(int64_t i12, int64_t price) {
  const auto day = static_cast<uint32_t>(i12 / 10000 % 100);
  const auto hour = static_cast<uint32_t>(i12 / 100 % 100);
  const auto minute = static_cast<uint32_t>(i12 % 100);
  return synthetic::make_bar(ct::DateTime{{2024, 11, day}, hour, minute, 0}, price, price, price,
                             price);
}

struct Settings {
  bool intrabar = true;
  bool day = false;
  bool night = false;
  bool conditional = false;
  std::string timing;
  std::string condition;
  std::string execution;
  R2Direction direction = R2Direction::Long;

  // The name starts each golden line, so changing a word here changes the whole file. It also
  // tells which setting a reported difference belongs to.
  std::string name() const {
    return std::string(intrabar ? "minute" : "parent") + (day ? " day" : "") +
           (night ? " night" : "") + (conditional ? " conditional" : " always") + " timing=" +
           timing + " condition=" + condition + " execution=" + execution +
           (direction == R2Direction::Long ? " long" : " short");
  }
};

// Opens a one-unit position at 38000 directly in the state, without the entry code, so the result
// depends on the exit code and the settings alone.
RuntimeState opened(const Settings& s, const Market& m) {
  RuntimeState state = RuntimeState::make({}, 20);
  state.strategy.strategy_id = "s1";
  state.strategy.intrabar_precision = s.intrabar;
  state.strategy.instrument.tick_size = 5;
  state.prebuilt = m.prebuilt;
  rt::position::ActivePosition pos;
  pos.trade_id = "t1";
  pos.strategy_id = "s1";
  pos.direction = s.direction;
  pos.entry_price = 38000;
  pos.entry_datetime_i14 = 20241106145000;
  pos.entry_bar_index = 0;
  pos.params = trade_exit_params_snapshot_for_unit(state.strategy, 0);
  rt::position::UnitState unit;
  // The unit gets its own copy, and the settings below go into that copy. The position's
  // parameters keep what the strategy gave.
  unit.params = pos.params;
  // The texts as a unit may carry them, odd ones included.
  unit.params.session_exit_day = s.day;
  unit.params.session_exit_night = s.night;
  unit.params.session_exit_conditional = s.conditional;
  unit.params.session_exit_judge_timing = s.timing;
  unit.params.session_exit_condition_type = s.condition;
  // The two condition values stay at 20 and 60 in every combination; what varies is the condition
  // text that says how they are used.
  unit.params.session_exit_condition_value1 = 20;
  unit.params.session_exit_condition_value2 = 60;
  unit.params.session_exit_execution = s.execution;
  // The checker is built from the unit's parameters and so must come after they are set.
  unit.checker = rt::position::init_checker_snapshot_for_entry(
      s.direction == R2Direction::Long, pos.entry_price, unit.params, std::nullopt,
      pos.entry_datetime_i14);
  pos.units.push_back(unit);
  state.active_position = pos;
  return state;
}

// Flat text makes any changed field visible in the comparison. The on-open mark and the fill kind
// appear only when present, so their absence is recorded too.
std::string text_of(const ExitEvent& e) {
  std::ostringstream out;
  out << e.exit_reason << " " << e.exit_price << " " << e.exit_datetime << " bar "
      << e.exit_bar_index << " profit " << e.profit << (e.exit_on_open ? " on-open" : "")
      << (e.exit_fill_kind ? " " + *e.exit_fill_kind : std::string());
  return out.str();
}

// Each step: the minute (or the confirmed parent) and what the unit holds
// after it, until the position is closed.
std::string replay(const Settings& s, const Market& m) {
  RuntimeState state = opened(s, m);
  // Minutes at the parents' starts and at the session points between them.
  const std::vector<std::pair<int64_t, int64_t>> minutes = {
      {202411061500, 38020}, {202411061515, 38030}, {202411061700, 38100},
      {202411070600, 38120}, {202411070845, 38150}};
  std::ostringstream out;
  // The loop also ends once the position is gone, so an early exit makes a shorter line.
  for (uint64_t step = 0; step < minutes.size() && state.active_position; ++step) {
    const auto [i12, price] = minutes[step];
    std::optional<OhlcBar> parent;
    // In parent mode the state must say how many parents have closed before the call, and the
    // confirmed parent is passed along. In minute mode the parent stays empty.
    if (!s.intrabar) {
      state.hl_band_state.parents_closed = step;
      parent = flat_bar(m.parent_i12[step], static_cast<int64_t>(m.parent_closes[step]));
    }
    // The bar index differs by mode: the step itself for minutes, and one more in parent mode,
    // where the parent of this step is already confirmed.
    auto events = evaluate_exit_for_minute(state, flat_bar(i12, price),
                                           s.intrabar ? step : step + 1, {}, parent);
    // An error becomes part of the line and ends the replay, so a failing combination is pinned by
    // its error text like any other.
    if (!events) {
      out << " | " << i12 << " error " << rt::error::display_text(events.error());
      break;
    }
    out << " | " << i12;
    for (const ExitEvent& e : *events) out << " exit " << text_of(e);
    // An exit may have removed the position during the call, so it is checked again before the
    // unit is read.
    if (state.active_position) {
      const rt::position::UnitState& u = state.active_position->units.front();
      if (u.pending_session_exit) {
        out << " pending " << u.pending_session_exit->first << "@"
            << u.pending_session_exit->second;
      }
      // Zero stands for nothing skipped and is left out of the text.
      if (u.skipped_session_exit_i != 0) out << " skipped " << u.skipped_session_exit_i;
    }
  }
  return out.str();
}

// Builds 2 * 3 * 2 * 3 * 4 * 3 * 2 = 864 combinations. The nesting fixes the order of the golden
// lines, so moving a loop or a value rewrites the file. The empty texts and "bogus" are there to
// pin what happens with values that are not known settings.
std::vector<Settings> every_setting() {
  std::vector<Settings> out;
  for (const bool intrabar : {true, false}) {
    // Day and night both off is left out, so each combination has at least one session exit
    // switched on.
    for (const auto& [day, night] : {std::pair{true, false}, {false, true}, {true, true}}) {
      for (const bool conditional : {false, true}) {
        for (const char* timing : {"session_end", "1bar_before", ""}) {
          for (const char* condition : {"above", "below", "range", "bogus"}) {
            for (const char* execution : {"session_end", "next_session_open", ""}) {
              for (const R2Direction dir : {R2Direction::Long, R2Direction::Short}) {
                out.push_back(
                    Settings{intrabar, day, night, conditional, timing, condition, execution, dir});
              }
            }
          }
        }
      }
    }
  }
  return out;
}

TEST(ExitEvalGolden, SessionExitsOfEverySettingStayByteIdentical) {
  const Market market;
  std::string got;
  for (const Settings& s : every_setting()) got += s.name() + replay(s, market) + "\n";
  if (writing()) {
    std::ofstream(kGolden, std::ios::binary) << got;
    FAIL() << "wrote " << kGolden;
  }
  const std::string want = read_file(kGolden);
  // This must stand before the comparison: an unreadable file would otherwise be reported as a
  // mere difference in length.
  ASSERT_FALSE(want.empty()) << "missing golden file " << kGolden;
  if (got == want) return;
  std::istringstream a(want), b(got);
  std::string wl, gl;
  // Walks both texts line by line and reports the first pair that differs, since printing hundreds
  // of lines would hide it.
  while (std::getline(a, wl) && std::getline(b, gl)) {
    if (wl != gl) {
      ADD_FAILURE() << "first difference\n  want " << wl << "\n  got  " << gl;
      return;
    }
  }
  // Reached when the lines present in both agree, which means one text goes on after the other has
  // ended.
  ADD_FAILURE() << kGolden << ": lengths differ";
}

}  // namespace
