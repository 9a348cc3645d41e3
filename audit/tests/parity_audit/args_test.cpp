/*
 * Checks argument parsing and the synthetic date range without running an audit. Accepted command
 * lines are compared field by field, and refused ones by the start of their error text, so the
 * tests depend on the Japanese messages as well as on the rules. Many values sit right at a limit,
 * such as the largest count or a leap-year February.
 */
#include "parity_audit/args.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

namespace args = parity_audit::args;
using zu225_vavivavu::platform::civil_time::Date;
using zu225_vavivavu::r2::audit::matrix::MatrixSuite;

// Lets the tests pass a braced list: the vector owns the views for the length of the call, while
// parse itself takes a span. The characters are string literals and outlive both.
args::Result<args::Options> parse(std::vector<std::string_view> argv) {
  return args::parse(argv);
}

TEST(ParityAuditArgsTest, NoArgumentsIsSmokeSmallOverOneSyntheticMonth) {
  const auto o = parse({});
  ASSERT_TRUE(o.has_value()) << o.error();
  EXPECT_EQ(o->suite, MatrixSuite::SmokeSmall);
  EXPECT_FALSE(o->data_dir.has_value());
  EXPECT_EQ(o->seed, args::kDefaultSeed);
  // No --stem was given, so the stem follows the default suite.
  EXPECT_EQ(o->stem, "SmokeSmall");
  EXPECT_EQ(o->examples_cap, 20u);
  EXPECT_FALSE(o->gated_secs.has_value());
  EXPECT_FALSE(o->help);
  const auto range = args::synthetic_range(*o);
  EXPECT_EQ(range.from, (Date{2024, 11, 1}));
  EXPECT_EQ(range.to, (Date{2024, 11, 30}));
}

TEST(ParityAuditArgsTest, EveryOptionIsRead) {
  // The count for --gated is the largest uint64_t, which must still be read, and the zero cap must
  // replace the default of 20 rather than count as not given.
  const auto o = parse({"--suite", "M3moGreenGate", "--from", "2024-02-28", "--to", "2024-03-01",
                        "--synthetic", "42", "--out", "reports/x", "--stem", "nightly",
                        "--examples-cap", "0", "--gated", "18446744073709551615"});
  ASSERT_TRUE(o.has_value()) << o.error();
  EXPECT_EQ(o->suite, MatrixSuite::M3moGreenGate);
  EXPECT_EQ(o->from, (Date{2024, 2, 28}));
  EXPECT_EQ(o->to, (Date{2024, 3, 1}));
  EXPECT_EQ(o->seed, 42u);
  EXPECT_EQ(o->out_dir, "reports/x");
  EXPECT_EQ(o->stem, "nightly");
  EXPECT_EQ(o->examples_cap, 0u);
  EXPECT_EQ(o->gated_secs, UINT64_MAX);

  // A second command line is needed because --data and --synthetic exclude each other. It also
  // leaves out --stem, so the suite's name must appear there.
  const auto d = parse({"--data", "/srv/zi225", "--suite", "LowCount1y"});
  ASSERT_TRUE(d.has_value()) << d.error();
  EXPECT_EQ(d->data_dir, std::filesystem::path("/srv/zi225"));
  EXPECT_EQ(d->stem, "LowCount1y");
}

TEST(ParityAuditArgsTest, SyntheticRangeFromOneDate) {
  args::Options o;
  o.from = Date{2024, 2, 15};
  // February 2024 has 29 days, so 29 steps from the 15th land on 15 March; the range holds 30 days
  // with both ends.
  EXPECT_EQ(args::synthetic_range(o).to, (Date{2024, 3, 15}));
  o.from.reset();
  o.to = Date{2024, 3, 1};
  // The same span backwards: 29 days before 1 March is 1 February.
  EXPECT_EQ(args::synthetic_range(o).from, (Date{2024, 2, 1}));
}

TEST(ParityAuditArgsTest, BadArgumentsAreRefused) {
  struct Case {
    std::vector<std::string_view> argv;
    std::string_view error_start;
  };
  // Several cases sit just past a limit: 18446744073709551616 is one above the uint64_t maximum,
  // and "2x" begins with a valid digit. The others cover form and combination, such as a date with
  // slashes or help beside another option.
  const Case cases[] = {
      {{"--suite", "smoke"}, "不明な suite: smoke"},
      {{"--suite"}, "--suite に値がありません"},
      {{"--frm", "2024-01-01"}, "不明な引数: --frm"},
      {{"SmokeSmall"}, "不明な引数: SmokeSmall"},
      {{"--from", "2024-02-30"}, "--from の日付が不正です"},
      {{"--to", "2024/03/01"}, "--to の日付が不正です"},
      {{"--from", "2024-03-02", "--to", "2024-03-01"}, "--to が --from より前です"},
      {{"--synthetic", "-1"}, "--synthetic には 0 以上の整数"},
      {{"--synthetic", "18446744073709551616"}, "--synthetic には 0 以上の整数"},
      {{"--examples-cap", "2x"}, "--examples-cap には 0 以上の整数"},
      {{"--gated", ""}, "--gated には 0 以上の整数"},
      {{"--data", "d", "--synthetic", "3"}, "--data と --synthetic は同時に"},
      {{"--data", ""}, "--data のフォルダが空です"},
      {{"--stem", "../up"}, "--stem はフォルダを含まない"},
      {{"--stem", "a/b"}, "--stem はフォルダを含まない"},
      {{"--stem", ".."}, "--stem はフォルダを含まない"},
      {{"--help", "--suite", "M3mo"}, "--help は単独で"},
  };
  for (const Case& c : cases) {
    const auto o = parse(c.argv);
    // Stops the test when a case is wrongly accepted, since the next line reads an error that
    // would not exist; the expected text names the case.
    ASSERT_FALSE(o.has_value()) << c.error_start;
    EXPECT_TRUE(o.error().message.starts_with(c.error_start)) << o.error();
  }
}

TEST(ParityAuditArgsTest, HelpAlone) {
  const auto o = parse({"-h"});
  ASSERT_TRUE(o.has_value());
  EXPECT_TRUE(o->help);
  EXPECT_TRUE(args::usage().starts_with("usage: parity_audit"));
}

}  // namespace
