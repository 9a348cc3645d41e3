/*
 * Pins down a ready-made list of named day conditions: its order and texts, the JSON form of its
 * conditions, and how they behave as queries. Most tests read the one shared list through
 * commons() and address entries by position, so inserting or moving an entry shifts the meaning of
 * the indexes used throughout. The table test fixes those positions, the wire tests compare exact
 * text including member order, and the query tests wrap an entry in a DayQuery to validate,
 * serialise or evaluate it. The builder helpers are checked last, on operands of their own.
 */
#include "zu225_vavivavu/models/day_common.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "zu225_vavivavu/models/day_features.hpp"
#include "zu225_vavivavu/models/day_query.hpp"
#include "zu225_vavivavu/platform/json.hpp"

namespace {

namespace json = zu225_vavivavu::platform::json;
namespace day_query = zu225_vavivavu::models::day_query;
using namespace zu225_vavivavu::models::day_common;

// Declared first so that it makes the first calls of the process: the list
// does not exist yet while the threads race for it.
TEST(DayCommon, FirstCallsFromManyThreadsShareOneList) {
  // `seen` has its full size before any thread starts and each thread writes its own slot, so the
  // writes need neither a lock nor a reallocation.
  constexpr size_t kThreads = 8;
  std::vector<const std::vector<CommonCondition>*> seen(kThreads, nullptr);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < kThreads; ++i) {
    threads.emplace_back([&seen, i] { seen[i] = &commons(); });
  }
  // Joining first makes the slots written by the threads visible to the checks below.
  for (std::thread& t : threads) t.join();
  for (const auto* list : seen) {
    // Compares addresses, not contents: two equal lists built by two racing threads would fail
    // here.
    ASSERT_EQ(list, seen.front());
    EXPECT_EQ(list->size(), kCommonCount);
  }
}

TEST(DayCommon, FortyOneEntriesInTableOrder) {
  struct Row {
    std::string_view bundle;
    std::string_view name;
    size_t conditions;
  };
  // clang-format off
  const Row rows[] = {
      {"gap", "大きく下に開けた", 1}, {"gap", "少し下に開けた", 2}, {"gap", "ほぼ開けなかった", 2},
      {"gap", "少し上に開けた", 2}, {"gap", "大きく上に開けた", 1}, {"gap", "窓を埋めなかった", 1},
      {"day_shape", "一方通行（上）", 2}, {"day_shape", "一方通行（下）", 2},
      {"day_shape", "行って来い", 1}, {"day_shape", "谷型", 2}, {"day_shape", "山型", 2},
      {"day_shape", "高く引けた", 1}, {"day_shape", "安く引けた", 1},
      {"day_shape", "寄り安・引け高", 2}, {"day_shape", "寄り高・引け安", 2},
      {"range", "値幅が広がった", 1}, {"range", "値幅が縮んだ", 1},
      {"night_and_day", "ナイトの続き", 1}, {"night_and_day", "ナイトを打ち消した", 1},
      {"night_and_day", "ナイト主導", 1}, {"night_and_day", "日中主導", 1},
      {"prev_day", "内側に収まった", 1}, {"prev_day", "外に振れた", 1},
      {"prev_day", "上に抜けた", 1}, {"prev_day", "下に抜けた", 1},
      {"prev_day", "3 日以上 上げ続け", 1}, {"prev_day", "3 日以上 下げ続け", 1},
      {"trend", "上昇基調", 1}, {"trend", "下降基調", 1}, {"trend", "方向なし", 1},
      {"trend", "25 日平均が上向き", 1}, {"trend", "25 日平均が下向き", 1},
      {"oscillator", "買われすぎ", 1}, {"oscillator", "売られすぎ", 1},
      {"position", "20 日レンジの上のほう", 1}, {"position", "20 日レンジの下のほう", 1},
      {"volume", "出来高が多い", 1}, {"volume", "出来高が少ない", 1},
      {"volume", "寄り 30 分に偏った", 1},
      {"after_open", "9 時までに上げた", 1}, {"after_open", "9 時までに下げた", 1},
  };
  // clang-format on
  const std::vector<CommonCondition>& list = commons();
  // The loop indexes `rows` by positions of the list, so a longer list has to stop the test here,
  // before it reads past the array.
  ASSERT_EQ(list.size(), std::size(rows));
  // Fixes the number apart from the table: an entry added to both the list and `rows` still fails
  // until this is changed too.
  ASSERT_EQ(list.size(), 41u);
  for (size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(json::enum_text(list[i].bundle), rows[i].bundle) << i;
    EXPECT_EQ(list[i].name, rows[i].name) << i;
    EXPECT_EQ(list[i].conditions.size(), rows[i].conditions) << i;
  }
  EXPECT_EQ(&commons(), &list);
}

