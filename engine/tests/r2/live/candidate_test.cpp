/*
 * Exercises the judging functions of the live candidate module directly, with hand-built
 * positions, bars and signals and without an engine or a broker. Small builders give every test
 * the same long or short position at 38,000, so expected prices can be worked out from the stop at
 * 30 and the target at 50. Most tests run a table of cases through one function and compare the
 * returned hit with the row. The allocation counter is the one piece of mutable state the tests
 * share, and it is read as a difference between two moments.
 */
#include "zu225_vavivavu/r2/live/candidate.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <new>

#include "zu225_vavivavu/testing/synthetic_bars.hpp"

// Counts the allocations of this program, to show that the per-second
// conversion makes none.
namespace {
// Grows for the whole run and is not reset, so a single reading means nothing; a test takes one
// before and one after the code it measures. It is a plain integer, which suits a measurement made
// on one thread.
size_t g_allocations = 0;
}  // namespace

// The replacement pairs malloc with free on purpose.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t n) {
  ++g_allocations;
  // malloc(0) may return null, which would be taken for exhausted memory here. Asking for one byte
  // instead keeps the rule that operator new returns a non-null pointer or throws.
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
// The sized form must be replaced along with the plain one, since the block came from malloc
// whichever form the compiler calls. free needs no size, so the argument stays unnamed.
void operator delete(void* p, size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

namespace synthetic = zu225_vavivavu::testing::synthetic_bars;
namespace sj = zu225_vavivavu::models::strategy_json;
namespace dec = zu225_vavivavu::platform::decimal;
using namespace zu225_vavivavu::r2::live::candidate;
using zu225_vavivavu::platform::civil_time::DateTime;
using zu225_vavivavu::runtime::position::init_checker_snapshot_for_entry;
using zu225_vavivavu::runtime::position::TradeExitParamsSnapshot;
using zu225_vavivavu::runtime::position::UnitExit;
using zu225_vavivavu::runtime::position::UnitState;

constexpr R2Direction L = R2Direction::Long;
constexpr R2Direction S = R2Direction::Short;
// These three values must come back unchanged in a hit, as its correlation id, strategy id and
// strategy revision.
const HitStamp kStamp{"run-trade-t", "strat", 3};

/// A position entered at 38,000 in the second 09:03:12 of 2024-01-05, with
/// a stop 30 and a target 50 away, and a second unit.
std::optional<ActivePosition> position(R2Direction d = L) {
  // For a long the levels are 37,970 and 38,050. For a short they lie on the other side, at 38,030
  // and 37,950.
  TradeExitParamsSnapshot p = TradeExitParamsSnapshot::minimal_for_test(5);
  p.stop_loss = 30;
  p.target_profit = 50;
  ActivePosition pos;
  pos.trade_id = "r2-live-trade-20240105090312-0";
  pos.direction = d;
  pos.entry_price = 38000;
  // The entry time is kept twice: here cut to the minute, and below with its second. The
  // per-second exit check depends on the second one when it is present.
  pos.entry_datetime_i14 = 20240105090300;
  pos.entry_datetime_i14_1s = 20240105090312;
  pos.entry_bar_index = 4;
  // Both units get the same parameters and checker. With two of them a test can close the first
  // and see whether the still open second one changes the answer.
  for (uint64_t u = 0; u < 2; ++u) {
    UnitState unit;
    unit.params = p;
    // The checker starts from the same side, price and entry second as the position. These must be
    // changed together with the fields above, or the levels would no longer belong to the
    // position.
    unit.checker = init_checker_snapshot_for_entry(d == L, 38000, p, std::nullopt, 20240105090312);
    unit.unit_index = u;
    pos.units.push_back(unit);
  }
  return pos;
}

// Unit 0 was stopped out at 37,970 while unit 1 is still open. The tests expect no hit for such a
// position, which shows that the judging functions look at the first unit alone.
std::optional<ActivePosition> first_unit_exited() {
  auto p = position();
  p->units[0].exit = UnitExit{"stop_loss", 37970, 20240105090500};
  return p;
}

// Takes the prices as they are, without checking that the high is above the low, so that tests can
// pass NaN, infinity or bars that no market would print.
Bar1s sec(int64_t datetime_i, double open, double high, double low, double close) {
  Bar1s b;
  b.datetime_i = datetime_i;
  b.open = open;
  b.high = high;
  b.low = low;
  b.close = close;
  return b;
}

// Sets just the side and the break price; the other fields keep their defaults.
ObservedSignal signal(R2Direction d, double break_price) {
  ObservedSignal o;
  o.signal.direction = d;
  o.signal.break_price = break_price;
  return o;
}

// The bar's own time is fixed at 09:10:00. The close time that ends up in a hit is passed to the
// judging functions as a separate argument.
OhlcBar parent(int64_t open, int64_t high, int64_t low, int64_t close) {
  return synthetic::make_bar(DateTime{{2024, 1, 5}, 9, 10, 0}, open, high, low, close);
}

TEST(Candidate, Bar1sToOhlc) {
  const OhlcBar b = bar1s_to_ohlc(sec(20240105090312, 38000.5, 38010, 37990, 0.1));
  // The stamp says 09:03:12 and the expected bar time is 00:03:12, nine hours earlier on the same
  // date.
  EXPECT_EQ(b.datetime, (DateTime{{2024, 1, 5}, 0, 3, 12}));
  EXPECT_EQ(dec::to_string(b.open), "38000.5");
  // The double nearest to 0.1 lies slightly above it. The conversion keeps those extra digits
  // instead of rounding to the short text "0.1", so a change to a text-based conversion would fail
  // here.
  EXPECT_EQ(dec::to_string(b.close), "0.1000000000000000055511151231");
  EXPECT_EQ(b.volume, 0);
  // An impossible date (30 February), an impossible time (24:60:00), zero and a negative number
  // all give the epoch instead of an error.
  for (int64_t bad : {int64_t{20240230090000}, int64_t{20240105246000}, int64_t{0}, int64_t{-1}}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(bar1s_to_ohlc(sec(bad, 1, 1, 1, 1)).datetime, (DateTime{{1970, 1, 1}, 0, 0, 0}));
  }
  const OhlcBar odd =
      bar1s_to_ohlc(sec(20240105090000, std::nan(""), std::numeric_limits<double>::infinity(), 1e30, 5));
  // NaN, infinity and the finite but very large 1e30 each become zero. The fields are converted
  // independently, so the close of 5 in the same bar survives.
  EXPECT_TRUE(odd.open.is_zero());
  EXPECT_TRUE(odd.high.is_zero());
  EXPECT_TRUE(odd.low.is_zero());
  EXPECT_EQ(dec::to_string(odd.close), "5");

  // Built before the first reading of the counter, with fractions in all four prices so that the
  // loop does not measure whole numbers only.
  const Bar1s fractional = sec(20240105090312, 38000.123, 38010.75, 37990.5, 1e-7);
  const size_t before = g_allocations;
  for (int i = 0; i < 100; ++i) {
    const OhlcBar o = bar1s_to_ohlc(fractional);
    // This expectation runs inside the measured stretch, so it must not allocate when it passes.
    // It also makes use of the converted bar.
    EXPECT_FALSE(o.open.is_zero());
  }
  EXPECT_EQ(g_allocations, before);
  // A hundred characters do not fit into the string's internal buffer, so this must allocate.
  // Without this check, a replacement operator new that was not linked in would leave the counter
  // still and the equality above would pass for the wrong reason.
  const std::string counted(100, 'x');  // the counter sees allocations
  EXPECT_GT(g_allocations, before);
  EXPECT_EQ(counted.size(), 100u);
}

// evaluate_exit_hit returns an optional hit and an optional checker snapshot. The snapshot tells
// whether the bar was judged at all: a bar inside both levels gives a snapshot without a hit,
// while a refused bar gives neither.
TEST(Candidate, ExitWatcherOfOneSecond) {
  struct Case {
    const char* name;
    Bar1s bar;
    std::optional<std::string> reason;
    double price;
  };
  // A level touched inside the bar fills at the level, not at the extreme: the low of 37,965 stops
  // out at 37,970, and the high of 38,060 takes the target at 38,050. When the bar opens beyond
  // the target, at 38,070, the open is the price.
  const std::vector<Case> cases = {
      {"the stop", sec(20240105090313, 37990, 37995, 37965, 37970), "stop_loss", 37970},
      {"the target", sec(20240105091000, 38040, 38060, 38040, 38055), "target", 38050},
      {"a gap over the target fills at the open", sec(20240105091000, 38070, 38080, 38060, 38070),
       "target", 38070},
      {"inside both levels", sec(20240105090313, 38000, 38020, 37980, 38010), std::nullopt, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [hit, snap] = evaluate_exit_hit(position(), c.bar, kStamp);
    ASSERT_TRUE(snap);
    // Must be an assertion that stops the test, because the lines below dereference the expected
    // reason whenever there is a hit.
    ASSERT_EQ(hit.has_value(), c.reason.has_value());
    if (!hit) continue;
    EXPECT_EQ(hit->exit_reason, *c.reason);
    EXPECT_EQ(hit->exit_price, c.price);
    EXPECT_EQ(hit->exit_datetime_i14, c.bar.datetime_i);
    EXPECT_EQ(hit->target_reached, *c.reason == "target");
    EXPECT_EQ(hit->position_trade_id, "r2-live-trade-20240105090312-0");
    EXPECT_EQ(hit->correlation_id, "run-trade-t");
    EXPECT_EQ(hit->strategy_id, "strat");
    EXPECT_EQ(hit->strategy_revision, 3u);
    EXPECT_EQ(hit->unit_index, 0u);
    EXPECT_EQ(hit->entry_price, 38000.0);
    EXPECT_EQ(hit->direction, L);
  }

  // Never in the entry second or before it, and never without an open
  // first unit: no hit and no snapshot.
  const Bar1s crash = sec(20240105090312, 37990, 37995, 37900, 37950);
  // The low of 37,900 is far under the stop at 37,970, so the time alone explains the refusal: the
  // bar carries the entry second 09:03:12 itself.
  EXPECT_EQ(evaluate_exit_hit(position(), crash, kStamp), std::pair(std::optional<ExitHit>{},
                                                                     std::optional<ExitCheckerSnapshot>{}));
  EXPECT_FALSE(evaluate_exit_hit(position(), sec(20240105090259, 37990, 37995, 37900, 37950), kStamp).second);
  // A price of 1 is below any stop of this position, so a hit would appear if the second unit were
  // judged in place of the first.
  EXPECT_FALSE(evaluate_exit_hit(first_unit_exited(), sec(20240105090400, 1, 1, 1, 1), kStamp).second);
  EXPECT_FALSE(evaluate_exit_hit(std::nullopt, crash, kStamp).second);
  auto empty = position();
  // A position without units must be refused before its first unit is read.
  empty->units.clear();
  EXPECT_FALSE(evaluate_exit_hit(empty, sec(20240105090400, 1, 1, 1, 1), kStamp).second);
  // Without a known entry second the bar is judged.
  auto minute_only = position();
  minute_only->entry_datetime_i14_1s.reset();
  // With the exact second gone, 09:03:12 no longer counts as the entry second, and the same bar
  // that was refused above now hits the stop.
  EXPECT_TRUE(evaluate_exit_hit(minute_only, crash, kStamp).first);

  // Only these reasons are the per-second watcher's.
  for (const char* r : {"target", "trailing", "stop_loss", "time_of_day", "signal_bar_stop"}) {
    EXPECT_TRUE(is_second_exit_reason(r)) << r;
  }
  // These reasons belong to session ends, parent closes and other exits. The match is exact, so
  // "Target" with a capital and the empty text are refused too.
  for (const char* r : {"session_end_day", "session_end_night", "hlband_reverse", "reverse_signal",
                        "time_expire", "Target", ""}) {
    EXPECT_FALSE(is_second_exit_reason(r)) << r;
  }
}

TEST(Candidate, NextOpenAndSessionEnd) {
  // The two times are the earliest allowed open and the actual open. Equal times count as reached,
  // and the fill price is the opening price passed in.
  auto next = evaluate_next_open_hit(position(), true, 20240105163000, 20240105163000, 38100, kStamp);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->exit_reason, "next_open_day");
  EXPECT_EQ(next->exit_price, 38100.0);
  EXPECT_EQ(next->exit_datetime_i14, 20240105163000);
  EXPECT_TRUE(next->exit_on_open);
  EXPECT_FALSE(next->target_reached);
  EXPECT_EQ(evaluate_next_open_hit(position(), false, 0, 1, 1, kStamp)->exit_reason,
            "next_open_night");
  // The open at 16:29:00 comes one minute before the earliest allowed time of 16:30:00, so the
  // exit has to wait.
  EXPECT_FALSE(evaluate_next_open_hit(position(), true, 20240105163000, 20240105162900, 1, kStamp));
  EXPECT_FALSE(evaluate_next_open_hit(first_unit_exited(), true, 0, 1, 1, kStamp));

  sj::StrategySpec spec;
  // Day and night have separate switches. With just the day switch on, the day session's end exits
  // at 38,020 and the night session's end below does nothing.
  spec.exit.session_exit.day = true;
  auto end = evaluate_session_end_hit(position(), spec, 20240105151500, 38020, true, kStamp);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->exit_reason, "session_end_day");
  EXPECT_EQ(end->exit_price, 38020.0);
  EXPECT_FALSE(end->exit_on_open);
  EXPECT_FALSE(evaluate_session_end_hit(position(), spec, 20240106060000, 38020, false, kStamp));
  EXPECT_FALSE(evaluate_session_end_hit(first_unit_exited(), spec, 1, 1, true, kStamp));
  // A conditional session exit is refused by this function even with its switch on, because it
  // belongs to evaluate_session_end_with_judge_hit. The two functions split the specs between
  // them, so one session end is not answered by both.
  spec.exit.session_exit.conditional = true;
  EXPECT_FALSE(evaluate_session_end_hit(position(), spec, 20240105151500, 38020, true, kStamp));
}

