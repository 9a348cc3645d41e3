/*
 * Checks how a time window over 1-second bars becomes a half-open pair of record indexes.
 * source_of packs a list of seconds into an in-memory source, and one table runs windows over five
 * bars with a gap. A window without bars gives two equal indexes: {0, 0} when from is not before
 * to, otherwise the place where a search ends.
 */
#include "zu225_vavivavu/engine/bars_1s/window.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

namespace b1s = zu225_vavivavu::engine::bars_1s;

b1s::Bars1sSource source_of(const std::vector<int64_t>& seconds) {
  std::vector<b1s::Bar1s> bars;
  for (const int64_t s : seconds) {
    b1s::Bar1s b;
    b.datetime_i = s;
    b.open = b.high = b.low = b.close = 38000;
    bars.push_back(b);
  }
  auto source = b1s::Bars1sSource::from_bars(std::move(bars));
  EXPECT_TRUE(source);
  return std::move(*source);
}

TEST(Bars1sWindow, IndexRangeOfAHalfOpenWindow) {
  // A gap between 09:00:02 and 09:00:10.
  const b1s::Bars1sSource s =
      source_of({20240105090000, 20240105090001, 20240105090002, 20240105090010, 20240105090011});
  struct Case {
    const char* name;
    int64_t from, to;
    std::pair<uint64_t, uint64_t> expected;
  };
  // In the gap case both bounds land on index 3, the 09:00:10 bar, since it is the first one not
  // before either of them.
  const std::vector<Case> cases = {
      {"everything", 20240105085959, 20240105090012, {0, 5}},
      {"the end is left out", 20240105090000, 20240105090002, {0, 2}},
      {"a window inside the gap", 20240105090003, 20240105090009, {3, 3}},
      {"before the first bar", 20240105080000, 20240105090000, {0, 0}},
      {"after the last bar", 20240105090012, 20240105100000, {5, 5}},
      {"from equal to to", 20240105090001, 20240105090001, {0, 0}},
      {"from after to", 20240105090010, 20240105090001, {0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(b1s::window::index_range(s, c.from, c.to), c.expected);
  }
  EXPECT_EQ(b1s::window::index_range(b1s::Bars1sSource{}, 0, 99999999999999),
            (std::pair<uint64_t, uint64_t>{0, 0}));
}

}  // namespace
