// The pure parts of the status module and the router: the feed choice, the
// path-segment encoding, the user-activity rule and the input readers.

#include "server/status.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

#include "../local_db/fixture.hpp"
#include "server/router.hpp"

namespace kovalin::server {
namespace {

namespace fs = std::filesystem;

// The whole value has to match, in upper or lower case and without trimming, so a space before or
// after it turns the feed off. An unset variable counts as off too.
TEST(UseLocalFeed, OnlyOneOrTrue) {
  struct Case {
    const char* value;
    bool expected;
  };
  const Case cases[] = {{"1", true},  {"true", true}, {"TRUE", true}, {"TrUe", true},
                        {"yes", false}, {"0", false}, {"", false},    {" 1", false},
                        {"true ", false}, {"11", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    ::setenv("ZI225_USE_LOCAL_FEED", c.value, 1);
    // The environment is read on each call. A value remembered from the first case would fail the
    // later ones.
    EXPECT_EQ(use_local_feed(), c.expected);
  }
  ::unsetenv("ZI225_USE_LOCAL_FEED");
  EXPECT_FALSE(use_local_feed());
}

TEST(ResolveFeedDir, AnEntryInTheMarketRootWins) {
  local_db::testing::TempDir dir;
  const fs::path instrument = dir.path() / "market" / "zi225";
  fs::create_directories(instrument);
  // The feed entry sits beside the instrument directory, so the function has to look in the parent
  // of the path it is given.
  const fs::path feed = dir.path() / "market" / "update_test_feed";
  std::ofstream(feed) << "a file counts too";
  EXPECT_EQ(resolve_feed_dir(instrument), feed);
}

TEST(EncodePathSegment, KeepsOnlyUnreservedLettersDigitsAndMarks) {
  EXPECT_EQ(encode_path_segment("abc-_~XYZ09"), "abc-_~XYZ09");
  // Dots are escaped although URLs allow them plain, so `..` cannot act as a step up in the path.
  EXPECT_EQ(encode_path_segment("../x?y#z"), "%2E%2E%2Fx%3Fy%23z");
  EXPECT_EQ(encode_path_segment("a b%"), "a%20b%25");
  // Escaping works on UTF-8 bytes, three for this letter.
  EXPECT_EQ(encode_path_segment("あ"), "%E3%81%82");
}

TEST(UserActivity, PrefixesOfThePath) {
  struct Case {
    const char* path;
    bool expected;
  };
  // The match respects case and needs what follows the prefix: `/api/backtest` without a slash is
  // not activity. Polling for progress and cancelling do not count, while starting a run does.
  const Case cases[] = {
      {"/api/backtest/run", true},       {"/api/optimize/run", true},
      {"/api/optimize/progress", false}, {"/api/optimize/cancel", false},
      {"/api/wfo/run", true},            {"/api/chart/data", true},
      {"/api/chart/filtered-bars", true}, {"/api/chart/day-features", true},
      {"/api/chart/tag-rules/apply-all", true}, {"/api/chart/tags", false},
      {"/api/r2/replay/session/step", true}, {"/api/diagnostics/bar-trace", true},
      {"/api/stats/run", false},         {"/api/market-data/trading-days", false},
      {"/api/Backtest/run", false},      {"/api/backtest", false},
      {"/", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_user_activity_path(c.path), c.expected) << c.path;
  }
}

TEST(QueryObject, TextsDecodedAndRepeatsRefused) {
  // `+` becomes a space, a name without `=` gets an empty text, and the empty pair between `&&` is
  // skipped.
  auto ok = query_object("a=1&b=x+y%21&c&&d=");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(json::to_text(*ok), R"({"a":"1","b":"x y!","c":"","d":""})");
  EXPECT_EQ(query_object("a=1&a=2").error(), "duplicate field `a`");
  EXPECT_FALSE(query_object("a=%zz"));
  // The escape is well formed, but the byte FF cannot occur in UTF-8.
  EXPECT_FALSE(query_object("a=%FF"));
}

TEST(PathI64, NumbersOnly) {
  Request r;
  // 9223372036854775808 is one more than the largest int64_t, so overflow is refused and not
  // wrapped.
  for (const char* bad : {"abc", "1.5", "", "9223372036854775808", "1e3", "+-1", " 1"}) {
    r.params = {{"id", bad}};
    auto v = path_i64(r, "id");
    ASSERT_FALSE(v) << bad;
    EXPECT_EQ(v.error().status, 400);
    EXPECT_TRUE(v.error().body.starts_with("Invalid URL: ")) << v.error().body;
  }
  // The same digits with a minus sign are the smallest int64_t and must be read.
  r.params = {{"id", "-9223372036854775808"}};
  EXPECT_EQ(path_i64(r, "id").value(), INT64_MIN);
  r.params = {{"id", "+7"}};
  EXPECT_EQ(path_i64(r, "id").value(), 7);
}

}  // namespace
}  // namespace kovalin::server