TEST(Candidate, SessionEndJudge) {
  // The base spec: exit at the day session's end when the gain is from 0 to 50, both ends
  // included. The specs below are copies with a setting or two changed, so a change here reaches
  // all of them except plain.
  sj::StrategySpec range;
  range.exit.session_exit.day = true;
  range.exit.session_exit.conditional = true;
  range.exit.session_exit.condition_type = sj::ConditionType::Range;
  range.exit.session_exit.condition_value1 = 0;
  range.exit.session_exit.condition_value2 = 50;
  sj::StrategySpec deferred = range;
  deferred.exit.session_exit.execution = sj::SessionExitExecution::NextSessionOpen;
  sj::StrategySpec before = range;
  before.exit.session_exit.judge_timing = sj::JudgeTiming::OneBarBefore;
  sj::StrategySpec above = range;
  above.exit.session_exit.condition_type = sj::ConditionType::Above;
  above.exit.session_exit.condition_value1 = 20;
  // Copied from above and not from range, so it shares the threshold of 20.
  sj::StrategySpec below = above;
  below.exit.session_exit.condition_type = sj::ConditionType::Below;
  sj::StrategySpec plain;
  plain.exit.session_exit.day = true;
  const int64_t t = 20240105151500;

  // The order must match the alternatives of the SessionEndJudge variant, since the enumerator is
  // compared with its index(). ExitNow is at 2 and ExitAtNextSessionOpen at 3; reordering either
  // side breaks the table.
  enum Answer { kNotApplicable, kNoExit, kNow, kNextOpen };
  struct Case {
    const char* name;
    const sj::StrategySpec* spec;
    std::optional<ActivePosition> pos;
    double end_price;
    bool is_day;
    // The caller's judging price, given only in rows whose spec judges one bar before.
    std::optional<double> judge;
    Answer answer;
  };
  // The gain is end price minus entry for a long and entry minus end price for a short. So 38,030
  // gives a long 30, inside the range, and a short -30, outside it. With judging one bar before,
  // 38,030 decides that the exit happens although the session ends at 37,990, a loss of 10; a
  // missing or NaN judging price means no exit.
  const std::vector<Case> cases = {
      {"not conditional", &plain, position(), 38030, true, {}, kNotApplicable},
      {"range: 30 is inside", &range, position(), 38030, true, {}, kNow},
      {"range: -10 is outside", &range, position(), 37990, true, {}, kNoExit},
      {"range: 0 and 50 are inside", &range, position(), 38050, true, {}, kNow},
      {"range: 55 is outside", &range, position(), 38055, true, {}, kNoExit},
      {"range, short: 38,000 - 37,970", &range, position(S), 37970, true, {}, kNow},
      {"range, short: a loss", &range, position(S), 38030, true, {}, kNoExit},
      {"deferred to the next open", &deferred, position(), 38030, true, {}, kNextOpen},
      {"the night switch is off", &range, position(), 38030, false, {}, kNoExit},
      {"no open first unit", &range, first_unit_exited(), 38030, true, {}, kNoExit},
      {"no position", &range, std::nullopt, 38030, true, {}, kNoExit},
      {"1bar_before judges the caller's price", &before, position(), 37990, true, 38030, kNow},
      {"1bar_before outside", &before, position(), 38030, true, 37990, kNoExit},
      {"1bar_before without a price", &before, position(), 38030, true, {}, kNoExit},
      {"1bar_before with NaN", &before, position(), 38030, true, std::nan(""), kNoExit},
      {"above 20: 20", &above, position(), 38020, true, {}, kNow},
      {"above 20: 15", &above, position(), 38015, true, {}, kNoExit},
      {"below 20: 15", &below, position(), 38015, true, {}, kNow},
      {"below 20: 25", &below, position(), 38025, true, {}, kNoExit},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SessionEndJudge got =
        evaluate_session_end_with_judge_hit(c.pos, *c.spec, t, c.end_price, c.is_day, kStamp, c.judge);
    ASSERT_EQ(got.index(), static_cast<size_t>(c.answer));
    // The first two alternatives have nothing further to check here; the index comparison above
    // has already settled them.
    if (const auto* now = std::get_if<judge::ExitNow>(&got)) {
      // The day reason fits each row that exits now, because the night switch is off in these
      // specs.
      EXPECT_EQ(now->hit.exit_reason, "session_end_day");
      EXPECT_EQ(now->hit.exit_price, c.end_price);  // the session's price, whatever judged
      EXPECT_EQ(now->hit.exit_datetime_i14, t);
      EXPECT_FALSE(now->hit.exit_on_open);
    }
    if (const auto* later = std::get_if<judge::ExitAtNextSessionOpen>(&got)) {
      // A deferral carries no price. It keeps the time of the session end and which session ended,
      // for use when the next open arrives.
      EXPECT_EQ(*later, (judge::ExitAtNextSessionOpen{t, true}));
    }
  }
}