TEST(DayCommon, BuildMakesAFreshEqualList) {
  const std::vector<CommonCondition> fresh = build();
  // Different storage but equal values: build() hands out a new list, while commons() keeps
  // returning the same one.
  EXPECT_NE(fresh.data(), commons().data());
  EXPECT_EQ(fresh, commons());
}

TEST(DayCommon, NotesOfEntries5_33_39_40Only) {
  const std::vector<CommonCondition>& list = commons();
  for (size_t i = 0; i < list.size(); ++i) {
    // In the table above these are the unfilled gap, the oversold entry and the two moves by 9
    // o'clock.
    const bool has_note = i == 5 || i == 33 || i == 39 || i == 40;
    EXPECT_EQ(!list[i].note.empty(), has_note) << i;
  }
  EXPECT_EQ(list[5].note, "ギャップの大きさは見ません（5 円の窓も入ります）");
  EXPECT_EQ(list[33].note, "まれにしか出ません（この 2 年半は上げ相場でした）");
  EXPECT_EQ(list[39].note, "終了の分の足も入るので、9 時ちょうどまでなら 終了は 08:59 です");
  EXPECT_EQ(list[40].note, list[39].note);
}

TEST(DayCommon, WireFormsAsTheEndpointSendsThem) {
  const std::vector<CommonCondition>& list = commons();
  // The end of 539 is 8 * 60 + 59, the 08:59 that this entry's note gives as the last minute to
  // include. The text is compared whole, so the alphabetical order of the members matters as well.
  EXPECT_EQ(
      json::to_text(wire(list[39].conditions.at(0))),
      R"({"kind":"column","lhs":{"column":"ir_close","lag":0,"params":{"end":539,"start":525}},)"
      R"("max":null,"min":null,"op":"gte","rhs":{"column":"day_open","lag":0,"params":{}},)"
      R"("unit":"avg_range","value":0.2,"values":[]})");
  // An operand treats absence differently from a condition: `tf` and `at` appear here because they
  // are set, and are left out of the operand above, where they are not.
  EXPECT_EQ(json::to_text(operand_wire(list[27].conditions.at(0).lhs)),
            R"({"at":"day_close","column":"pb_trend","lag":0,"params":{"pb_length":7},"tf":1440})");
  // A whole number is still a float; absent members are null, never left out.
  EXPECT_EQ(json::to_text(wire(list[6].conditions.at(1))),
            R"({"kind":"column","lhs":{"column":"efficiency","lag":0,"params":{}},"max":null,)"
            R"("min":null,"op":"gte","rhs":null,"unit":null,"value":60.0,"values":[]})");
  // A false value is an operand to compare with and must stay apart from null, which means that no
  // value was given.
  EXPECT_EQ(json::to_text(wire(list[5].conditions.at(0))),
            R"({"kind":"column","lhs":{"column":"day_back_to_night_close","lag":0,"params":{}},)"
            R"("max":null,"min":null,"op":"is","rhs":null,"unit":null,"value":false,"values":[]})");
  // A choice among names travels in `values` and leaves `value` null; the other conditions do the
  // reverse and send an empty array.
  EXPECT_EQ(json::to_text(wire(list[27].conditions.at(0))),
            R"({"kind":"column","lhs":{"at":"day_close","column":"pb_trend","lag":0,)"
            R"("params":{"pb_length":7},"tf":1440},"max":null,"min":null,"op":"in","rhs":null,)"
            R"("unit":null,"value":null,"values":["up","up_effective"]})");
  EXPECT_EQ(json::to_text(wire(list[1].conditions.at(0))),
            R"({"kind":"column","lhs":{"column":"gap_day","lag":0,"params":{}},"max":null,)"
            R"("min":null,"op":"gt","rhs":null,"unit":"avg_range","value":-0.25,"values":[]})");
}

