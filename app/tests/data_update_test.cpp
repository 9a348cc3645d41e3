/*
 * Pins down how incoming bars merge into stored ones by time and source, how that merge is
 * counted, and how bars inside a range are filtered out. Tables with hand-worked results fix the
 * rules. Seeded random rounds then compare merge_bars_with_source with merge_by_map, a plain
 * second implementation, and compare the counts from meet_merge and decide_meetings with those of
 * the real merge. Times are Unix seconds, and in most tests the price tells which bar survived.
 */
#include "data_update.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "zu225_vavivavu/platform/civil_time.hpp"
#include "zu225_vavivavu/testing/synthetic_bars.hpp"

namespace kovalin::data_update {
namespace {

namespace ct = zu225_vavivavu::platform::civil_time;
namespace synthetic = zu225_vavivavu::testing::synthetic_bars;
using Keys = std::vector<int64_t>;
using Sources = std::unordered_map<int64_t, std::string>;

// From this second on, inclusive, an official bar may replace a user bar; one minute earlier it
// may not. The tables and the map model rely on the merge using the same limit.
constexpr int64_t kBoundary = 1'703'835'000;

// One price fills the whole bar, so comparing bars shows which of two at the same time was kept.
OhlcBar bar(int64_t ts, int64_t price) {
  return synthetic::flat_bar(ct::jst_from_unix_seconds(ts), price);
}

// Keeps the order of the bars, so comparing the result checks order as well as membership.
Keys keys(const std::vector<OhlcBar>& bars) {
  Keys out;
  for (const OhlcBar& b : bars) out.push_back(ct::to_unix_seconds(b.datetime));
  return out;
}

TEST(MergeBarsWithSource, WithoutStoredBarsEveryBarIsInsertedInTimeOrder) {
  const std::vector<OhlcBar> incoming = {bar(300, 3), bar(100, 1), bar(200, 2)};
  const MergeWithSourceResult r = merge_bars_with_source({}, {}, incoming, "user");
  EXPECT_EQ(r.bars, (std::vector<OhlcBar>{bar(100, 1), bar(200, 2), bar(300, 3)}));
  // The bars come out sorted, but the inserted times stay in the order the bars arrived.
  EXPECT_EQ(r.inserted, (Keys{300, 100, 200}));
  EXPECT_TRUE(r.updated.empty());
  EXPECT_TRUE(r.skipped.empty());
}

TEST(MergeBarsWithSource, TheStoredSourceDecidesAtEveryHeldTime) {
  const int64_t before = kBoundary - 60;
  const int64_t at = kBoundary;
  struct Case {
    const char* present;  // nullptr: no row
    const char* incoming;
    int64_t ts;
    // False means the incoming bar is skipped and the stored one stays.
    bool replaced;
  };
  // A stored bar without a source row counts as official, so user data cannot replace it. Names
  // match exactly: "User" and "OFFICIAL" replace nothing, and a bar held by "other" stays against
  // both sources.
  for (const Case& c : {
           Case{"official", "official", before, true},
           Case{"official", "user", at, false},
           Case{"user", "user", before, true},
           Case{"user", "official", before, false},
           Case{"user", "official", at, true},
           Case{nullptr, "user", at, false},
           Case{nullptr, "official", before, true},
           Case{"user", "User", at, false},
           Case{"official", "OFFICIAL", at, false},
           Case{"other", "official", at, false},
           Case{"other", "user", at, false},
       }) {
    Sources sources;
    if (c.present != nullptr) sources.emplace(c.ts, c.present);
    const std::vector<OhlcBar> stored = {bar(c.ts, 1)};
    // The stored bar has price 1 and the incoming one price 2, so the surviving price names the
    // winner.
    const MergeWithSourceResult r =
        merge_bars_with_source(stored, sources, std::vector<OhlcBar>{bar(c.ts, 2)}, c.incoming);
    const std::string label = std::string(c.present ? c.present : "(none)") + " <- " + c.incoming +
                              " at " + std::to_string(c.ts);
    EXPECT_EQ(r.bars, (std::vector<OhlcBar>{bar(c.ts, c.replaced ? 2 : 1)})) << label;
    EXPECT_EQ(r.updated, c.replaced ? Keys{c.ts} : Keys{}) << label;
    EXPECT_EQ(r.skipped, c.replaced ? Keys{} : Keys{c.ts}) << label;
    EXPECT_TRUE(r.inserted.empty()) << label;
  }
}

TEST(MergeBarsWithSource, ABarInsertedByTheSameMergeCountsAsOfficial) {
  // The first bar at 600 is inserted and has no source row, so the second meets it as official:
  // "user" is skipped, "official" replaces it. One time can therefore stand in two of the result
  // lists.
  const std::vector<OhlcBar> twice = {bar(600, 1), bar(600, 2)};
  const MergeWithSourceResult user = merge_bars_with_source({}, {}, twice, "user");
  EXPECT_EQ(user.bars, (std::vector<OhlcBar>{bar(600, 1)}));
  EXPECT_EQ(user.inserted, Keys{600});
  EXPECT_EQ(user.skipped, Keys{600});

  const MergeWithSourceResult official = merge_bars_with_source({}, {}, twice, "official");
  EXPECT_EQ(official.bars, (std::vector<OhlcBar>{bar(600, 2)}));
  EXPECT_EQ(official.inserted, Keys{600});
  EXPECT_EQ(official.updated, Keys{600});
}

TEST(MergeBarsWithSource, OfStoredBarsAtOneTimeTheLaterIsKept) {
  // Both bars at 120 are stored; price 3 comes later and wins. This clean-up is not reported as an
  // update, and only 240 counts as inserted.
  const std::vector<OhlcBar> stored = {bar(60, 1), bar(120, 2), bar(120, 3), bar(180, 4)};
  const MergeWithSourceResult r =
      merge_bars_with_source(stored, {}, std::vector<OhlcBar>{bar(240, 5)}, "official");
  EXPECT_EQ(r.bars, (std::vector<OhlcBar>{bar(60, 1), bar(120, 3), bar(180, 4), bar(240, 5)}));
  EXPECT_EQ(r.inserted, Keys{240});
}

// The merge as one ordered map of every time, for series in any order.
MergeWithSourceResult merge_by_map(const std::vector<OhlcBar>& stored, const Sources& sources,
                                   const std::vector<OhlcBar>& incoming,
                                   const std::string& source) {
  std::map<int64_t, OhlcBar> by_time;
  // Assigning over an earlier entry makes the later of two stored bars at one time win.
  for (const OhlcBar& b : stored) by_time.insert_or_assign(ct::to_unix_seconds(b.datetime), b);
  MergeWithSourceResult out;
  for (const OhlcBar& b : incoming) {
    const int64_t k = ct::to_unix_seconds(b.datetime);
    // Bars inserted earlier in this loop are found too, so a repeat within incoming meets the
    // first of its kind.
    auto [it, inserted] = by_time.try_emplace(k, b);
    if (inserted) {
      out.inserted.push_back(k);
      continue;
    }
    // The rows are never changed by the merge. An inserted time without a row is thus official for
    // its repeats, while one that has a row follows that row.
    const auto known = sources.find(k);
    const std::string present = known == sources.end() ? "official" : known->second;
    // Any present source other than "official" and "user" ends in false, so its bar is never
    // replaced.
    const bool replace =
        present == "official"
            ? source == "official"
            : present == "user" && (source == "user" || (source == "official" && k >= kBoundary));
    if (replace) {
      it->second = b;
      out.updated.push_back(k);
    } else {
      out.skipped.push_back(k);
    }
  }
  for (auto& [k, b] : by_time) out.bars.push_back(b);
  return out;
}

// Forty minutes about the boundary: each minute stored, incoming or both,
// with a random provenance or none.
struct MergeInputs {
  std::vector<OhlcBar> stored;
  std::vector<OhlcBar> incoming;
  Sources sources;
};

MergeInputs random_merge_inputs(std::mt19937_64& rng) {
  static const char* const kinds[] = {"official", "user", "other", nullptr};
  MergeInputs in;
  // The start lies between 600 seconds before the boundary and 540 after it, so some rounds cross
  // the boundary and others lie wholly past it.
  const int64_t start = kBoundary - 600 + static_cast<int64_t>(rng() % 20) * 60;
  for (int64_t t = start; t < start + 40 * 60; t += 60) {
    // 0 gives an incoming bar only, 1 a stored bar only, 2 and 3 both, so about half the minutes
    // meet.
    const uint64_t pick = rng() % 4;
    if (pick != 0) in.stored.push_back(bar(t, 1));
    if (pick != 1) in.incoming.push_back(bar(t, 2));
    // Drawn independently of pick, so a row may exist for a time that has no stored bar.
    if (const char* kind = kinds[rng() % 4]) in.sources.emplace(t, kind);
  }
  return in;
}

TEST(MergeBarsWithSource, SeriesInTimeOrderMergeAsThroughTheMap) {
  // The fixed seed repeats the same inputs on every run, so a reported round number can be
  // reproduced.
  std::mt19937_64 rng(7);
  for (int round = 0; round < 200; ++round) {
    auto [stored, incoming, sources] = random_merge_inputs(rng);
    for (const std::string& source : {std::string("user"), std::string("official")}) {
      EXPECT_EQ(merge_bars_with_source(stored, sources, incoming, source),
                merge_by_map(stored, sources, incoming, source))
          << "round " << round << " " << source;
    }
  }
}

// Inserted and updated shrink to counts, but the skipped times stay a list, so their order is
// compared too.
MergeCounts counts_of(const MergeWithSourceResult& merged) {
  return {merged.inserted.size(), merged.updated.size(), merged.skipped};
}

TEST(MergeMeetingsDecided, CountsWhatTheMergeDoes) {
  const int64_t at = kBoundary;
  struct Case {
    const char* name;
    std::vector<OhlcBar> stored;
    Sources sources;
    std::vector<OhlcBar> incoming;
    const char* source;
    // In the order inserted, updated, skipped times.
    MergeCounts want;
  };
  // In the "incoming repeated and out of order" case, 300 is inserted, then updated by its repeat
  // because its row says user. 60 has no row, so it is official and skipped. 240 is inserted, and
  // its repeat is skipped for the same reason. That gives {2, 1, {60, 240}}.
  const std::vector<Case> cases = {
      {"nothing stored", {}, {}, {bar(120, 1), bar(60, 1)}, "user", {2, 0, {}}},
      {"nothing incoming", {bar(60, 1)}, {}, {}, "user", {0, 0, {}}},
      {"all after", {bar(60, 1), bar(120, 1)}, {}, {bar(180, 2), bar(240, 2)}, "user", {2, 0, {}}},
      {"all before", {bar(600, 1)}, {}, {bar(60, 2), bar(120, 2)}, "official", {2, 0, {}}},
      {"official held, user incoming",
       {bar(60, 1), bar(120, 1), bar(180, 1)},
       {},
       {bar(120, 2), bar(240, 2)},
       "user",
       {1, 0, {120}}},
      {"user held, user incoming",
       {bar(60, 1), bar(120, 1)},
       {{60, "user"}, {120, "user"}},
       {bar(60, 2), bar(90, 2), bar(120, 2)},
       "user",
       {1, 2, {}}},
      {"user held, official from the boundary",
       {bar(at - 60, 1), bar(at, 1)},
       {{at - 60, "user"}, {at, "user"}},
       {bar(at - 60, 2), bar(at, 2)},
       "official",
       {0, 1, {at - 60}}},
      {"stored with a repeat",
       {bar(60, 1), bar(120, 1), bar(120, 2), bar(180, 1)},
       {},
       {bar(120, 3), bar(150, 3)},
       "official",
       {1, 1, {}}},
      {"incoming repeated and out of order",
       {bar(60, 1)},
       {{300, "user"}},
       {bar(300, 2), bar(60, 2), bar(300, 3), bar(240, 2), bar(240, 4)},
       "user",
       {2, 1, {60, 240}}},
      {"stored out of order",
       {bar(180, 1), bar(60, 1)},
       {},
       {bar(60, 2), bar(120, 2), bar(180, 2)},
       "user",
       {1, 0, {60, 180}}},
  };
  for (const Case& c : cases) {
    // meet_merge sees only the bars; sources and the incoming source enter in decide_meetings. The
    // result is checked against the table and against the real merge, so the two cannot drift
    // apart.
    const MergeCounts got =
        decide_meetings(meet_merge(c.stored, c.incoming), c.sources, c.source);
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_EQ(got, counts_of(merge_bars_with_source(c.stored, c.sources, c.incoming, c.source)))
        << c.name;
  }
}

TEST(MergeMeetingsDecided, AgreesWithTheMergeInAnyOrder) {
  std::mt19937_64 rng(11);
  for (int round = 0; round < 300; ++round) {
    auto [stored, incoming, sources] = random_merge_inputs(rng);
    // A third of the rounds in time order, the others with repeats, one
    // side or both shuffled.
    const uint64_t shape = rng() % 3;
    // Shape 0 leaves both series in order, 1 disturbs incoming, 2 disturbs both. The repeat is
    // added before the shuffle so it can land anywhere, and the empty check prevents a modulo by
    // zero.
    if (shape != 0 && !incoming.empty()) {
      incoming.push_back(incoming[rng() % incoming.size()]);
      std::shuffle(incoming.begin(), incoming.end(), rng);
    }
    if (shape == 2 && !stored.empty()) {
      stored.push_back(stored[rng() % stored.size()]);
      std::shuffle(stored.begin(), stored.end(), rng);
    }
    for (const std::string& source : {std::string("user"), std::string("official")}) {
      EXPECT_EQ(decide_meetings(meet_merge(stored, incoming), sources, source),
                counts_of(merge_bars_with_source(stored, sources, incoming, source)))
          << "round " << round << " " << source;
    }
  }
}

TEST(FilterBarsOutsideRange, BoundsAreInsideAndTheOrderIsKept) {
  const std::vector<OhlcBar> range = {bar(100, 1), bar(150, 1), bar(200, 1)};
  const std::vector<OhlcBar> bars = {bar(201, 1), bar(99, 1),  bar(100, 1),
                                     bar(150, 1), bar(200, 1), bar(50, 1)};
  // 100 and 200 equal the bounds and count as inside with 150. The rest keep their input order:
  // 201 is after, 99 and 50 before.
  const OutsideRangeResult r = filter_bars_outside_range(range, bars);
  EXPECT_EQ(keys(r.bars), (Keys{201, 99, 50}));
  EXPECT_EQ(r.before, 2u);
  EXPECT_EQ(r.after, 1u);
  EXPECT_EQ(r.inside, 3u);
}

TEST(FilterBarsOutsideRange, TheRangeIsItsFirstAndLastElement) {
  // Not a search for the extremes: a range out of order spans nothing.
  const std::vector<OhlcBar> range = {bar(200, 1), bar(100, 1)};
  const OutsideRangeResult r =
      filter_bars_outside_range(range, std::vector<OhlcBar>{bar(150, 1), bar(250, 1)});
  EXPECT_EQ(keys(r.bars), (Keys{150, 250}));
  // 150 is below the first element, 200, and above the last, 100, yet counts as before: that test
  // comes first. 250 is not below 200, so it counts as after.
  EXPECT_EQ(r.before, 1u);
  EXPECT_EQ(r.after, 1u);
  EXPECT_EQ(r.inside, 0u);
}

TEST(FilterBarsOutsideRange, WithoutRangeBarsEverythingIsKept) {
  const std::vector<OhlcBar> bars = {bar(300, 1), bar(100, 2)};
  // Without bounds no bar is before, after or inside, so all three counts stay zero although both
  // bars are kept.
  EXPECT_EQ(filter_bars_outside_range({}, bars), (OutsideRangeResult{bars, 0, 0, 0}));
}

}  // namespace
}  // namespace kovalin::data_update
