/*
 * Turns the command line into an Options value and works out the date range of synthetic bars. The
 * parser walks the arguments as name and value pairs, stops at the first bad one, and checks rules
 * that span several options after the loop, so the order of the options does not matter. A missing
 * date stays empty in Options, since its meaning depends on the source of the bars;
 * synthetic_range settles it for generated bars.
 */
#include "parity_audit/args.hpp"

#include <charconv>
#include <system_error>

namespace parity_audit::args {

namespace ct = zu225_vavivavu::platform::civil_time;
namespace matrix = zu225_vavivavu::r2::audit::matrix;
using zu225_vavivavu::platform::result::fail;

namespace {

// Only plain decimal digits: from_chars alone would take a leading '-' for a
// signed type and stop quietly at the first non-digit.
std::optional<uint64_t> read_count(std::string_view text) {
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  uint64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // With digits alone left, the failure caught here is overflow: 18446744073709551616 is one above
  // the largest uint64_t, and from_chars reports it as out of range.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

}  // namespace

// A repeated option overwrites the earlier one, so the last value wins.
Result<Options> parse(std::span<const std::string_view> argv) {
  Options o;
  bool stem_given = false, seed_given = false;
  for (size_t i = 0; i < argv.size(); ++i) {
    const std::string_view name = argv[i];
    if (name == "--help" || name == "-h") {
      // Help returns before the stem default below is filled in, so a caller must look at `help`
      // before using the other fields.
      if (argv.size() != 1) return fail("--help は単独で指定してください");
      o.help = true;
      return o;
    }
    // The name is checked before its value is looked for, so a lone "SmokeSmall" is reported as an
    // unknown argument and not as one lacking a value.
    const bool known = name == "--suite" || name == "--from" || name == "--to" ||
                       name == "--data" || name == "--synthetic" || name == "--out" ||
                       name == "--stem" || name == "--examples-cap" || name == "--gated";
    if (!known) return fail("不明な引数: " + std::string(name));
    if (i + 1 >= argv.size()) return fail(std::string(name) + " に値がありません");
    // Steps over the value as well, and takes it whatever it looks like: "--out --stem" sets the
    // folder to "--stem".
    const std::string_view value = argv[++i];
    if (name == "--suite") {
      const auto suite = matrix::suite_from_name(value);
      if (!suite) {
        return fail("不明な suite: " + std::string(value) +
                    "(SmokeSmall | M3mo | M3moGreenGate | LowCount1y | ReleaseCandidate | "
                    "FullManual)");
      }
      o.suite = *suite;
    } else if (name == "--from" || name == "--to") {
      auto date = ct::parse_date(value);
      if (!date) return fail(std::string(name) + " の日付が不正です(YYYY-MM-DD): " + std::string(value));
      (name == "--from" ? o.from : o.to) = *date;
    } else if (name == "--data") {
      if (value.empty()) return fail("--data のフォルダが空です");
      o.data_dir = std::filesystem::path(value);
    } else if (name == "--out") {
      if (value.empty()) return fail("--out のフォルダが空です");
      o.out_dir = std::filesystem::path(value);
    } else if (name == "--stem") {
      // The stem becomes a file name inside --out: no folder part, no way up.
      if (value.empty() || value == "." || value == ".." ||
          value.find_first_of("/\\") != std::string_view::npos ||
          value.find('\0') != std::string_view::npos) {
        return fail("--stem はフォルダを含まないファイル名にしてください: " + std::string(value));
      }
      o.stem = std::string(value);
      stem_given = true;
    } else {
      // The three counts share this branch. A name added to the known list without a branch of its
      // own would end up in gated_secs through the last else.
      const auto count = read_count(value);
      if (!count) return fail(std::string(name) + " には 0 以上の整数を指定してください: " + std::string(value));
      if (name == "--synthetic") {
        o.seed = *count;
        seed_given = true;
      } else if (name == "--examples-cap") {
        o.examples_cap = *count;
      } else {
        o.gated_secs = *count;
      }
    }
  }
  // The flag is needed because the seed alone cannot tell: "--synthetic 1" leaves the same value
  // as the default.
  if (o.data_dir && seed_given) return fail("--data と --synthetic は同時に指定できません");
  // Equal dates pass and mean a single day. With one date missing there is nothing to compare yet;
  // read_folder repeats the check once it knows both.
  if (o.from && o.to && *o.to < *o.from) return fail("--to が --from より前です");
  // Waits until the loop is over, because --suite may come after other options and the default
  // stem must follow the final suite.
  if (!stem_given) o.stem = std::string(matrix::suite_name(o.suite));
  return o;
}

// Both ends belong to the range, so 30 days are 29 steps apart: from 2024-02-15 alone gives
// 2024-02-15..2024-03-15.
DateRange synthetic_range(const Options& options) {
  constexpr int64_t kSpanDays = 30;
  if (options.from && options.to) return {*options.from, *options.to};
  if (options.from) return {*options.from, ct::add_days(*options.from, kSpanDays - 1)};
  if (options.to) return {ct::add_days(*options.to, -(kSpanDays - 1)), *options.to};
  return {kDefaultFrom, kDefaultTo};
}

// The defaults and suite names stand here as plain text. Changing a default in Options or its
// constants, or the suite list in parse, means changing this text too.
std::string usage() {
  return "usage: parity_audit [--suite NAME] [--from YYYY-MM-DD] [--to YYYY-MM-DD]\n"
         "                    [--data DIR | --synthetic SEED] [--out DIR] [--stem STEM]\n"
         "                    [--examples-cap N] [--gated SECONDS]\n"
         "\n"
         "  --suite         SmokeSmall (default), M3mo, M3moGreenGate, LowCount1y,\n"
         "                  ReleaseCandidate or FullManual\n"
         "  --from, --to    Japan dates, --to inclusive; with --data the data's own first\n"
         "                  and last day by default, with synthetic bars 30 days\n"
         "                  (2024-11-01..2024-11-30 when neither is given)\n"
         "  --data DIR      a market-data folder holding de225d_1m.bin, de225d_1s.bin and\n"
         "                  session_boundaries.json\n"
         "  --synthetic N   seeded synthetic seconds (the default, seed 1)\n"
         "  --out DIR       where the report is saved (default parity-audit-out)\n"
         "  --stem STEM     report file names STEM_report.json, STEM_compact.txt\n"
         "                  (default: the suite's name)\n"
         "  --examples-cap  the most example lines a report keeps (default 20)\n"
         "  --gated SECS    audit preset by preset, each under a time-out of SECS seconds\n"
         "\n"
         "exit status: 0 when the audit passed with every preset run and none timed out,\n"
         "1 otherwise, 2 for bad arguments or unreadable data\n";
}

}  // namespace parity_audit::args