TEST(DayCommon, WireOfAnyConditionHasEveryMember) {
  // Members the ready-made list never sets: a range, a lag, a negation.
  day_query::Condition c;
  c.lhs.column = "day_range";
  c.lhs.lag = 2;
  c.op = day_query::Op::Between;
  // Given as an integer but held as a floating-point number, hence 100.0 in the expected text.
  c.min = 100;
  c.max = 250.5;
  c.negated = true;
  EXPECT_EQ(json::to_text(wire(c)),
            R"({"kind":"column","lhs":{"column":"day_range","lag":2,"params":{}},"max":250.5,)"
            R"("min":100.0,"op":"between","rhs":null,"unit":null,"value":null,"values":[]})");
}

TEST(DayCommon, OperandExtras) {
  const std::vector<CommonCondition>& list = commons();
  for (size_t i = 0; i < list.size(); ++i) {
    for (const day_query::Condition& c : list[i].conditions) {
      EXPECT_EQ(c.kind, "column") << i;
      EXPECT_FALSE(c.negated) << i;
      EXPECT_FALSE(c.min || c.max) << i;
      EXPECT_EQ(c.lhs.lag, 0u) << i;
      const json::Value lhs = operand_wire(c.lhs);
      // The trend entries on `pb_trend` and its neighbours, and the two oscillator entries, take
      // one parameter and name both a `tf` and an `at`. Moving entries in the table means changing
      // these indexes too.
      if ((i >= 27 && i <= 29) || i == 32 || i == 33) {
        ASSERT_NE(lhs.find("tf"), nullptr) << i;
        EXPECT_EQ(*lhs.find("tf"), json::Value(uint64_t{1440})) << i;
        EXPECT_EQ(*lhs.find("at"), json::Value("day_close")) << i;
        EXPECT_EQ(c.lhs.params.size(), 1u) << i;
      } else if (i == 39 || i == 40) {
        EXPECT_EQ(json::to_text(*lhs.find("params")), R"({"end":539,"start":525})") << i;
        EXPECT_EQ(lhs.find("tf"), nullptr) << i;
        EXPECT_EQ(lhs.find("at"), nullptr) << i;
        ASSERT_TRUE(c.rhs) << i;
        EXPECT_EQ(json::to_text(operand_wire(*c.rhs)),
                  R"({"column":"day_open","lag":0,"params":{}})")
            << i;
      } else {
        EXPECT_EQ(json::to_text(*lhs.find("params")), "{}") << i;
        EXPECT_EQ(lhs.find("tf"), nullptr) << i;
        EXPECT_EQ(lhs.find("at"), nullptr) << i;
        EXPECT_FALSE(c.rhs) << i;
      }
    }
  }
  // The loop above checks just the number of parameters for this entry, so its period is fixed
  // here.
  EXPECT_EQ(list[32].conditions[0].lhs.params, (day_query::Params{{"period", 9}}));
}

