// Replays of both engines (the live-style driver and the dry tick replay of
// mode "r4") with indicator filters of many condition words, mirrored and
// given sell words, on the parents' timeframe, the PB trend and higher
// timeframes, kept as golden texts: a change of how the replay reads its
// conditions must not change a single event, trade or refusal.
//
// KOVALIN_WRITE_GOLDEN=1 in the environment writes the file instead of
// comparing (and fails, so a rewrite is never taken for a pass). Run from
// `engine/`, as ctest does.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "zu225_vavivavu/models/strategy_json/convert.hpp"
#include "zu225_vavivavu/platform/decimal.hpp"
#include "zu225_vavivavu/platform/json.hpp"
#include "zu225_vavivavu/r2/live/r4_replay_core.hpp"
#include "zu225_vavivavu/r2/replay_run.hpp"
#include "zu225_vavivavu/r2/runtime_detector/mtf_filter_rt.hpp"
#include "zu225_vavivavu/r2/runtime_detector/pb_trend_filter_rt.hpp"
#include "zu225_vavivavu/testing/bars_1s_image.hpp"
#include "zu225_vavivavu/testing/golden_texts.hpp"
#include "zu225_vavivavu/testing/synthetic_bars.hpp"

namespace {

namespace ct = zu225_vavivavu::platform::civil_time;
namespace golden = zu225_vavivavu::testing::golden_texts;
namespace json = zu225_vavivavu::platform::json;
namespace mtf = zu225_vavivavu::r2::runtime_detector::mtf_filter_rt;
namespace pbf = zu225_vavivavu::r2::runtime_detector::pb_trend_filter_rt;
namespace r4 = zu225_vavivavu::r2::live::r4_replay_core;
namespace rr = zu225_vavivavu::r2::replay_run;
namespace sj = zu225_vavivavu::models::strategy_json;
namespace synthetic = zu225_vavivavu::testing::synthetic_bars;
using zu225_vavivavu::engine::bars_1s::Bar1s;
using zu225_vavivavu::models::backtest::BacktestRequest;
using zu225_vavivavu::models::market_data::OhlcBar;
using zu225_vavivavu::r2::types::R2Direction;

// Each test keeps its own golden file. This one holds two texts a case, under "r2_" and "r4_"
// names. The next holds one text a case, under the bare case name.
constexpr const char* kFile = "tests/r2/golden/replay_filters.txt";
constexpr const char* kVerdictsFile = "tests/r2/golden/runtime_filter_verdicts.txt";

// Three hours of synthetic seconds from the day session's open and the
// minutes of the day before them as the warm-up.
struct Day {
  // Ascending seconds of a half-open range: the bar at the start is in, the bar three hours later
  // is out.
  std::vector<Bar1s> seconds;
  // Filled in the same loop as minutes, so it is exactly the leading part of that vector as long
  // as the minute bars come in time order. verdicts_of relies on this when it starts reading at
  // warmup.size().
  std::vector<OhlcBar> warmup;
  // The warm-up and the minutes of the seconds.
  std::vector<OhlcBar> minutes;
};

// Built on the first call and then shared by both tests and every case. It is handed out as const
// because a change made for one case would reach all the later ones.
const Day& replay_day() {
  static const Day day = [] {
    synthetic::Options options;
    options.first = {2024, 11, 5};
    options.last = {2024, 11, 6};
    // The bars depend on this seed and on the dates above, so changing either makes every stored
    // text stale.
    options.seed = 11;
    // 23:45 UTC on 5 November is 08:45 on 6 November at +09:00, which is why r2_text passes the
    // 6th as its date.
    const ct::DateTime from{{2024, 11, 5}, 23, 45, 0};
    const std::vector<OhlcBar> utc_seconds = synthetic::second_bars(options, from);
    // The loop below takes record i from this source but its time from utc_seconds[i], so the two
    // must keep the same order, with one record for each bar.
    const auto source = zu225_vavivavu::testing::bars_1s_image::source_of(utc_seconds, 1);
    Day out;
    const int64_t to = ct::to_unix_seconds(from) + 3 * 3600;
    // Stops at the first second at or past the end. With 10800 seconds added to 23:45:00, the last
    // one that can enter is 02:44:59.
    for (uint64_t i = 0; i < source.count && ct::to_unix_seconds(utc_seconds[i].datetime) < to;
         ++i) {
      out.seconds.push_back(source.read_bar(i));
    }
    for (const OhlcBar& bar : synthetic::minute_bars(options)) {
      // The two tests are independent, so a bar before the start goes into both vectors. The 23:44
      // bar is warm-up and minute, the 23:45 bar is a minute alone, and the 02:45 bar is in
      // neither.
      if (ct::to_unix_seconds(bar.datetime) < ct::to_unix_seconds(from)) out.warmup.push_back(bar);
      if (ct::to_unix_seconds(bar.datetime) < to) out.minutes.push_back(bar);
    }
    return out;
  }();
  return day;
}

// One set of filter conditions, run through both engines by the first test and through the bare
// runtime filters by the second.
struct Case {
  // Part of the key under which the texts are stored, so a renamed case no longer matches the
  // golden files.
  std::string name;
  // One or more JSON objects joined by commas, without the enclosing brackets. spec_of and
  // verdicts_of paste it into an array unescaped, so it must be valid JSON as it stands.
  std::string conditions;
  std::string logic = "and";
  // Minutes of the parent bars. A "timeframe" inside a condition is separate and belongs to that
  // condition alone.
  uint32_t timeframe = 1;
};

// A document names its condition by one of its fixed kinds; the other
// words reach the replay as sell words.
std::vector<Case> cases() {
  // Every condition gives its sell side in exactly one of two ways, either "direction_aware" or
  // its own "sell_condition". The order matters, since results are collected and encoded in it,
  // and the number of cases sets the minimums checked in the first test.
  return {
      {"rsi_above_value_mirror",
       R"({"indicator":"rsi","params":{"period1":14},"condition":"above_value","threshold":55,"direction_aware":true})"},
      {"rsi_below_value_sell_between_value",
       R"({"indicator":"rsi","params":{},"condition":"below_value","threshold":60,"sell_condition":"between_value","threshold2":-55})"},
      {"rsi_cross_up_value_mirror",
       R"({"indicator":"rsi","params":{"period1":9},"condition":"cross_up_value","threshold":50,"direction_aware":true,"cross_lookback":10})"},
      {"stc_defaults_line1_above_line2_mirror",
       R"({"indicator":"stc","params":{},"condition":"line1_above_line2","direction_aware":true})"},
      {"stc_line2_below_value_mirror",
       R"({"indicator":"stc","params":{"period1":9},"condition":"line2_below_value","threshold":50,"direction_aware":true})"},
      {"macd_defaults_below_value_mirror",
       R"({"indicator":"macd","params":{},"condition":"below_value","threshold":0,"direction_aware":true})"},
      {"sma_above_mirror_and_ema_cross_down",
       R"({"indicator":"sma","params":{"period1":20},"condition":"above","direction_aware":true},)"
       R"({"indicator":"ema","params":{"period1":9},"condition":"cross_down","sell_condition":"cross_up","cross_lookback":5})",
       "or"},
      {"pb_above_value_mirror",
       R"({"indicator":"pb_trend","params":{"period1":2},"condition":"above_value","direction_aware":true})"},
      {"pb_above_value_sell_between_value",
       R"({"indicator":"pb_trend","params":{"period1":2},"condition":"above_value","threshold":0,"sell_condition":"between_value"})"},
      {"pb_below_value_sell_between_value_threshold",
       R"({"indicator":"pb_trend","params":{"period1":3},"condition":"below_value","threshold":0.9,"threshold2":-0.7,"sell_condition":"between_value"})"},
      {"pb_line4_below_value_mirror",
       R"({"indicator":"pb_trend","params":{"period1":2},"condition":"line4_below_value","direction_aware":true})"},
      {"pb_line4_above_value_sell_line4_cross_down",
       R"({"indicator":"pb_trend","params":{"period1":2},"condition":"line4_above_value","sell_condition":"line4_cross_down_value"})"},
      {"pb_line4_above_value_mirror",
       R"({"indicator":"pb_trend","params":{"period1":2},"condition":"line4_above_value","direction_aware":true})"},
      {"pb_above_value_sell_downtrend_effective",
       R"({"indicator":"pb_trend","params":{"period1":2},"condition":"above_value","threshold":-0.6,"sell_condition":"downtrend_effective"})"},
      {"pb_defaults_below_value_sell_effective_down_only",
       R"({"indicator":"pb_trend","params":{},"condition":"below_value","threshold":0.9,"sell_condition":"effective_down_only"})"},
      {"pb_above_value_sell_downtrend",
       R"({"indicator":"pb_trend","params":{"period1":2},"condition":"above_value","sell_condition":"downtrend"})"},
      {"tf5_rsi_below_value_mirror",
       R"({"indicator":"rsi","params":{"period1":14},"condition":"below_value","threshold":50,"direction_aware":true,"timeframe":5})"},
      {"tf15_stc_defaults_cross_down_value_mirror",
       R"({"indicator":"stc","params":{},"condition":"cross_down_value","threshold":50,"direction_aware":true,"cross_lookback":4,"timeframe":15})"},
      {"tf5_macd_defaults_above_value_mirror",
       R"({"indicator":"macd","params":{},"condition":"above_value","direction_aware":true,"timeframe":5})"},
      {"tf5_pb_above_value_sell_uptrend",
       R"({"indicator":"pb_trend","params":{"period1":2},"condition":"above_value","threshold":-0.9,"sell_condition":"uptrend","timeframe":5})"},
      {"tf5_pb_below_value_sell_between_value",
       R"({"indicator":"pb_trend","params":{"period1":2},"condition":"below_value","threshold":0.9,"sell_condition":"between_value","timeframe":5})"},
      {"tf15_pb_below_value_mirror",
       R"({"indicator":"pb_trend","params":{},"condition":"below_value","direction_aware":true,"timeframe":15})"},
      {"tf5_pb_line4_below_value_sell_word",
       R"({"indicator":"pb_trend","params":{"period1":2},"condition":"line4_below_value","sell_condition":"line4_above_value","timeframe":5})"},
      {"tf5_pb_line4_above_value_sell_effective_down_only",
       R"({"indicator":"pb_trend","params":{"period1":2},"condition":"line4_above_value","sell_condition":"effective_down_only","timeframe":5})"},
      {"tf5_pb_above_value_sell_downtrend_effective",
       R"({"indicator":"pb_trend","params":{"period1":2},"condition":"above_value","threshold":-0.9,"sell_condition":"downtrend_effective","timeframe":15})"},
      {"tf5_rsi_and_pb_or_on_5_minutes",
       R"({"indicator":"rsi","params":{"period1":14},"condition":"above_value","threshold":50,"direction_aware":true,"timeframe":15},)"
       R"({"indicator":"pb_trend","params":{"period1":2},"condition":"above_value","sell_condition":"uptrend_effective"},)"
       R"({"indicator":"sma","params":{"period1":10},"condition":"below","direction_aware":true})",
       "or", 5},
  };
}

// An HL band of 5 on the case's parents, target 300, stop 100, with the
// case's conditions.
sj::StrategySpec spec_of(const Case& c) {
  // The timeframe goes in as a bare number and the logic between quotes: a case with "or" and 5
  // yields "timeframe_minutes":5 and "logic":"or".
  const std::string text =
      R"({"hl_band_length":5,"target_profit":300.0,"stop_loss":100.0,"mintick":5.0,)"
      R"("timeframe_minutes":)" +
      std::to_string(c.timeframe) +
      R"(,"entry_signal":1,"intrabar_precision":true,"indicator_filters":{"logic":")" + c.logic +
      R"(","conditions":[)" + c.conditions + "]}}";
  auto request = json::from_text<BacktestRequest>(text);
  // A text that can't be read is recorded as a failure with its case name, and an empty spec is
  // returned so that the remaining cases still run. ADD_FAILURE is used because FAIL can't return
  // from a function that has a value to give.
  if (!request) {
    ADD_FAILURE() << c.name << ": " << text;
    return sj::StrategySpec{};
  }
  // Fixed values, with nothing taken from the clock or generated, so the spec is the same on every
  // run.
  sj::ConversionMeta meta;
  meta.strategy_id = "01J0PRESET0000000000000000";
  meta.name = "n";
  meta.created_at = "2026-05-16T10:00:00+09:00";
  meta.engine_version = "v";
  auto spec = sj::StrategySpec::from_backtest_request(*request, meta);
  // EXPECT rather than ASSERT, for the same reason as above: the failure is noted and value_or
  // supplies an empty spec.
  EXPECT_TRUE(spec) << c.name;
  return spec.value_or(sj::StrategySpec{});
}

