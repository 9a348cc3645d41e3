/*
 * Pins the exact text of the keys that tell chart lines apart: the timeframe, the indicator and
 * its relevant parameters joined by bars, with a line name added at the end. The expected strings
 * are written out in full, so a changed separator, default or number format fails here. Conditions
 * are parsed from JSON because a key depends on the kind of a value as well as its size. The last
 * tests cover the parts on their own: cutting a line name off, formatting numbers and reading
 * clock times.
 */
#include "zu225_vavivavu/chart_line_id.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <system_error>

#include "zu225_vavivavu/models/trading_rules.hpp"
#include "zu225_vavivavu/platform/json.hpp"

namespace {

namespace json = zu225_vavivavu::platform::json;
using zu225_vavivavu::chart_line_id::condition_key;
using zu225_vavivavu::chart_line_id::condition_key_of;
using zu225_vavivavu::chart_line_id::f64_key;
using zu225_vavivavu::chart_line_id::hlband_condition_key;
using zu225_vavivavu::chart_line_id::ir_condition_key;
using zu225_vavivavu::chart_line_id::line_id;
using zu225_vavivavu::chart_line_id::parse_hhmm;
using zu225_vavivavu::models::trading_rules::IndicatorCondition;

// A condition read the way requests arrive, so that 14 and 14.0 keep their
// JSON kinds.
IndicatorCondition condition(const std::string& json_text) {
  auto c = json::from_text<IndicatorCondition>(json_text);
  EXPECT_TRUE(c.has_value()) << json_text;
  // An unreadable condition has already been recorded as a failure; the default one lets the test
  // carry on without reading an empty optional.
  return c ? *c : IndicatorCondition{};
}

TEST(ConditionKey, TimeframeIndicatorAndPeriods) {
  const auto rsi = condition(R"({"indicator":"RSI","params":{"period1":14},"condition":"above"})");
  // The condition names no timeframe, so the 5 passed in is used. The indicator is folded to lower
  // case.
  EXPECT_EQ(condition_key(rsi, 5), "5|rsi|p1=14");
  EXPECT_EQ(line_id(condition_key(rsi, 5), "line1"), "5|rsi|p1=14|line1");

  struct Case {
    const char* params;
    const char* key;
  };
  // Only whole, positive JSON integers count as periods. For period1 anything else, such as 14.0,
  // "14" or -3, gives the default 25, while an unusable period2 is left out of the key. The
  // largest 64-bit value must come through unchanged, which rules out a detour through double or a
  // signed type.
  const Case cases[] = {
      {R"({"period1":5,"period2":25})", "60|sma|p1=5,p2=25"},
      {R"({"period1":5,"period2":0})", "60|sma|p1=5"},
      {R"({"period1":14.0})", "60|sma|p1=25"},
      {R"({"period1":-3,"period2":-1})", "60|sma|p1=25"},
      {R"({"period1":"14","period2":2.0})", "60|sma|p1=25"},
      {R"({"period1":18446744073709551615})", "60|sma|p1=18446744073709551615"},
      {R"([14, 5])", "60|sma|p1=25"},
      {R"(null)", "60|sma|p1=25"},
  };
  for (const auto& c : cases) {
    // The condition's own timeframe of 60 wins over the 5 passed to condition_key() below.
    const auto sma = condition(
        std::string(R"({"indicator":"sma","condition":"above","timeframe":60,"params":)") +
        c.params + "}");
    EXPECT_EQ(condition_key(sma, 5), c.key) << c.params;
  }
}

TEST(ConditionKey, IndicatorTemplates) {
  struct Case {
    const char* indicator;
    const char* params;
    const char* key;
  };
  // Each indicator has its own template and defaults. For macd a period2 of 0 becomes 26, where
  // sma leaves the part out. Values of vwap_reset are matched with their letter case, so
  // "Day_Start" falls back to session just as a number does.
  const Case cases[] = {
      {"macd", "{}", "5|macd|p1=25,p2=26,sig=9"},
      {"MACD", R"({"period1":12,"period2":0,"signal_period":5})", "5|macd|p1=12,p2=26,sig=5"},
      {"stc", R"({"period1":10})", "5|stc|p1=10,p2=5,slow=4"},
      {"stc", R"({"period2":7,"slowing":2})", "5|stc|p1=25,p2=7,slow=2"},
      {"vwap", R"({"vwap_reset":"day_start"})", "5|vwap|reset=day_start"},
      {"vwap", R"({"vwap_reset":"night_start"})", "5|vwap|reset=night_start"},
      {"vwap", R"({"vwap_reset":"Day_Start"})", "5|vwap|reset=session"},
      {"vwap", R"({"vwap_reset":1})", "5|vwap|reset=session"},
      {"vwap", "{}", "5|vwap|reset=session"},
      {"ir", R"({"ir_start":"08:45"})", "5|ir|08:45-09:30"},
      {"IR", R"({"ir_start":845,"ir_end":"10:00"})", "5|ir|09:00-10:00"},
      // Only ASCII letters fold; other bytes stay as they are.
      {"Ema\xC3\x89", "{}", "5|ema\xC3\x89|p1=25"},
  };
  for (const auto& c : cases) {
    const auto cond = condition(std::string(R"({"indicator":")") + c.indicator +
                                R"(","condition":"above","params":)" + c.params + "}");
    EXPECT_EQ(condition_key(cond, 5), c.key) << c.indicator << " " << c.params;
  }
  EXPECT_EQ(ir_condition_key(5, "08:45", "09:30"), "5|ir|08:45-09:30");
  EXPECT_EQ(hlband_condition_key(5, 20), "5|hlband|len=20");
  // The largest 32-bit timeframe and 64-bit length must print in full, with no sign and no
  // wrapping.
  EXPECT_EQ(hlband_condition_key(4294967295u, 18446744073709551615u),
            "4294967295|hlband|len=18446744073709551615");
}