TEST(DayCommon, EveryEntryIsAValidNormalisedRule) {
  for (const CommonCondition& entry : commons()) {
    day_query::DayQuery query{day_query::kQueryVersion,
                              {{entry.conditions.size(), entry.conditions}}};
    // validate() gets a query it may change, so a copy is kept; equality afterwards shows that the
    // entry was in normal form from the start.
    const day_query::DayQuery before = query;
    const auto r = day_query::validate(query);
    ASSERT_TRUE(r) << entry.name << ": " << r.error();
    EXPECT_EQ(query, before) << entry.name;
    // The record form reads back to the same conditions.
    auto read = day_query::read_query(day_query::to_json(query));
    ASSERT_TRUE(read) << entry.name;
    EXPECT_EQ(*read, before) << entry.name;
  }
}

TEST(DayCommon, EveryDayGapFallsInExactlyOneBand) {
  // Days whose gap is exactly on a band edge, in a 100-yen average range.
  const double gaps[] = {-25, -10, 10, 25};
  // With an average range of 100, a gap of -25 is -0.25 exactly. Entry 1 asks for more than -0.25,
  // so that day falls to entry 0, and likewise +25 goes to entry 4. The middle band gets neither
  // -10 nor +10.
  const size_t band_of[] = {0, 1, 3, 4};
  day_query::DayEvalContext context;
  for (const double gap : gaps) {
    zu225_vavivavu::models::day_features::DayFeatureRow row;
    // The size is read before the push, giving 02 to 05: rising dates, with one digit after the
    // fixed zero.
    row.date = "2025-06-0" + std::to_string(context.rows.size() + 2);
    row.avg_day_range20 = 100;
    row.gap_day = gap;
    context.rows.push_back(row);
  }
  const std::vector<CommonCondition>& list = commons();
  for (size_t day = 0; day < context.rows.size(); ++day) {
    std::vector<size_t> matched;
    // The first five entries are the size bands; the sixth gap entry asks about filling the gap
    // and may overlap them.
    for (size_t i = 0; i < 5; ++i) {
      // The count equals the number of conditions, so both limits of a band must hold. A gap of
      // +10 also meets entry 1's first condition, above -0.25, yet has to match entry 3 alone.
      const day_query::DayQuery query{day_query::kQueryVersion,
                                      {{list[i].conditions.size(), list[i].conditions}}};
      const day_query::DayResult r = day_query::evaluate_one(query, context, day);
      // Checked apart from the match, since missing input would otherwise pass for a band that
      // simply does not apply.
      EXPECT_NE(r.verdict, day_query::Verdict::Unavailable) << gaps[day] << " " << i;
      if (r.verdict == day_query::Verdict::Match) matched.push_back(i);
    }
    // Comparing the whole list catches a gap between bands as well as an overlap.
    EXPECT_EQ(matched, std::vector<size_t>{band_of[day]}) << gaps[day];
  }
}

TEST(DayCommon, BuildingHelpers) {
  day_query::Operand o;
  o.column = "close_pos";
  const day_query::Condition n = num(o, day_query::Op::Lt, 12.5);
  EXPECT_EQ(n.lhs, o);
  EXPECT_FALSE(n.rhs || n.unit || n.min || n.max);
  EXPECT_EQ(n.value, json::Value(12.5));
  EXPECT_TRUE(n.values.empty());

  day_query::Operand e;
  e.column = "prev_range_rel";
  const day_query::Condition p = pick(e, {"break_down", "inside"});
  EXPECT_EQ(p.op, day_query::Op::In);
  EXPECT_FALSE(p.value);
  EXPECT_EQ(p.values, (std::vector<std::string>{"break_down", "inside"}));

  day_query::Operand r;
  r.column = "day_open";
  const day_query::Condition d = diff_u(o, r, day_query::Op::Gte, -1);
  EXPECT_EQ(d.rhs, r);
  EXPECT_EQ(d.unit, day_query::Unit::AvgRange);
  // The integer -1 passed in is stored as a floating-point value, as the wire form needs.
  EXPECT_EQ(d.value, json::Value(-1.0));
}

}  // namespace