std::string side(R2Direction d) {
  return d == R2Direction::Long ? "L" : "S";
}

// The live-style replay's events, one JSON text a line.
std::string r2_text(const sj::StrategySpec& spec) {
  const Day& day = replay_day();
  auto out = rr::run_r2_replay_core(
      spec, {"run", day.seconds, day.warmup, nullptr, 1'000'000, ct::Date{2024, 11, 6}, true});
  // A failed run becomes a text of its own instead of ending the test. The test looks for "error:
  // " and reports the case by name.
  if (!out) return "error: " + out.error();
  // Summary, caveats and events are joined in a fixed order. The comparison is of bytes, so a
  // change in how JSON is printed shows up just as a changed event does.
  std::string text = json::to_text(out->summary) + "\n";
  for (const std::string& caveat : out->caveats) text += "caveat " + caveat + "\n";
  for (const json::Value& e : *out->events) text += json::to_text(e) + "\n";
  return text;
}

// The dry tick replay's trades and its accepted and refused signals.
std::string r4_text(const sj::StrategySpec& spec) {
  const Day& day = replay_day();
  auto out = r4::run_r4_replay_dry(spec, day.seconds, day.warmup, {}, "L");
  if (!out) return "error: " + out.error();
  std::ostringstream text;
  // Seventeen significant digits tell any two different doubles apart. With the default six,
  // 38123.47 and 38123.51 would both print as 38123.5 and a small price change would go unseen.
  text.precision(17);
  // This heading must stay first and end its line: the test counts texts by searching for
  // "\naccepted ", which needs a line break before the first signal.
  text << out->family_name << " minutes " << out->minute_bars << " warm-up "
       << out->warmup_minute_bars << "\n";
  for (const auto& s : out->accepted_signals) {
    text << "accepted " << side(s.direction) << " " << s.datetime_i14 << " " << s.price << " "
         << s.parent_index << "\n";
  }
  // Each refusal is a signal paired with an optional reason, and "-" stands for a missing one.
  for (const auto& [s, reason] : out->rejected_signals) {
    text << "refused " << side(s.direction) << " " << s.datetime_i14 << " " << s.price << " "
         << s.parent_index << " " << reason.value_or("-") << "\n";
  }
  for (const auto& t : out->trades) {
    text << "trade " << side(t.direction) << " " << t.entry_datetime_i14 << " " << t.entry_price
         << " " << t.exit_datetime_i14 << " " << t.exit_price << " " << t.exit_reason << " "
         << t.target_reached << "\n";
  }
  return text.str();
}

