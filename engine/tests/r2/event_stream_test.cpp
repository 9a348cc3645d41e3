/*
 * Exercises run-id generation and the event records: how they are built from an envelope, written
 * as JSON and read back. meta() gives a replay envelope that the tests adjust and pass to a
 * record's build; the result then goes through to_text or to_value and is compared with expected
 * text or members, or with the record itself after a round trip. Envelope ids are random, so a
 * test that compares a whole text must overwrite event_id and run_id first. The text form keeps
 * the record's own member order, while the value form comes out in key order.
 */
#include "zu225_vavivavu/r2/event_stream.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <set>

#include "zu225_vavivavu/platform/json.hpp"

namespace {

namespace json = zu225_vavivavu::platform::json;
using namespace zu225_vavivavu::r2::event_stream;
namespace types = zu225_vavivavu::r2::types;
using zu225_vavivavu::r2::types::EntryDropReason;
using zu225_vavivavu::r2::types::SignalSource;

// The envelope's time holds its digits as year, month, day, hour, minute, second, here 2026-09-01
// 09:05:00. The ids are generated inside, so an envelope that two records must share has to be
// kept in a variable rather than built twice.
EventEnvelopeMeta meta() { return EventEnvelopeMeta::replay_basic(20260901090500, "s", 3); }

// Gives the value tree's own text, so the tests can look at its member order. The writer appends
// into out, which therefore has to be declared before it and outlive it.
std::string value_text(const json::Value& v) {
  std::string out;
  json::Writer w(out);
  w.value(v);
  return out;
}

// Accepts 32 lowercase hex digits without hyphens; uppercase digits are refused. The length is
// tested first, so the read of index 12, the version digit of a UUID, stays in range. The variant
// digit at index 16 is left to the caller.
bool is_uuid_hex(const std::string& s) {
  if (s.size() != 32 || s[12] != '4') return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Checks the shape of each id and then that no two of the 200 are equal: the set drops duplicates,
// so a single repeat would bring its size down to 199.
TEST(EventStream, RunIdsAreRandomVersion4) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string id = generate_run_id();
    EXPECT_TRUE(is_uuid_hex(id)) << id;
    // The variant bits: 8, 9, a or b.
    EXPECT_NE(std::string("89ab").find(id[16]), std::string::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

// Ids are cut from a buffer of random bytes, which gives two ways to repeat: a refill that hands
// out old bytes, and a fork, which copies the unused bytes into the child. The first loop covers
// refills, the pipe covers the fork.
TEST(EventStream, RunIdsAreUniqueOverManyAndAfterAFork) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) seen.insert(generate_run_id());
  EXPECT_EQ(seen.size(), 1000u) << "ids repeat across refills of the random buffer";

  (void)generate_run_id();  // the parent holds unused random bytes now
  // The pipe must exist before the fork so that both processes inherit its ends; the child's id
  // travels back through it.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  // The child makes no gtest assertions, since a failure recorded in its copy of the process would
  // not reach the parent. It reports by exit status instead, and leaves with _exit so that
  // inherited stdio buffers and exit handlers do not run a second time.
  if (child == 0) {
    const std::string id = generate_run_id();
    // An id is 32 bytes, far below the size up to which POSIX keeps pipe writes whole, so one
    // write delivers it in full or fails.
    const bool ok = write(fds[1], id.data(), id.size()) == static_cast<ssize_t>(id.size());
    _exit(ok ? 0 : 1);
  }
  // The parent has to drop its own write end before reading. If it kept it, a child that died
  // without writing would leave the read below waiting forever instead of seeing end of file.
  close(fds[1]);
  // Taken after the fork on purpose: this is the parent's next id, the very one a child would
  // repeat if it went on using the copied bytes.
  const std::string mine = generate_run_id();
  // Sized in advance because read fills the string in place. After a short read the remaining NUL
  // characters make is_uuid_hex fail, so a partial id cannot pass.
  std::string theirs(32, '\0');
  EXPECT_EQ(read(fds[0], theirs.data(), theirs.size()), 32);
  close(fds[0]);
  int status = 0;
  // Waiting for this child collects its exit status and leaves no zombie behind for the tests that
  // follow.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(is_uuid_hex(theirs)) << theirs;
  EXPECT_NE(mine, theirs) << "a child must not repeat its parent's next id";
}

// Fixes what replay_basic fills in and what it leaves unset. Unset optional members are still
// present in the value form, with null as their value.
TEST(EventStream, ReplayBasicEnvelope) {
  const EventEnvelopeMeta m = meta();
  EXPECT_TRUE(is_uuid_hex(m.event_id));
  EXPECT_TRUE(is_uuid_hex(m.run_id));
  EXPECT_NE(m.event_id, m.run_id);
  // The boundary time 15:15:00 differs from the envelope's 09:05:00, so a builder that put it into
  // event_time_i14 would be caught below.
  const SessionEvent e = SessionEvent::build(m, "day_end", 20260901151500, std::nullopt, std::nullopt);
  const json::Value v = json::to_value(e);
  // find returns a pointer, so reaching is_null at all already relies on the member being there. A
  // member the record does not have gives nullptr instead, as the test for rejected entries
  // checks.
  EXPECT_TRUE(v.find("correlation_id")->is_null());
  EXPECT_TRUE(v.find("market_time_i14")->is_null());
  EXPECT_TRUE(v.find("replay_source")->is_null());
  EXPECT_EQ(*v.find("schema_version"), json::Value(1));
  EXPECT_EQ(*v.find("mode"), json::Value("replay"));
  // Fourteen digits do not fit in 32 bits, so the expected number is spelled as int64_t before it
  // is wrapped.
  EXPECT_EQ(*v.find("event_time_i14"), json::Value(int64_t{20260901090500}));
  EXPECT_EQ(*v.find("strategy_id"), json::Value("s"));
  EXPECT_EQ(*v.find("strategy_revision"), json::Value(3));
  EXPECT_EQ(*v.find("event_id"), json::Value(m.event_id));
}

// Pins the complete text of one record, so a renamed, reordered or dropped member shows up here at
// once.
TEST(EventStream, SessionEventInBothForms) {
  EventEnvelopeMeta m = meta();
  // Fixed ids replace the random ones; otherwise the exact comparison could not hold.
  m.event_id = "e";
  m.run_id = "r";
  const SessionEvent e = SessionEvent::build(m, "data_end", 20260901151500, std::nullopt, std::nullopt);
  EXPECT_EQ(json::to_text(e),
            "{\"event_type\":\"session_event\",\"event_id\":\"e\",\"run_id\":\"r\","
            "\"correlation_id\":null,\"schema_version\":1,\"event_time_i14\":20260901090500,"
            "\"market_time_i14\":null,\"strategy_id\":\"s\",\"strategy_revision\":3,"
            "\"mode\":\"replay\",\"replay_source\":null,\"session_kind\":\"data_end\","
            "\"session_boundary_i14\":20260901151500,\"judge_result\":null,\"judge_value\":null}");
  // The same record as a value tree starts with correlation_id and ends with strategy_revision,
  // whereas its text starts with event_type. Code that compares the two forms must not compare
  // them as strings.
  const std::string v = value_text(json::to_value(e));
  EXPECT_TRUE(v.starts_with("{\"correlation_id\":null,")) << v;
  EXPECT_TRUE(v.ends_with("\"strategy_revision\":3}")) << v;
}

// Readers can count on a fixed set of members per record: a missing or unwritable value becomes
// null, an empty list becomes [], and zeros and empty strings are written as they are.
TEST(EventStream, MembersAreWrittenWhatEverTheirValue) {
  EventEnvelopeMeta m = meta();
  m.source_signal_index = 4;
  // break_price is NaN, which JSON cannot express. The text must show null for it while the finite
  // neighbours keep their numbers.
  const SignalObservedEvent sig = SignalObservedEvent::build(
      m, types::ObservedSignal{.signal = {.break_price = NAN,
                                          .bar_high = 30010,
                                          .bar_low = 29990,
                                          .direction = types::R2Direction::Long,
                                          .has_simultaneous_break = false},
                               .signal_parent_index = 9,
                               .signal_kind = SignalSource::CandleBreak});
  const std::string text = json::to_text(sig);
  // The index set on the envelope comes out directly before signal_kind, and the kind is written
  // by its enumerator's name, not as a number.
  EXPECT_NE(text.find("\"source_signal_index\":4,\"signal_kind\":\"CandleBreak\""),
            std::string::npos)
      << text;
  // A whole double keeps a decimal part in the text, so 30010 appears as 30010.0.
  EXPECT_NE(text.find("\"break_price\":null,\"bar_high\":30010.0"), std::string::npos) << text;

  // A pair is written as an array of two, here [true,20260901150000], and the unset optional next
  // to it as null.
  const UnitStateChangeEvent unit = UnitStateChangeEvent::build(
      meta(), {.unit_index = 1,
               .trade_id = "t",
               .transition = "exited",
               .unit_status_before = "open",
               .unit_status_after = "exited",
               .pending_session_exit_after = std::pair{true, int64_t{20260901150000}},
               .skipped_session_exit_i_after = std::nullopt});
  EXPECT_TRUE(json::to_text(unit).ends_with(
      "\"pending_session_exit_after\":[true,20260901150000],\"skipped_session_exit_i_after\":null}"));
  // Without a pair the member is a plain null, not an array holding nulls, so a reader can tell
  // "no pending exit" from a pair whose flag is false.
  const UnitStateChangeEvent none =
      UnitStateChangeEvent::build(meta(), {.unit_index = 1,
                                           .trade_id = "t",
                                           .transition = "entered",
                                           .unit_status_before = "open",
                                           .unit_status_after = "open",
                                           .pending_session_exit_after = std::nullopt,
                                           .skipped_session_exit_i_after = std::nullopt});
  EXPECT_NE(json::to_text(none).find("\"pending_session_exit_after\":null"), std::string::npos);

  // Closing takes the unit count from 2 to 0. Both the empty index list and the zero figures have
  // to be written out, and the latter appear as 0.0 because they are floating point.
  const PositionStateChangeEvent closed =
      PositionStateChangeEvent::build(meta(), {.trade_id = "t",
                                               .transition = "closed",
                                               .direction = "short",
                                               .num_units_before = 2,
                                               .num_units_after = 0,
                                               .active_unit_indices_after = {},
                                               .mfe = 0,
                                               .mae = 0,
                                               .aggregated_unrealized_pnl = std::nullopt});
  EXPECT_TRUE(json::to_text(closed).ends_with(
      "\"num_units_before\":2,\"num_units_after\":0,\"active_unit_indices_after\":[],"
      "\"mfe\":0.0,\"mae\":0.0,\"aggregated_unrealized_pnl\":null}"));

  // Unit 0 with an empty trade id and an empty direction: none of these may be taken for "not set"
  // and left out.
  const ExitDecisionEvent flat =
      ExitDecisionEvent::build(meta(),
                               types::R2ExitEvent{.exit_reason = "data_end",
                                                  .exit_fill_kind = std::nullopt,
                                                  .unit_index = 0,
                                                  .intent_exit_price = 30125,
                                                  .intent_exit_datetime_i14 = 20260901151500,
                                                  .exit_on_open = false,
                                                  .from_1s = false,
                                                  .target_reached = std::nullopt},
                               "", "", "minute", "regular");
  EXPECT_NE(json::to_text(flat).find("\"unit_index\":0,\"trade_id\":\"\",\"direction\":\"\","),
            std::string::npos);
  EXPECT_NE(json::to_text(flat).find("\"exit_fill_kind\":null,\"target_reached\":null"),
            std::string::npos);
}

// One envelope carries all the optional members, yet each record takes over only those it
// declares. A candidate keeps the unit, trade, correlation and source values, while a rejection
// has no unit member at all.
TEST(EventStream, BuildersCarryOnlyTheirEnvelopeMembers) {
  EventEnvelopeMeta m = meta();
  m.source_signal_index = 2;
  m.unit_index = 1;
  m.trade_id = "r2-trade-1-0";
  m.correlation_id = "c";
  m.replay_source = "src";
  const EntryCandidateEvent cand =
      EntryCandidateEvent::build(m, {.signal_kind = SignalSource::IrBreakout,
                                     .direction = "short",
                                     .target_unit_index = 1,
                                     .creates_new_position = false,
                                     .intent_entry_price = 29995,
                                     .intent_entry_datetime_i14 = 20260901093100,
                                     .intent_entry_datetime_i14_1s = std::nullopt,
                                     .signal_parent_index = 8,
                                     .entry_on_open = true,
                                     .entry_fill_kind = "gap_open",
                                     .entry_execution_method = "intrabar"});
  EXPECT_EQ(cand.source_signal_index, 2u);
  EXPECT_EQ(cand.unit_index, 1u);
  EXPECT_EQ(cand.trade_id, "r2-trade-1-0");
  EXPECT_EQ(cand.correlation_id, "c");
  EXPECT_EQ(cand.replay_source, "src");
  // The envelope members are all set, but this record's own optional second-level time is not, and
  // still shows as null.
  EXPECT_NE(json::to_text(cand).find("\"intent_entry_datetime_i14_1s\":null"), std::string::npos);

  const EntryRejectedEvent rej = EntryRejectedEvent::build(
      m, SignalSource::HlBandBreakout, "long", 8, EntryDropReason::SimultaneousBreakSkip,
      std::nullopt);
  EXPECT_EQ(rej.source_signal_index, 2u);
  EXPECT_NE(json::to_text(rej).find("\"drop_reason\":\"SimultaneousBreakSkip\""),
            std::string::npos);
  // nullptr means that the member does not exist, which is stricter than being null: the envelope
  // did hold unit_index 1 when this record was built.
  EXPECT_EQ(json::to_value(rej).find("unit_index"), nullptr);
}

// Sends a record through both forms and expects an equal record back. The assertions return from
// this helper only, so one record that fails to parse does not stop the others. Records passed in
// need finite numbers, because NaN never equals itself.
template <class E>
void expect_reads_back(const E& e) {
  const auto back = json::from_value<E>(json::to_value(e));
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, e);
  const auto from_stream = json::from_text<E>(json::to_text(e));
  ASSERT_TRUE(from_stream) << from_stream.error().message;
  EXPECT_EQ(*from_stream, e);
}

