// The statistics answers of a small table of runs over a few synthetic days
// (a US holiday among them, some prices with fractions), kept as golden
// texts so that a change of how the answers are computed or written is
// proven not to change a single byte.
//
// KOVALIN_WRITE_GOLDEN=1 in the environment writes the file from the answers
// at hand instead of comparing them (and the test then fails, so that a
// rewrite is never mistaken for a pass). Run from `app/`, as ctest does.

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "../../../engine/tests/engine/backtest_v2/golden.hpp"
#include "await_reply.hpp"
#include "day_fixture.hpp"
#include "server/stats_api.hpp"
#include "zu225_vavivavu/platform/civil_time.hpp"
#include "zu225_vavivavu/platform/decimal.hpp"

namespace kovalin::server::stats_api {
namespace {

namespace decimal = zu225_vavivavu::platform::decimal;
namespace synthetic_bars = testing::synthetic_bars;

constexpr const char* kFile = "tests/server/golden/stats.txt.gz";

using zu225_vavivavu::engine::backtest_v2::golden::read_gz;
using zu225_vavivavu::engine::backtest_v2::golden::write_gz;
using zu225_vavivavu::engine::backtest_v2::golden::writing;

/// One line per case: the request body, a tab, the status and the answer.
std::map<std::string, std::string> decode(const std::string& text) {
  std::map<std::string, std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    const size_t tab = text.find('\t', at);
    const size_t end = text.find('\n', at);
    if (tab == std::string::npos || end == std::string::npos || tab > end) break;
    out[text.substr(at, tab - at)] = text.substr(tab + 1, end - tab - 1);
    at = end + 1;
  }
  return out;
}

/// Thanksgiving week with every 37th bar's high raised by 2.5 and its close
/// put a quarter below that, so that fractions and uneven bars are written.
std::vector<OhlcBar> fixture_bars() {
  auto bars =
      synthetic_bars::minute_bars({.first = {2024, 11, 27}, .last = {2024, 11, 29}, .seed = 5});
  const decimal::Decimal raise = *decimal::parse("2.5");
  const decimal::Decimal quarter = *decimal::parse("0.25");
  for (size_t i = 0; i < bars.size(); i += 37) {
    bars[i].high = *decimal::add(bars[i].high, raise);
    bars[i].close = *decimal::sub(bars[i].high, quarter);
  }
  return bars;
}

const char* const kRequests[] = {
    R"({"kind":"candle","timeframe_minutes":1})",
    R"({"kind":"candle","timeframe_minutes":1,"from":"2024-11-28","to":"2024-11-28"})",
    R"({"kind":"candle","timeframe_minutes":1,"from":"2024-11-29"})",
    R"({"kind":"candle","timeframe_minutes":5})",
    R"({"kind":"candle","timeframe_minutes":7,"to":"2024-11-28"})",
    R"({"kind":"candle","timeframe_minutes":240})",
    R"({"kind":"candle","timeframe_minutes":1,"from":"2025-01-06"})",
    R"({"kind":"pb_wave","timeframe_minutes":1,"hl_length":20,"mintick":5})",
    R"({"kind":"pb_wave","timeframe_minutes":1,"hl_length":10,"mintick":5,"from":"2024-11-28","to":"2024-11-28"})",
    R"({"kind":"pb_wave","timeframe_minutes":1,"hl_length":5,"mintick":2.5,"to":"2024-11-28"})",
    R"({"kind":"pb_wave","timeframe_minutes":5,"hl_length":5,"mintick":5,"from":"2024-11-28"})",
    R"({"kind":"pb_wave","timeframe_minutes":15,"hl_length":3,"mintick":5})",
    R"({"kind":"pb_wave","timeframe_minutes":1440,"hl_length":2,"mintick":5})",
};

/// The answers of every request, each keyed by `prefix` and its body.
void answer_all(testing::DayState& d, const std::string& prefix,
                std::vector<std::pair<std::string, std::string>>& out) {
  for (const char* body : kRequests) {
    Request req;
    req.method = Method::Post;
    req.target = req.path = "/api/stats/run";
    req.headers.push_back({"content-type", "application/json"});
    req.body = body;
    const Response r = await(d.router.dispatch(req));
    EXPECT_EQ(r.status, 200) << prefix << body << " → " << r.body.substr(0, 200);
    out.emplace_back(prefix + body, std::to_string(r.status) + " " + r.body);
  }
}

void check(const std::vector<std::pair<std::string, std::string>>& results) {
  if (writing()) {
    std::string text;
    for (const auto& [name, answer] : results) text += name + "\t" + answer + "\n";
    write_gz(kFile, text);
    FAIL() << "golden answers written to " << kFile << "; run again without KOVALIN_WRITE_GOLDEN";
  }
  const std::string stored = read_gz(kFile);
  ASSERT_FALSE(stored.empty()) << "no golden file " << kFile << " (run from app/)";
  const auto expected = decode(stored);
  EXPECT_EQ(expected.size(), results.size());
  for (const auto& [name, answer] : results) {
    const auto it = expected.find(name);
    if (it == expected.end()) {
      ADD_FAILURE() << name << ": not in " << kFile;
      continue;
    }
    if (it->second == answer) continue;
    size_t at = 0;
    while (at < answer.size() && at < it->second.size() && answer[at] == it->second[at]) ++at;
    const size_t from = at < 80 ? 0 : at - 80;
    ADD_FAILURE() << name << ": differs at byte " << at
                  << "\n  golden: " << it->second.substr(from, 160)
                  << "\n  now:    " << answer.substr(from, 160);
  }
}

TEST(StatsGolden, AnswersStayByteIdentical) {
  testing::DayState d;
  d.load(fixture_bars());
  std::vector<std::pair<std::string, std::string>> results;
  answer_all(d, "", results);
  // The same requests with the earlier bars hidden from 09:00:30 on the 28th.
  const int64_t cut =
      zu225_vavivavu::platform::civil_time::unix_seconds_from_jst({{2024, 11, 28}, 9, 0, 30});
  {
    std::unique_lock lock(d.state.visible_start->lock);
    d.state.visible_start->value = VisibleStart{cut, "2024-11-28", true};
  }
  answer_all(d, "cut ", results);
  check(results);
}

}  // namespace
}  // namespace kovalin::server::stats_api
