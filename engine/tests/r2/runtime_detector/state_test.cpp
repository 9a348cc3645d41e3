/*
 * Drives R3RuntimeState through hand-made parent bars and one-minute bars and compares the signals
 * it returns. An entry code and its parameters decide which detector a state holds. Parents then
 * go in either through an on_parent_close_eval variant or through dispatch_parent_close, which
 * works from a ConfirmedParentOutput. The state keeps its detector's history and a running
 * signal_seq between calls, so parents have to be fed in index order and most checks rely on what
 * earlier calls left behind. Minutes take a second path, through on_1m_close, which feeds the
 * parent streamer and the opening-range detectors.
 */
#include "zu225_vavivavu/r2/runtime_detector/state.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "detector_cases.hpp"
#include "zu225_vavivavu/testing/synthetic_bars.hpp"

namespace {

namespace synthetic = zu225_vavivavu::testing::synthetic_bars;
namespace ct = zu225_vavivavu::platform::civil_time;
using namespace detector_cases;
using namespace zu225_vavivavu::r2::runtime_detector::state;
using zu225_vavivavu::models::backtest::code_of;
using zu225_vavivavu::models::backtest::entry_kind_of;
using zu225_vavivavu::models::backtest::EntryKind;
using zu225_vavivavu::r2::types::SignalSource;

// This day is also written out in the literal 20240105000000 of parent_at and in the expected
// timestamps, so the date has to change in all of them together.
constexpr ct::Date kJan5{2024, 1, 5};

// Takes a Japanese wall-clock time on kJan5 and returns the UTC instant, nine hours earlier: 09:30
// becomes 00:30 of the same day, and an hour below 9 would land on the day before.
ct::DateTime utc_of(uint32_t hh, uint32_t mm) {
  return ct::from_unix_seconds(ct::unix_seconds_from_jst(ct::DateTime{kJan5, hh, mm, 0}));
}

/// A 5-minute parent of 2024-01-05 starting at the minute of day `start`.
ConfirmedParentOutput parent_at(const Parent& p, uint32_t start) {
  ConfirmedParentOutput out;
  out.parent_index = p.index;
  out.open = p.open;
  out.high = p.high;
  out.low = p.low;
  out.close = p.close;
  out.timeframe = 5;
  out.start_time = utc_of(start / 60, start % 60);
  // The i14 form packs the Japanese wall clock as YYYYMMDDhhmmss, while start_time above holds the
  // same moment in UTC. For start 575 the hour adds 9 * 10000 and the minute 35 * 100, giving
  // 20240105093500. The braces widen to 64 bits before multiplying.
  out.start_datetime_i14 = 20240105000000 + int64_t{start / 60} * 10'000 + int64_t{start % 60} * 100;
  return out;
}

/// What a test compares of an observed signal.
struct Observed {
  uint64_t seq;
  Seen signal;
  uint64_t parent_index;
  int64_t datetime_i14;
  SignalSource kind;
  // The defaulted comparison covers every member, so whole vectors of signals can be compared with
  // one EXPECT_EQ; the stream operator below makes a mismatch readable.
  friend bool operator==(const Observed&, const Observed&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Observed& o) {
    return os << "{" << o.seq << ", " << o.signal << ", " << o.parent_index << ", "
              << o.datetime_i14 << ", " << static_cast<int>(o.kind) << "}";
  }
};

Observed observed(const ObservedSignal& o) {
  // A signal that carries no index becomes UINT64_MAX, which no expected row uses, so a signal
  // left unnumbered fails the comparison instead of passing as index 0.
  return {o.source_signal_index.value_or(UINT64_MAX), seen(o.signal), o.signal_parent_index,
          o.observed_datetime_i14, o.signal_kind};
}

// Length 2: parent 3 confirms the peak 105, parent 5 the bottom 85; parent 6
// breaks the peak, 7 the bottom, and 8 the new peak 110 confirmed by 7.
const std::vector<Parent> kZigZag = {
    {0, 95, 100, 90, 95},   {1, 100, 105, 95, 100}, {2, 100, 103, 96, 100},
    {3, 98, 99, 88, 90},    {4, 90, 98, 85, 95},    {5, 98, 108, 97, 105},
    {6, 100, 110, 100, 105}, {7, 90, 120, 80, 85},   {8, 100, 111, 95, 105},
};

// The band defaults to 2, which suits kZigZag; passing an empty optional leaves the length unset.
// The tick size is not part of this config and goes to the factory functions separately.
DetectorConfig config(EntryKind kind, std::optional<uint32_t> band = 2) {
  DetectorConfig c;
  c.entry_signal = kind;
  c.band_length = band;
  c.timeframe = 5;
  return c;
}

TEST(R3RuntimeState, BuildsTheDetectorOfTheEntryCode) {
  // The last three enumerators must stay adjacent and in this order, because the test subtracts
  // kPullbackHl from them to get the expected base_kind: 0 for the HL band, 1 for the opening
  // range, 2 for peak/bottom.
  enum Built { kNone, kHl, kIr, kPb, kCandle, kPullbackHl, kPullbackIr, kPullbackPb };
  struct Case {
    const char* name;
    uint8_t code;
    std::optional<uint32_t> band;
    std::optional<std::string> start, end;
    std::optional<CandleBreakParams> candle;
    Built built;
  };
  const std::string s = "09:00", e = "09:30";
  const CandleBreakParams cb{2, true, false};
  // Rows that expect no detector are mostly given the parameters other codes need, so the result
  // hangs on the code or on the one value left out. Code 1 without a band, for example, still
  // receives both texts and candle parameters.
  const std::vector<Case> cases = {
      {"1 HL band", 1, 20, {}, {}, {}, kHl},
      {"1 without a band length", 1, {}, s, e, cb, kNone},
      {"3 opening range", 3, {}, s, e, {}, kIr},
      {"3 unreadable texts still build", 3, {}, "x", "", {}, kIr},
      {"3 with only the start text", 3, 20, s, {}, cb, kNone},
      {"3 with only the end text", 3, 20, {}, e, cb, kNone},
      {"5 peak/bottom", 5, 20, {}, {}, {}, kPb},
      {"5 without a band length", 5, {}, s, e, cb, kNone},
      {"6 candle break", 6, {}, {}, {}, cb, kCandle},
      {"6 without candle parameters", 6, 20, s, e, {}, kNone},
      {"11 HL band pullback", 11, 20, {}, {}, {}, kPullbackHl},
      {"11 without a band length", 11, {}, s, e, cb, kNone},
      {"13 opening-range pullback", 13, {}, s, e, {}, kPullbackIr},
      {"13 with one text", 13, 20, {}, e, cb, kNone},
      {"15 peak/bottom pullback", 15, 20, {}, {}, {}, kPullbackPb},
      {"15 without a band length", 15, {}, s, e, cb, kNone},
      {"2", 2, 20, s, e, cb, kNone},
      {"4", 4, 20, s, e, cb, kNone},
      {"7 timed entry", 7, 20, s, e, cb, kNone},
      {"16", 16, 20, s, e, cb, kNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const R3RuntimeState st = R3RuntimeState::from_config_full(
        config(entry_kind_of(c.code), c.band), 5, c.start, c.end, c.candle);
    // Counting the detectors catches a state that builds a second one beside the expected one. It
    // also covers pullbacks: if the count is 1 and the four plain detectors are absent, the
    // pullback must be the one present, so the block below needs no else branch.
    const int present = int{st.hl_band.has_value()} + int{st.ir.has_value()} +
                        int{st.pb.has_value()} + int{st.candle_break.has_value()} +
                        int{st.pullback.has_value()};
    EXPECT_EQ(present, c.built == kNone ? 0 : 1);
    EXPECT_EQ(st.hl_band.has_value(), c.built == kHl);
    EXPECT_EQ(st.ir.has_value(), c.built == kIr);
    EXPECT_EQ(st.pb.has_value(), c.built == kPb);
    EXPECT_EQ(st.candle_break.has_value(), c.built == kCandle);
    if (st.pullback) {
      EXPECT_EQ(st.pullback->base_kind(), c.built - kPullbackHl);
    }
    EXPECT_EQ(st.streamer.timeframe(), 5u);
    EXPECT_EQ(st.signal_seq, 0u);
  }

  // The candle parameters land as given, with the set's tick.
  const R3RuntimeState candle = R3RuntimeState::from_config_full(
      config(EntryKind::CandleBreak), 5, {}, {}, CandleBreakParams{2, true, true});
  EXPECT_EQ(candle.candle_break->mode, 2);
  EXPECT_TRUE(candle.candle_break->include_doji);
  EXPECT_TRUE(candle.candle_break->reverse);
  EXPECT_EQ(candle.candle_break->tick_size, 5.0);
  // No parent has been evaluated yet, so there is no previous close to compare with.
  EXPECT_FALSE(candle.candle_break->prev_close);

  // Texts that do not read fall back to 09:00 and 09:30.
  const R3RuntimeState odd =
      R3RuntimeState::from_config_with_ir(config(EntryKind::IrBreakout), 5, "x", "");
  // Minutes of the day: 9 * 60 = 540 and 9 * 60 + 30 = 570.
  EXPECT_EQ(odd.ir->range_start_minute(), 540);
  EXPECT_EQ(odd.ir->range_end_minute(), 570);

  // The shorter forms take no texts and no candle parameters.
  EXPECT_FALSE(R3RuntimeState::from_config(config(EntryKind::IrBreakout)).ir);
  EXPECT_FALSE(
      R3RuntimeState::from_config_with_mintick(config(EntryKind::CandleBreak), 5).candle_break);
  EXPECT_FALSE(
      R3RuntimeState::from_config_with_ir(config(EntryKind::CandleBreak), 5, s, e).candle_break);
  EXPECT_TRUE(R3RuntimeState::from_config_with_ir(config(EntryKind::IrPullback), 5, s, e).pullback);
  EXPECT_TRUE(R3RuntimeState::from_config(config(EntryKind::HlbandBreakout)).hl_band);
}

TEST(R3RuntimeState, TickSizeAboveZero) {
  // Zero, negative and NaN sizes all become 1. NaN belongs here because every ordered comparison
  // with it is false, so a check written as "at or below zero" would let it through.
  const std::vector<std::pair<double, double>> cases = {
      {5, 5}, {0.5, 0.5}, {0, 1}, {-5, 1}, {std::nan(""), 1}};
  for (const auto& [given, want] : cases) {
    SCOPED_TRACE(given);
    const R3RuntimeState st = R3RuntimeState::from_config_full(config(EntryKind::IrBreakout), given,
                                                               "09:00", "09:30", std::nullopt);
    EXPECT_EQ(st.tick_size, want);
    // The detector must receive the corrected size and not the given one, since its break prices
    // are built from it.
    EXPECT_EQ(st.ir->tick_size(), want);
  }
  EXPECT_EQ(R3RuntimeState::from_config(config(EntryKind::HlbandBreakout)).tick_size, 1.0);
}

TEST(R3RuntimeState, NumbersSignalsInOneSequence) {
  // Each of parents 6, 7 and 8 reports one signal: 0, 1, 2 over three
  // evaluations.
  R3RuntimeState zz =
      R3RuntimeState::from_config_with_mintick(config(EntryKind::HlbandCloseBreak), 1);
  std::vector<Observed> got;
  for (const Parent& p : kZigZag) {
    // Adding 500 per parent steps the packed time by five minutes: parent 6 gives 090000 + 3000 =
    // 093000. This holds up to index 11; index 12 would produce the minute 60.
    const int64_t t = 20240105090000 + int64_t(p.index) * 500;
    for (const ObservedSignal& o :
         zz.on_parent_close_eval(p.index, p.open, p.high, p.low, t, EntryKind::HlbandCloseBreak)) {
      got.push_back(observed(o));
    }
  }
  const SignalSource pb = SignalSource::PeakBottomBreakout;
  // With a tick of 1, a break is priced one tick beyond the level: peak 105 gives 106, bottom 85
  // gives 84 and peak 110 gives 111.
  EXPECT_EQ(got, (std::vector<Observed>{{0, {6, L, 106, false}, 6, 20240105093000, pb},
                                        {1, {7, S, 84, false}, 7, 20240105093500, pb},
                                        {2, {8, L, 111, false}, 8, 20240105094000, pb}}));
  EXPECT_EQ(zz.signal_seq, 3u);

  // A parent breaking both sides: consecutive indexes, the long first; the
  // sequence goes on from where its owner left it.
  R3RuntimeState both =
      R3RuntimeState::from_config_with_mintick(config(EntryKind::HlbandCloseBreak), 1);
  both.signal_seq = 7;
  std::vector<Parent> parents(kZigZag.begin(), kZigZag.begin() + 6);
  // Replaces parent 6 of the zig-zag by a bar from 70 to 130, which passes the peak 105 and the
  // bottom 85 at once. Both signals therefore carry the simultaneous flag, and they share one
  // parent index and one time.
  parents.push_back({6, 100, 130, 70, 100});
  got.clear();
  for (const Parent& p : parents) {
    for (const ObservedSignal& o : both.on_parent_close_eval(
             p.index, p.open, p.high, p.low, 20240105093000, EntryKind::HlbandCloseBreak)) {
      got.push_back(observed(o));
    }
  }
  EXPECT_EQ(got, (std::vector<Observed>{{7, {6, L, 106, true}, 6, 20240105093000, pb},
                                        {8, {6, S, 84, true}, 6, 20240105093000, pb}}));
}

TEST(R3RuntimeState, DispatchByEntryCode) {
  struct Case {
    const char* name;
    uint8_t code;
    std::vector<Parent> parents;
    std::vector<Observed> expected;
  };
  const SignalSource hl = SignalSource::HlBandBreakout, cb = SignalSource::CandleBreak,
                     pb = SignalSource::PeakBottomBreakout;
  // Parents start at 09:30 + 5 i.
  const std::vector<Case> cases = {
      {"1: below the band of the two before, the first break a short",
       1,
       {{0, 100, 110, 90, 100}, {1, 100, 110, 90, 100}, {2, 95, 100, 80, 85}},
       {{0, {2, S, 89, false}, 2, 20240105094000, hl}}},
      {"5: both sides of the zig-zag",
       5,
       {kZigZag.begin(), kZigZag.begin() + 7},
       {{0, {6, L, 106, false}, 6, 20240105100000, pb}}},
      {"6: the close counts for the colour",
       6,
       {{0, 95, 110, 90, 105}, {1, 100, 115, 85, 100}},
       {{0, {1, L, 111, true}, 1, 20240105093500, cb}, {1, {1, S, 89, true}, 1, 20240105093500, cb}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Candle parameters are handed to all three codes, but only code 6 builds a detector from
    // them.
    R3RuntimeState st = R3RuntimeState::from_config_full(config(entry_kind_of(c.code)), 1, {}, {},
                                                         CandleBreakParams{2, false, false});
    std::vector<Observed> got;
    for (const Parent& p : c.parents) {
      // 570 is 09:30, so parent 6 of the zig-zag starts at minute 600 and its signal is stamped
      // 10:00.
      const ConfirmedParentOutput rec = parent_at(p, 570 + 5 * static_cast<uint32_t>(p.index));
      for (const ObservedSignal& o :
           dispatch_parent_close(st, rec, std::nullopt, entry_kind_of(c.code))) {
        got.push_back(observed(o));
      }
    }
    EXPECT_EQ(got, c.expected);
  }
}

TEST(R3RuntimeState, CodesServedOnlyByTheirOwnVariant) {
  // Candle break: the plain evaluation reports nothing where the candle
  // variant reports both sides.
  const CandleBreakParams both_sides{2, false, false};
  R3RuntimeState plain =
      R3RuntimeState::from_config_full(config(EntryKind::CandleBreak), 1, {}, {}, both_sides);
  // This form has no argument for the close, which the candle detector needs. A second state is
  // used below so that these calls cannot influence the history the candle variant starts from.
  EXPECT_TRUE(
      plain.on_parent_close_eval(0, 95, 110, 90, 20240105093000, EntryKind::CandleBreak).empty());
  EXPECT_TRUE(
      plain.on_parent_close_eval(1, 100, 115, 85, 20240105093500, EntryKind::CandleBreak).empty());
  R3RuntimeState own =
      R3RuntimeState::from_config_full(config(EntryKind::CandleBreak), 1, {}, {}, both_sides);
  // Nothing is reported for the first parent, as there is no earlier candle whose high or low it
  // could break.
  EXPECT_TRUE(
      own.on_parent_close_eval_cb(0, 95, 110, 90, 105, 20240105093000, EntryKind::CandleBreak)
          .empty());
  EXPECT_EQ(
      own.on_parent_close_eval_cb(1, 100, 115, 85, 100, 20240105093500, EntryKind::CandleBreak)
          .size(),
      2u);

  // Opening range: a parent beyond a confirmed range breaks it only through
  // the variant with the start instant.
  R3RuntimeState ir =
      R3RuntimeState::from_config_with_ir(config(EntryKind::IrBreakout), 5, "09:00", "09:30");
  // Stores the range directly, with high 38002 and low 37950, instead of building it from minutes.
  // The high is off the tick grid of 5 on purpose of the check below: the break is expected at
  // 38005, a multiple of 5.
  ir.ir->store_confirmed(kJan5, 38002, 37950);
  EXPECT_TRUE(ir.on_parent_close_eval(1, 37995, 38010, 37960, 20240105094000, EntryKind::IrBreakout)
                  .empty());
  EXPECT_TRUE(ir.on_parent_close_eval_cb(1, 37995, 38010, 37960, 38000, 20240105094000,
                                         EntryKind::IrBreakout)
                  .empty());
  // The same parent as in the two empty calls. Those must neither use up the break nor take a
  // sequence number, since a long with index 0 is still expected here.
  const auto broke = ir.on_parent_close_eval_with_utc(1, 37995, 38010, 37960, 20240105094000,
                                                      utc_of(9, 40), EntryKind::IrBreakout);
  ASSERT_EQ(broke.size(), 1u);
  EXPECT_EQ(observed(broke[0]),
            (Observed{0, {1, L, 38005, false}, 1, 20240105094000, SignalSource::IrBreakout}));

  // Pullbacks: never through the plain evaluation.
  for (EntryKind kind :
       {EntryKind::HlbandPullback, EntryKind::IrPullback, EntryKind::SignalBarPullback}) {
    SCOPED_TRACE(int{code_of(kind)});
    R3RuntimeState pull = R3RuntimeState::from_config_with_ir(config(kind), 5, "09:00", "09:30");
    // Without this the empty results below would prove nothing, because a state with no detector
    // returns nothing either.
    ASSERT_TRUE(pull.pullback);
    for (const Parent& p : kZigZag) {
      EXPECT_TRUE(pull.on_parent_close_eval(p.index, p.open, p.high, p.low, 0, kind).empty());
    }
  }
  // The other variants hand the plain codes on.
  R3RuntimeState hl = R3RuntimeState::from_config(config(EntryKind::HlbandBreakout));
  // Parents 0, 1 and 2 go to one state through three different variants. The band has length 2, so
  // the short at parent 2, whose low 80 is under the band low 90, can appear only if the first two
  // calls really fed the band.
  EXPECT_TRUE(hl.on_parent_close_eval_pullback({0, 100, 110, 90, 100, 0, utc_of(9, 30)}, {},
                                               EntryKind::HlbandBreakout)
                  .empty());
  EXPECT_TRUE(
      hl.on_parent_close_eval_with_utc(1, 100, 110, 90, 0, utc_of(9, 35), EntryKind::HlbandBreakout)
          .empty());
  const auto short_break =
      hl.on_parent_close_eval_cb(2, 95, 100, 80, 85, 20240105094000, EntryKind::HlbandBreakout);
  ASSERT_EQ(short_break.size(), 1u);
  EXPECT_EQ(short_break[0].signal_kind, SignalSource::HlBandBreakout);
}

TEST(R3RuntimeState, WithoutADetectorEveryEvaluationIsEmpty) {
  struct Case {
    const char* name;
    uint8_t code;
    std::optional<std::string> start, end;
  };
  const std::vector<Case> cases = {
      {"3 with only the range start", 3, "09:00", std::nullopt},
      {"7", 7, "09:00", "09:30"},
      {"16", 16, "09:00", "09:30"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    R3RuntimeState st = R3RuntimeState::from_config_full(config(entry_kind_of(c.code)), 5, c.start,
                                                         c.end, CandleBreakParams{2, true, false});
    for (uint32_t m = 0; m <= 30; ++m) {
      const auto [none, parent] =
          st.on_1m_close(synthetic::make_bar(ct::DateTime{kJan5, 9, m, 0}, 37950, 38000, 37900, 37950));
      EXPECT_TRUE(none.empty());
    }
    // Evaluates with the codes of other detectors as well as the state's own, so a code whose
    // detector is absent must yield an empty list and never read an empty optional.
    for (uint8_t code : {uint8_t{1}, uint8_t{3}, uint8_t{5}, uint8_t{6}, uint8_t{11}, uint8_t{13},
                         uint8_t{15}, c.code}) {
      for (const Parent& p : kZigZag) {
        const ConfirmedParentOutput rec = parent_at(p, 575 + 5 * static_cast<uint32_t>(p.index));
        const EntryKind kind = entry_kind_of(code);
        EXPECT_TRUE(
            dispatch_parent_close(st, rec, std::vector<double>{38100, 37800}, kind).empty());
        EXPECT_TRUE(st.on_parent_close_eval(p.index, p.open, p.high, p.low, 0, kind).empty());
      }
    }
    // Empty evaluations must not advance the numbering.
    EXPECT_EQ(st.signal_seq, 0u);
  }
}

TEST(R3RuntimeState, MinutesFeedTheStreamerAndTheOpeningRanges) {
  // Code 3: the minutes build the range 09:00-09:30 and the parents; the
  // parent 09:35 breaks the range.
  R3RuntimeState ir =
      R3RuntimeState::from_config_with_ir(config(EntryKind::IrBreakout), 5, "09:00", "09:30");
  std::vector<ConfirmedParentOutput> parents;
  // Forty-two minutes make eight full parents, 09:00 to 09:35, plus minutes 40 and 41. The high
  // rises to 38050 from minute 35 on, after the range has ended, so the range high stays 38000.
  for (uint32_t m = 0; m <= 41; ++m) {
    const int64_t high = m < 35 ? 38000 : 38050;
    const auto [none, parent] =
        ir.on_1m_close(synthetic::make_bar(ct::DateTime{kJan5, 9, m, 0}, 37990, high, 37950, 37990));
    EXPECT_TRUE(none.empty());
    if (parent) parents.push_back(*parent);
  }
  ASSERT_EQ(parents.size(), 8u);
  EXPECT_EQ(parents[7].start_datetime_i14, 20240105093500);
  std::vector<Observed> got;
  // Parents are evaluated after all the minutes are in. Parents 0 to 6 have a high of 38000 and do
  // not reach 38005, one tick above the range, so parent 7 gives the single signal.
  for (const ConfirmedParentOutput& p : parents) {
    for (const ObservedSignal& o :
         dispatch_parent_close(ir, p, std::nullopt, EntryKind::IrBreakout)) {
      got.push_back(observed(o));
    }
  }
  EXPECT_EQ(got, (std::vector<Observed>{
                     {0, {7, L, 38005, false}, 7, 20240105093500, SignalSource::IrBreakout}}));

  // The data ends two minutes into the parent 09:40.
  const auto [none, partial] = ir.flush_at_data_end();
  EXPECT_TRUE(none.empty());
  ASSERT_TRUE(partial);
  EXPECT_EQ(partial->parent_index, 8u);
  EXPECT_EQ(partial->first_1m_index, 40u);
  EXPECT_EQ(partial->last_1m_index, 41u);
  // The first flush hands over the unfinished parent, so a second one has nothing left to return.
  EXPECT_EQ(ir.flush_at_data_end().second, std::nullopt);

  // Code 13: the minutes reach the pullback's opening-range base.
  DetectorConfig two = config(EntryKind::IrPullback);
  two.pullback_confirm_bars = 2;
  two.pullback_offset = 0.0;
  R3RuntimeState pull = R3RuntimeState::from_config_with_ir(two, 5, "09:00", "09:30");
  for (uint32_t m = 0; m <= 30; ++m) {
    // The returned parents are ignored: these calls serve to build the range 37900 to 38000, and
    // the parents to evaluate are written by hand below.
    pull.on_1m_close(synthetic::make_bar(ct::DateTime{kJan5, 9, m, 0}, 37950, 38000, 37900, 37950));
  }
  // Parent 0 stays inside the range, parents 1 and 2 close above 38000 at 38010 and 38020, which
  // meets the two confirming bars, and parent 3 falls back to 37995. The short is expected there,
  // at 570 + 15 minutes, or 09:45.
  const std::vector<Parent> back = {{0, 37950, 37990, 37910, 37950},
                                    {1, 37990, 38015, 37985, 38010},
                                    {2, 38010, 38030, 38005, 38020},
                                    {3, 38005, 38010, 37990, 37995}};
  got.clear();
  for (const Parent& p : back) {
    const ConfirmedParentOutput rec = parent_at(p, 570 + 5 * static_cast<uint32_t>(p.index));
    for (const ObservedSignal& o :
         dispatch_parent_close(pull, rec, std::nullopt, EntryKind::IrPullback)) {
      got.push_back(observed(o));
    }
  }
  EXPECT_EQ(got, (std::vector<Observed>{
                     {0, {3, S, 37995, false}, 3, 20240105094500, SignalSource::IrPullback}}));
}

}  // namespace