// The second test counts " pass\n" and " block ", so these words and the space after "block" can't
// change without changing its counts.
std::string verdict_text(const mtf::FilterGateVerdict& v) {
  return v.passed ? std::string("pass") : "block " + v.reason.value_or("-");
}

// The replay's runtime filters built from the case's conditions, over the
// minutes alone and over the seconds too, asked for both sides at every
// third minute of the range at its close.
std::string verdicts_of(const Case& c) {
  // Only the conditions are read back from this request. The logic and the timeframe reach the
  // filters as separate arguments below.
  const std::string text = R"({"hl_band_length":5,"target_profit":300,"mintick":5,)"
                           R"("timeframe_minutes":1,"indicator_filters":{"logic":")" +
                           c.logic + R"(","conditions":[)" + c.conditions + "]}}";
  auto request = json::from_text<BacktestRequest>(text);
  if (!request || !request->indicator_filters) return "unread: " + text;
  const auto& conditions = request->indicator_filters->conditions;
  const Day& day = replay_day();
  std::string out;
  // The same questions are asked twice, first with an empty span of seconds and then with the real
  // ones, so the text shows both ways of building the filters.
  for (const bool with_seconds : {false, true}) {
    const std::span<const Bar1s> seconds =
        with_seconds ? std::span<const Bar1s>(day.seconds) : std::span<const Bar1s>();
    // Both builders get the whole list of conditions, and either may give no filter. Whether one
    // was built is written out too, so a filter that stops being built changes the text even
    // though it has no verdicts.
    const auto pb = pbf::PbTrendFilterRtState::try_build_from_conditions_with_logic(
        conditions, day.minutes, c.timeframe, c.logic, seconds);
    const auto higher = mtf::MtfFilterRtState::try_build_from_conditions_with_logic(
        conditions, day.minutes, c.timeframe, c.logic, seconds);
    out += std::string(with_seconds ? "seconds" : "minutes") + " pb " + (pb ? "built" : "none") +
           " mtf " + (higher ? "built" : "none") + "\n";
    // Starts at the first minute after the warm-up. Three hours hold at most 180 minutes, so a
    // step of three asks at no more than 60 of them, twice each for the two sides.
    for (size_t i = day.warmup.size(); i < day.minutes.size(); i += 3) {
      const OhlcBar& bar = day.minutes[i];
      // The moment is a time written as digits, not a count of seconds. Adding 59 to a value such
      // as 20241105234500 gives 20241105234559, the last second of that minute, while adding 60
      // would give no valid time.
      const int64_t moment = r4::bar_minute_i14(bar) + 59;
      const double price = zu225_vavivavu::platform::decimal::to_f64_or_zero(bar.close);
      for (const bool buy : {true, false}) {
        // With the verdict added, a line reads like "20241105234559 B pb pass".
        const std::string head = std::to_string(moment) + (buy ? " B " : " S ");
        if (pb) out += head + "pb " + verdict_text(pb->evaluate_for(buy, moment, price)) + "\n";
        if (higher) {
          out += head + "mtf " + verdict_text(higher->evaluate_for(buy, moment, price)) + "\n";
        }
      }
    }
  }
  return out;
}