// A signal of the opposite side closes the position when the parent bar reaches its break price.
// The open is tested before the extreme, because a bar that already opens at or beyond the break
// fills at its open.
TEST(Candidate, ReverseSignalAtAParentClose) {
  struct Case {
    const char* name;
    R2Direction position_side;
    ObservedSignal signal;
    OhlcBar bar;
    std::optional<double> price;
    bool on_open;
  };
  // For a long with the break at 38,000, an open of 37,990 fills at 37,990 on the open. An open of
  // 38,020 with a low of 37,995 fills at the break, 38,000, and not on the open. A low of 38,005
  // misses. A short mirrors this with the high, and an open equal to the break counts as on the
  // open.
  const std::vector<Case> cases = {
      {"long: open below the break", L, signal(S, 38000), parent(37990, 38000, 37980, 37990), 37990, true},
      {"long: the low reaches the break", L, signal(S, 38000), parent(38020, 38030, 37995, 38000), 38000, false},
      {"long: the low stays above", L, signal(S, 38000), parent(38020, 38030, 38005, 38010), {}, false},
      {"long: the open equals the break", L, signal(S, 38000), parent(38000, 38030, 38000, 38010), 38000, true},
      {"short: open above the break", S, signal(L, 38000), parent(38010, 38020, 38000, 38010), 38010, true},
      {"short: the high reaches the break", S, signal(L, 38000), parent(37980, 38000, 37970, 37990), 38000, false},
      {"short: the high stays below", S, signal(L, 38000), parent(37980, 37995, 37970, 37990), {}, false},
      {"same side", L, signal(L, 38000), parent(37990, 38000, 37980, 37990), {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto hit = evaluate_reverse_hit_on_parent_close(position(c.position_side), c.signal,
                                                          c.bar, 20240105091000, kStamp);
    ASSERT_EQ(hit.has_value(), c.price.has_value());
    if (!hit) continue;
    EXPECT_EQ(hit->exit_reason, "reverse_signal");
    EXPECT_EQ(hit->exit_price, *c.price);
    EXPECT_EQ(hit->exit_on_open, c.on_open);
    EXPECT_EQ(hit->exit_datetime_i14, 20240105091000);
    EXPECT_FALSE(hit->target_reached);
  }
  // The prices would exit an intact long, as in the first row, so the closed first unit is what
  // prevents it.
  EXPECT_FALSE(evaluate_reverse_hit_on_parent_close(first_unit_exited(), signal(S, 38000),
                                                    parent(37990, 38000, 37980, 37990), 1, kStamp));
  EXPECT_FALSE(evaluate_reverse_hit_on_parent_close(std::nullopt, signal(S, 38000),
                                                    parent(37990, 38000, 37980, 37990), 1, kStamp));
}

// The position expires when the number of parent bars held reaches the limit, and it exits at the
// close of that parent bar.
TEST(Candidate, TimeExpiryAtAParentClose) {
  struct Case {
    uint32_t held;
    bool limit_present;
    uint32_t limit;
    bool hits;
  };
  // With a limit of 3, two bars held do nothing while three or more exit. A limit of 0 still needs
  // one held bar, so the entry's own parent does not expire it. An absent limit disables the rule
  // whatever number stands beside it.
  const std::vector<Case> cases = {
      {1, true, 3, false}, {2, true, 3, false}, {3, true, 3, true}, {4, true, 3, true},
      {0, true, 0, false}, {1, true, 0, true},  {3, false, 3, false},
  };
  const OhlcBar bar = parent(38000, 38010, 37990, 38005);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.held << " held, limit " << c.limit);
    const auto hit = evaluate_time_expire_hit_on_parent_close(c.held, c.limit_present, c.limit,
                                                              position(), bar, 20240105091000, kStamp);
    ASSERT_EQ(hit.has_value(), c.hits);
    if (!hit) continue;
    EXPECT_EQ(hit->exit_reason, "time_expire");
    EXPECT_EQ(hit->exit_price, 38005.0);
    EXPECT_FALSE(hit->exit_on_open);
  }
  EXPECT_FALSE(evaluate_time_expire_hit_on_parent_close(5, true, 3, first_unit_exited(), bar, 1, kStamp));
}