TEST(ConditionKey, PbTrendSellSide) {
  // The JSON object is left open here: each `rest` starts with a comma and brings the closing
  // brace.
  const std::string head = R"({"indicator":"pb_trend","params":{"period1":10},"condition":"above")";
  struct Case {
    const char* rest;
    const char* key;
  };
  // With direction_aware the sell side mirrors the buy side: above 1.5 becomes below -1.5. A
  // threshold2 replaces the mirrored level, as -0.25 does for a threshold of 2. A dash stands for
  // a part that has no value.
  const Case cases[] = {
      {R"(,"threshold":1.5,"direction_aware":true})",
       "5|pb_trend|p1=10,cond=above,th=1.5,sell=below,sellth=-1.5"},
      {R"(,"threshold":1.5,"direction_aware":false})",
       "5|pb_trend|p1=10,cond=above,th=1.5,sell=-,sellth=-"},
      {R"(,"sell_condition":"below"})", "5|pb_trend|p1=10,cond=above,th=-,sell=below,sellth=-"},
      // An explicit sell condition wins over direction awareness and takes
      // the buy level when it has none of its own.
      {R"(,"threshold":2,"sell_condition":"cross_down","direction_aware":true})",
       "5|pb_trend|p1=10,cond=above,th=2,sell=cross_down,sellth=2"},
      {R"(,"threshold":2,"threshold2":-0.25,"direction_aware":true})",
       "5|pb_trend|p1=10,cond=above,th=2,sell=below,sellth=-0.25"},
      {R"(,"direction_aware":true})", "5|pb_trend|p1=10,cond=above,th=-,sell=below,sellth=-"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(condition_key(condition(head + c.rest), 5), c.key) << c.rest;
  }
}

TEST(ConditionKeyOf, TextBeforeTheLastBar) {
  // Keys contain bars themselves, so only the last one may be cut at; this undoes what line_id()
  // adds.
  EXPECT_EQ(condition_key_of("5|rsi|p1=14|line1"), "5|rsi|p1=14");
  // Text without a bar comes back whole.
  EXPECT_EQ(condition_key_of("abc"), "abc");
  EXPECT_EQ(condition_key_of("5|"), "5");
  EXPECT_EQ(condition_key_of(""), "");
}

TEST(F64Key, ShortestDecimalWithoutExponent) {
  struct Case {
    std::optional<double> value;
    const char* text;
  };
  // Negative zero prints as "0", so two equal thresholds cannot get different keys. 1e-7 and 1e21
  // are sizes at which common number formatting switches to an exponent.
  const Case cases[] = {
      {std::nullopt, "-"},
      {0.0, "0"},
      {-0.0, "0"},
      {70.0, "70"},
      {0.25, "0.25"},
      {-1.5, "-1.5"},
      {1e-7, "0.0000001"},
      {0.1, "0.1"},
      {1e21, "1000000000000000000000"},
      {123456.789, "123456.789"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(f64_key(c.value), c.text);
  }
  // The extremes still come out in full, and read back exactly.
  const auto read_back = [](const std::string& text) {
    double v = 0;
    // from_chars stops at the first character it cannot use, so the end pointer is checked as
    // well: the whole text must be the number.
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    EXPECT_TRUE(ec == std::errc() && ptr == text.data() + text.size()) << text;
    return v;
  };
  const std::string tiny = f64_key(std::numeric_limits<double>::denorm_min());
  EXPECT_EQ(tiny.find_first_of("eE"), std::string::npos);
  EXPECT_EQ(read_back(tiny), std::numeric_limits<double>::denorm_min());
  const std::string huge = f64_key(-std::numeric_limits<double>::max());
  // The largest double has 309 digits before the decimal point; the minus sign makes it 310.
  EXPECT_EQ(huge.size(), 310u);
  EXPECT_EQ(read_back(huge), -std::numeric_limits<double>::max());
}

TEST(ParseHhmm, LenientPartsWithinTheDay) {
  struct Case {
    const char* text;
    std::optional<uint32_t> minute;
  };
  // Hours and minutes may have one digit or extra leading zeros, and each may carry one plus sign:
  // "9:5" and "+9:05" are both 9 * 60 + 5 = 545. Spaces, a missing part or a third part give no
  // value. 4294967296 is 2^32, which would turn into 0 if it were cut to 32 bits, so it must be
  // refused and not read as midnight.
  const Case cases[] = {
      {"09:00", 540},        {"9:5", 545}, {"+9:05", 545},     {"9:+05", 545},
      {"23:59", 1439},       {"00:00", 0}, {"0009:0005", 545}, {"24:00", {}},
      {"09:60", {}},         {"09", {}},   {"09:00:00", {}},   {" 09:00", {}},
      {"09:00 ", {}},        {":30", {}},  {"09:", {}},        {"", {}},
      {"++9:05", {}},        {"+:05", {}}, {"-1:05", {}},      {"4294967296:00", {}},
      {"09:4294967296", {}}, {"9:5a", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_hhmm(c.text), c.minute) << '"' << c.text << '"';
  }
}

}  // namespace