// A file that can't be opened gives an empty string, the same as an empty file. The callers take
// that to mean there is no golden file. Binary mode keeps line ends untouched for the byte
// comparison.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(GoldenReplayFilters, BothEnginesStayByteIdentical) {
  golden::Texts results;
  for (const Case& c : cases()) {
    // One spec serves both engines, so their two texts for a case come from the same conditions.
    const sj::StrategySpec spec = spec_of(c);
    results.emplace_back("r2_" + c.name, r2_text(spec));
    results.emplace_back("r4_" + c.name, r4_text(spec));
  }
  size_t filled = 0;
  size_t accepted = 0;
  for (const auto& [name, text] : results) {
    EXPECT_EQ(text.find("error: "), std::string::npos) << name;
    // These count texts, not cases. Events come from the r2 texts, while the "accepted" lines are
    // written by r4_text.
    filled += text.find("entry_filled") != std::string::npos ? 1 : 0;
    accepted += text.find("\naccepted ") != std::string::npos ? 1 : 0;
  }
  // Cases that let nothing through prove little; the refusals are the
  // runtime filters' verdicts, kept whole below.
  EXPECT_GE(filled * 2, cases().size());
  // With 26 cases, the check above needs at least 13 texts with a filled entry, and this one at
  // least 24 with an accepted signal. Adding 2 on the left avoids subtracting from an unsigned
  // size.
  EXPECT_GE(accepted + 2, cases().size());
  if (golden::writing()) {
    // The stream is a temporary, so the file is written out and closed at the end of this
    // statement, before FAIL leaves the test.
    std::ofstream(kFile, std::ios::binary) << golden::encode(results);
    FAIL() << "golden texts written to " << kFile << "; run again without KOVALIN_WRITE_GOLDEN";
  }
  const std::string stored = read_file(kFile);
  // ASSERT stops here, so a missing file is reported as such and not as a difference in every
  // text.
  ASSERT_FALSE(stored.empty()) << "no golden file " << kFile << " (run from engine/)";
  golden::expect_same(stored, results, kFile, 120);
}

}  // namespace

