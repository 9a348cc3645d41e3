// The events of a replay, of every kind, as the answer's JSON values and as
// the JSON-lines file, kept as golden texts: a change of how events become
// values or lines must not change a single byte of either.
//
// KOVALIN_WRITE_GOLDEN=1 in the environment writes the files from the
// results at hand instead of comparing them (and the test then fails, so
// that a rewrite is never mistaken for a pass). Run from `engine/`, as ctest
// does.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <utility>

#include "zu225_vavivavu/platform/json.hpp"
#include "zu225_vavivavu/r2/event_sink.hpp"
#include "zu225_vavivavu/testing/temp_dir.hpp"

namespace {

namespace json = zu225_vavivavu::platform::json;
using namespace zu225_vavivavu::r2::event_sink;
using zu225_vavivavu::r2::event_stream::EventEnvelopeMeta;
namespace types = zu225_vavivavu::r2::types;
using zu225_vavivavu::r2::types::EntryDropReason;
using zu225_vavivavu::r2::types::SignalSource;
using zu225_vavivavu::testing::TempDir;

constexpr const char* kValues = "tests/r2/golden/events.values.txt";
constexpr const char* kLines = "tests/r2/golden/events.jsonl";

// Only the exact text 1 switches writing on. getenv gives null for an unset variable, and a string
// must not be built from null, so that test comes first.
bool writing() {
  const char* v = std::getenv("KOVALIN_WRITE_GOLDEN");
  return v != nullptr && std::string{v} == "1";
}

// Binary mode keeps line ends as they are on disk, which a byte comparison needs. A file that
// cannot be opened gives an empty string, and check relies on that to spot a missing golden file.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Builds the members it sets from i and full, with nothing taken from a clock or a random source,
// so repeated runs yield the same bytes. With full unset, the optional members keep their
// defaults, and the golden texts record how those are written.
EventEnvelopeMeta meta(int i, bool full) {
  EventEnvelopeMeta m;
  m.event_id = "00000000" + std::to_string(10 + i);
  m.run_id = i % 3 == 0 ? "0123456789abcdef4123456789abcdef" : "run";
  m.event_time_i14 = 20260901090000 + i * 100;
  // Odd rounds carry non-ASCII text, a newline, a control byte, a quote and a backslash, so that
  // string escaping is part of the golden bytes.
  m.strategy_id = i % 2 == 0 ? "bench-strategy" : "戦略\n\x01\"\\";
  m.strategy_revision = static_cast<uint32_t>(i);
  if (full) {
    m.correlation_id = m.run_id + "-sig-" + std::to_string(i);
    m.market_time_i14 = 20260901085900 + i * 100;
    m.replay_source = "bars_1s";
    m.mode = "paper";
    // Too large for 32 bits in every full round: the first of them has i = 9 and gives 9000000063.
    m.source_signal_index = static_cast<uint64_t>(i) * 1'000'000'007ULL;
    m.unit_index = static_cast<uint64_t>(i % 4);
    m.trade_id = "r2-trade-" + std::to_string(i);
  }
  return m;
}

// Every kind of event, each with its optional members absent and present and
// prices that are whole, fractional, negative, huge and not finite.
VecEventSink fixture() {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Minus zero, 1e21 and -1e-7 are where number formatting tends to vary, and JSON has no number
  // for nan or inf. Adding or removing a price shifts i, and with it the ids, kinds and strings of
  // the rounds that follow.
  const double prices[] = {38000.0, 30012.5, -0.0, 1e21, 0.1, nan, inf, -1e-7};
  VecEventSink s;
  int i = 0;
  // The eight prices run twice, so i goes from 1 to 8 without the optional members and from 9 to
  // 16 with them. A round emits one event of each of seven kinds, which makes 112.
  for (const bool full : {false, true}) {
    for (const double p : prices) {
      ++i;
      const auto source = static_cast<SignalSource>(i % 7);
      s.emit_signal_observed(SignalObservedEvent::build(
          meta(i, full), types::ObservedSignal{.signal = {.break_price = p,
                                                          .bar_high = p + 10,
                                                          .bar_low = p - 20,
                                                          .direction = types::R2Direction::Long,
                                                          .has_simultaneous_break = full},
                                               .signal_parent_index = static_cast<uint64_t>(i),
                                               .signal_kind = source}));
      s.emit_entry_candidate(EntryCandidateEvent::build(
          meta(i, full),
          {.signal_kind = source,
           .direction = "short",
           .target_unit_index = 2,
           .creates_new_position = !full,
           .intent_entry_price = p,
           .intent_entry_datetime_i14 = 20260901093100,
           .intent_entry_datetime_i14_1s =
               full ? std::optional<int64_t>(20260901093117) : std::nullopt,
           .signal_parent_index = 9,
           .entry_on_open = full,
           .entry_fill_kind = full ? std::optional<std::string>("intrabar_break") : std::nullopt,
           .entry_execution_method = "intrabar"}));
      // i % 4 cycles through drop reasons 0 to 3, so each comes twice with the optional text and
      // twice without it.
      s.emit_entry_rejected(EntryRejectedEvent::build(
          meta(i, full), source, "long", 7, static_cast<EntryDropReason>(i % 4),
          full ? std::optional<std::string>("rsi 70 超") : std::nullopt));
      s.emit_exit_decision(ExitDecisionEvent::build(
          meta(i, full),
          types::R2ExitEvent{
              .exit_reason = "target",
              .exit_fill_kind = full ? std::optional<std::string>("bar_level_exit") : std::nullopt,
              .unit_index = 1,
              .intent_exit_price = p,
              .intent_exit_datetime_i14 = 20260901100500,
              .exit_on_open = full,
              .from_1s = full,
              .target_reached = full ? std::optional<bool>(i % 2 == 0) : std::nullopt},
          full ? "r2-trade-1" : "", full ? "long" : "", "parent", "regular"));
      // The tab in the trade id must be escaped. 18446744073709551615 is the largest 64-bit
      // unsigned value, which a detour through double would round, and -p turns the minus zero of
      // mfe into a plain zero for mae.
      s.emit_position_state_change(PositionStateChangeEvent::build(
          meta(i, full),
          {.trade_id = "t\tx",
           .transition = full ? "opened" : "closed",
           .direction = "short",
           .num_units_before = 0,
           .num_units_after = full ? uint64_t{3} : uint64_t{0},
           .active_unit_indices_after = full ? std::vector<uint64_t>{0, 1, 18446744073709551615ULL}
                                             : std::vector<uint64_t>{},
           .mfe = p,
           .mae = -p,
           .aggregated_unrealized_pnl = full ? std::optional<double>(p * 2) : std::nullopt}));
      s.emit_unit_state_change(UnitStateChangeEvent::build(
          meta(i, full),
          {.unit_index = 3,
           .trade_id = "t",
           .transition = "exited",
           .unit_status_before = "open",
           .unit_status_after = "closed",
           .pending_session_exit_after =
               full ? std::optional<std::pair<bool, int64_t>>({i % 2 == 0, 20260901151500})
                    : std::nullopt,
           .skipped_session_exit_i_after = full ? std::optional<int64_t>(-5) : std::nullopt}));
      s.emit_session_event(SessionEvent::build(
          meta(i, full), "night_end", 20260902060000,
          full ? std::optional<bool>(true) : std::nullopt,
          full ? std::optional<double>(p) : std::nullopt));
    }
  }
  // These three kinds are filled member by member and come twice each, sparse and then full, so
  // the sink ends with 118 events.
  for (const bool full : {false, true}) {
    WarningEvent w;
    w.event_type = "warning";
    w.event_id = full ? "0000000099" : "";
    w.run_id = "run";
    w.category = "data";
    w.severity = "高";
    w.message = "欠損\r\n";
    if (full) {
      w.details = json::Value(json::Object{
          {"minutes", json::Value(3)},
          {"from", json::Value(json::Array{json::Value(-4), json::Value(2.5), json::Value()})}});
      w.correlation_id = "c";
    }
    w.recoverable = full;
    s.emit_warning(w);

    EntryFilledEvent in;
    in.event_type = "entry_filled";
    in.trade_id = "a\nb";
    in.datetime_i = 20260901093100;
    in.strategy_id = "s";
    in.direction = "long";
    // In the sparse event the price is not a number, so this kind too has to cope with a value
    // that JSON cannot express.
    in.entry_price = full ? 38000.0 : nan;
    in.entry_signal_type = "hl_band_breakout";
    in.entry_execution_method = "next_open";
    in.entry_fill_kind = "open";
    in.num_units = 2;
    if (full) {
      in.source_signal_index = 4;
      in.entry_datetime_i14_1s = 20260901093117;
      in.entry_fill_parent_index = 12;
      in.event_id = "0000000100";
      in.run_id = "run";
      in.correlation_id = "run-sig-4";
      in.schema_version = 1;
      in.mode = "replay";
      in.market_time_i14 = 20260901093000;
    }
    s.emit_entry_filled(in);

    ExitFilledEvent out;
    out.event_type = "exit_filled";
    // The literal is split because a hex escape takes every hex digit after it: unsplit, \x01b
    // would be the single byte 0x1b, not the byte 1 and a b.
    out.trade_id = "a\x01" "b";
    out.datetime_i = 20260901100500;
    out.strategy_id = "s";
    out.unit_index = 1;
    out.direction = "short";
    out.exit_price = 38010.0;
    out.exit_reason = "stop";
    out.profit = full ? -12.5 : nan;
    out.mfe = 3;
    out.mae = -inf;
    out.bars_held = -1;
    out.entry_datetime_i = 20260901093100;
    out.entry_price = 38000;
    out.range = 0.25;
    out.target_reached = full;
    out.exit_bar_index = 77;
    if (full) {
      out.exit_on_open = false;
      out.exit_fill_kind = "bar_level_exit";
      out.event_id = "0000000101";
      out.run_id = "run";
      out.schema_version = 2;
      out.mode = "replay";
      out.market_time_i14 = 20260901100400;
    }
    s.emit_exit_filled(out);
  }
  return s;
}

// One line per event: its generic value as compact text, kinds in the
// sink's order.
std::string values_text(const VecEventSink& s) {
  std::string out;
  // Generic because the lists hold different event types. Events come out grouped by kind, not in
  // the order fixture emitted them, and the order of the calls below is part of the golden bytes.
  const auto add = [&out](const auto& list) {
    for (const auto& e : list) {
      out += json::to_text(json::to_value(e));
      out += '\n';
    }
  };
  add(s.signal_observed);
  add(s.entry_candidate);
  add(s.entry_rejected);
  add(s.exit_decision);
  add(s.position_state_change);
  add(s.unit_state_change);
  add(s.session_event);
  add(s.warning);
  add(s.entry_filled);
  add(s.exit_filled);
  return out;
}

// The JSON-lines file of the same events, emitted kind after kind in turn.
std::string lines_text(const VecEventSink& s, const std::string& path) {
  {
    // The block ends the sink's life before the file is read, so that nothing can still sit in its
    // buffer.
    auto sink = JsonlEventSink::create(path);
    EXPECT_TRUE(sink) << sink.error();
    // An ASSERT macro cannot be used in a function that returns a string, so the failure is noted
    // above and this return keeps the lines below from dereferencing a sink that was not created.
    if (!sink) return {};
    for (const auto& e : s.signal_observed) sink->emit_signal_observed(e);
    for (const auto& e : s.entry_candidate) sink->emit_entry_candidate(e);
    for (const auto& e : s.entry_rejected) sink->emit_entry_rejected(e);
    for (const auto& e : s.exit_decision) sink->emit_exit_decision(e);
    for (const auto& e : s.position_state_change) sink->emit_position_state_change(e);
    for (const auto& e : s.unit_state_change) sink->emit_unit_state_change(e);
    for (const auto& e : s.session_event) sink->emit_session_event(e);
    for (const auto& e : s.warning) sink->emit_warning(e);
    for (const auto& e : s.entry_filled) sink->emit_entry_filled(e);
    for (const auto& e : s.exit_filled) sink->emit_exit_filled(e);
    EXPECT_TRUE(sink->flush_events().has_value());
  }
  return read_file(path);
}

// Void, as FAIL and ASSERT_FALSE need. They return from this function alone, so a test calls it
// last.
void check(const char* file, const std::string& got) {
  if (writing()) {
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // FAIL leaves.
    std::ofstream(file, std::ios::binary) << got;
    FAIL() << "wrote " << file;
  }
  const std::string want = read_file(file);
  ASSERT_FALSE(want.empty()) << "missing golden file " << file;
  // Compared as a bool, so that a mismatch names the file and does not print both texts in full.
  EXPECT_TRUE(got == want) << file << " differs";
}

TEST(EventSinkGolden, ValuesOfEveryKindStayByteIdentical) {
  check(kValues, values_text(fixture()));
}

TEST(EventSinkGolden, JsonLinesOfEveryKindStayByteIdentical) {
  // Lives until the test ends, so the directory outlasts the writing and reading back inside
  // lines_text.
  TempDir dir;
  check(kLines, lines_text(fixture(), (dir.path() / "events.jsonl").string()));
}

}  // namespace