// Optional members left empty in the tests above are mostly filled here, so that reading them is
// covered as well as writing them.
TEST(EventStream, EveryRecordReadsBackFromItsValueForm) {
  EventEnvelopeMeta m = meta();
  m.correlation_id = "run-sig-1";
  m.market_time_i14 = 20260901090500;
  m.source_signal_index = 1;
  expect_reads_back(SessionEvent::build(m, "next_open_day", 20260902084500, true, 12.5));
  // This event is filled by hand, not by a builder. Members not assigned here keep their defaults
  // and must survive the round trip too.
  WarningEvent w;
  w.event_type = "warning";
  w.event_id = "0000000001";
  w.category = "data";
  w.severity = "low";
  w.message = "gap";
  // details holds a free JSON tree, so a nested object has to come back equal, number included.
  w.details = json::Value(json::Object{{"minutes", json::Value(3)}});
  w.recoverable = true;
  expect_reads_back(w);
  expect_reads_back(
      ExitDecisionEvent::build(m,
                               types::R2ExitEvent{.exit_reason = "target",
                                                  .exit_fill_kind = "bar_level_exit",
                                                  .unit_index = 3,
                                                  .intent_exit_price = 30100,
                                                  .intent_exit_datetime_i14 = 20260901093100,
                                                  .exit_on_open = true,
                                                  .from_1s = false,
                                                  .target_reached = true},
                               "t", "long", "parent", "entry_parent"));
  expect_reads_back(EntryRejectedEvent::build(m, SignalSource::PbPullback, "short", 4,
                                              EntryDropReason::IndicatorFilter, "rsi"));
  expect_reads_back(EntryCandidateEvent::build(m, {.signal_kind = SignalSource::HlBandPullback,
                                                   .direction = "long",
                                                   .target_unit_index = 0,
                                                   .creates_new_position = true,
                                                   .intent_entry_price = 30000,
                                                   .intent_entry_datetime_i14 = 20260901093100,
                                                   .intent_entry_datetime_i14_1s = 20260901093117,
                                                   .signal_parent_index = 4,
                                                   .entry_on_open = false,
                                                   .entry_fill_kind = "intrabar_break",
                                                   .entry_execution_method = "next_open"}));
  expect_reads_back(SignalObservedEvent::build(
      m, types::ObservedSignal{.signal = {.break_price = 30000,
                                          .bar_high = 30010,
                                          .bar_low = 29990,
                                          .direction = types::R2Direction::Long,
                                          .has_simultaneous_break = true},
                               .signal_parent_index = 4,
                               .signal_kind = SignalSource::IrPullback}));
  // The pair {false, 5} checks that a false flag does not collapse into null: it has to come back
  // as a present pair with its 5.
  expect_reads_back(
      UnitStateChangeEvent::build(m, {.unit_index = 0,
                                      .trade_id = "t",
                                      .transition = "entered",
                                      .unit_status_before = "open",
                                      .unit_status_after = "open",
                                      .pending_session_exit_after = std::pair{false, int64_t{5}},
                                      .skipped_session_exit_i_after = int64_t{7}}));
  // Covers a list with entries, {0, 1}, and a negative figure, where the earlier record had an
  // empty list and zeros.
  expect_reads_back(PositionStateChangeEvent::build(m, {.trade_id = "t",
                                                        .transition = "opened",
                                                        .direction = "long",
                                                        .num_units_before = 0,
                                                        .num_units_after = 2,
                                                        .active_unit_indices_after = {0, 1},
                                                        .mfe = 1.5,
                                                        .mae = -2.5,
                                                        .aggregated_unrealized_pnl = 30.0}));
}

}  // namespace