namespace {

// The helpers above are visible here because unnamed namespaces in one source file are the same
// namespace.
TEST(GoldenReplayFilters, RuntimeFilterVerdictsStayByteIdentical) {
  golden::Texts results;
  size_t passes = 0;
  size_t blocks = 0;
  for (const Case& c : cases()) {
    results.emplace_back(c.name, verdicts_of(c));
    // Moving one character past each hit makes the next search find the following verdict and not
    // the same one again.
    for (size_t at = 0; (at = results.back().second.find(" pass\n", at)) != std::string::npos;
         ++at) {
      ++passes;
    }
    for (size_t at = 0; (at = results.back().second.find(" block ", at)) != std::string::npos;
         ++at) {
      ++blocks;
    }
  }
  // Both minimums are totals over all cases, not for each one. They guard against golden texts
  // whose verdicts nearly all fall on one side.
  EXPECT_GT(passes, 100u);
  EXPECT_GT(blocks, 100u);
  if (golden::writing()) {
    std::ofstream(kVerdictsFile, std::ios::binary) << golden::encode(results);
    // FAIL leaves only its own test, so a single run with the variable set can rewrite both golden
    // files.
    FAIL() << "golden texts written to " << kVerdictsFile
           << "; run again without KOVALIN_WRITE_GOLDEN";
  }
  const std::string stored = read_file(kVerdictsFile);
  ASSERT_FALSE(stored.empty()) << "no golden file " << kVerdictsFile << " (run from engine/)";
  golden::expect_same(stored, results, kVerdictsFile, 120);
}

}  // namespace