TEST(Candidate, EntryLimitPerParent) {
  // Its price and both times equal those of long_stop below, with the opposite side. That makes it
  // a short re-entry exactly where the long was stopped out.
  const ReentryCandidate short_at_exit{37970, 20240105090500, 20240105090500, "intrabar_break", S};
  const LastExitInfo long_stop{"stop_loss", 37970, 20240105090500, 20240105090500, L};
  struct Case {
    const char* name;
    R2Direction d;
    // Entries already counted in the current parent, by side.
    uint8_t longs, shorts;
    std::optional<ReentryCandidate> candidate;
    std::optional<LastExitInfo> exit;
    bool accept;
  };
  // Differs from short_at_exit in parent time, price and signal kind at once, so its row shows the
  // refusal for the combination and not for one field alone.
  ReentryCandidate elsewhere = short_at_exit;
  elsewhere.current_parent_time = 20240105091000;
  elsewhere.trigger_price = 37900;
  elsewhere.signal_kind = "other";
  // One entry per parent is the rule. The exception is a short after a long: it passes when the
  // long's exit is known, the candidate matches that exit, and no short has been taken yet. Each
  // refused short row takes away one of these conditions.
  const std::vector<Case> cases = {
      {"nothing yet", L, 0, 0, {}, {}, true},
      {"a second long", L, 1, 0, {}, {}, false},
      {"a short after a long", S, 1, 0, {}, {}, false},
      {"a short after a long, no exit known", S, 1, 0, short_at_exit, {}, false},
      {"a short at the long's exit price in its parent", S, 1, 0, short_at_exit, long_stop, true},
      {"a short in another parent", S, 1, 0, elsewhere, long_stop, false},
      {"a short already taken", S, 1, 1, short_at_exit, long_stop, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The function takes the candidate before the two counts, while the table lists it after them.
    EXPECT_EQ(should_accept_entry_intent(c.d, c.candidate, c.longs, c.shorts, c.exit), c.accept);
  }
  // After a long in the parent every further long is refused, also with a
  // re-entry that would rescue a short.
  ReentryCandidate long_at_exit = short_at_exit;
  // Together with short_stop this is the mirror image of the accepted row: a long re-entry at the
  // exit of a short. It shows that the exception does not work in both directions.
  long_at_exit.direction = L;
  LastExitInfo short_stop = long_stop;
  short_stop.direction = S;
  EXPECT_FALSE(should_accept_entry_intent(L, long_at_exit, 1, 0, short_stop));
  EXPECT_FALSE(should_accept_entry_intent(L, long_at_exit, 1, 1, short_stop));
}

TEST(Candidate, EntryFamilies) {
  // The position in this list is the family's number, so the order is part of what is tested.
  const std::vector<std::string_view> names = {"hlband_breakout", "peakbottom_breakout",
                                               "ir_breakout",     "candle_break",
                                               "hlband_pullback", "ir_pullback",
                                               "pb_pullback"};
  for (uint8_t i = 0; i < names.size(); ++i) EXPECT_EQ(entry_family_text(i), names[i]);
  // The first number past the last name gives empty text instead of an error.
  EXPECT_EQ(entry_family_text(7), "");
}

}  // namespace
