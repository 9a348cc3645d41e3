// parity_audit: audits one suite of the replay parity matrix (the tick driver
// against the backtest, preset by preset) over the bars of a market-data
// folder or over seeded synthetic seconds, saves the report and prints its
// summary. Run with --help for the arguments.

#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "parity_audit/args.hpp"
#include "parity_audit/market.hpp"
#include "parity_audit/outcome.hpp"
#include "zu225_vavivavu/platform/civil_time.hpp"
#include "zu225_vavivavu/r2/audit/matrix.hpp"

namespace {

namespace args = parity_audit::args;
namespace market = parity_audit::market;
namespace outcome = parity_audit::outcome;
namespace matrix = zu225_vavivavu::r2::audit::matrix;
namespace runner = zu225_vavivavu::r2::audit::runner;
namespace ct = zu225_vavivavu::platform::civil_time;

// Loads the bars, audits them, saves the report and only then prints it. Progress and errors go to
// stderr, so stdout carries just the report, its file paths and the verdict. The return value is
// the process exit status.
int run(const args::Options& o) {
  // The lambda's spelled-out return type lets both sources share one error check below. A folder
  // gets the from and to options as they were given, while synthetic data needs them resolved into
  // a range first.
  market::Result<market::AuditData> data = [&]() -> market::Result<market::AuditData> {
    if (o.data_dir) return market::read_folder(*o.data_dir, o.from, o.to);
    const args::DateRange range = args::synthetic_range(o);
    return market::synthetic(o.seed, range.from, range.to);
  }();
  if (!data) {
    std::cerr << "parity_audit: " << data.error() << "\n";
    return outcome::kUsageOrData;
  }
  const bool synthetic = !o.data_dir.has_value();
  // Taken from the loaded data rather than the options, so the period names what the loader
  // reports.
  const std::string from = ct::format_date(data->from);
  const std::string to = ct::format_date(data->to);
  std::string period = from + ".." + to;
  // With seed 7 the period ends in " seed=7", which tells apart runs over the same dates.
  if (synthetic) period += " seed=" + std::to_string(o.seed);
  std::cerr << "parity_audit: suite=" << matrix::suite_name(o.suite) << " " << period << ": "
            << data->bars_1m.size() << " minutes, " << data->bars_1s.size() << " seconds, "
            << data->sessions.size() << " sessions\n";

  const runner::AuditData audited{data->bars_1m, data->bars_1s, data->sessions, synthetic};
  const runner::AuditRange range{period, from, to};
  outcome::Verdict verdict;
  // Tests whether a value was given, not what it is.
  if (o.gated_secs) {
    const auto report = matrix::run_matrix_audit_gated(
        o.suite, matrix::suite_name(o.suite), audited, range, o.examples_cap, *o.gated_secs);
    // Saving precedes any output to stdout: if it fails, the run ends as not passed whatever the
    // audit found, and no summary appears.
    const auto saved = outcome::save_scenario(report, o.out_dir, o.stem);
    if (!saved) {
      std::cerr << "parity_audit: " << saved.error() << "\n";
      return outcome::kNotPassed;
    }
    std::cout << report.compact() << "report: " << saved->first.string() << "\n"
              << "compact: " << saved->second.string() << "\n";
    // Unlike the ungated verdict, this one is also handed the suite's preset count, generated
    // afresh here.
    verdict = outcome::verdict(report, matrix::generate_suite(o.suite).presets.size());
  } else {
    const auto report = matrix::run_matrix_audit(o.suite, audited, range, o.examples_cap);
    const auto saved = report.save(o.out_dir, o.stem);
    if (!saved) {
      std::cerr << "parity_audit: " << saved.error() << "\n";
      return outcome::kNotPassed;
    }
    std::cout << report.compact_summary();
    for (const auto& sub : report.sub_reports) std::cout << sub.compact();
    std::cout << "report: " << saved->first.string() << "\n"
              << "compact: " << saved->second.string() << "\n";
    verdict = outcome::verdict(report);
  }
  std::cout << verdict.line;
  return verdict.exit_status;
}

}  // namespace

int main(int argc, char** argv) {
  // Skips the program name: argc 3 yields two arguments, and argc 0 an empty list instead of a
  // reversed range.
  const std::vector<std::string_view> argv_rest(argv + (argc > 0 ? 1 : 0), argv + argc);
  const auto options = args::parse(argv_rest);
  if (!options) {
    std::cerr << "parity_audit: " << options.error() << "\n\n" << args::usage();
    return outcome::kUsageOrData;
  }
  // Answered before run, so asking for help loads no data.
  if (options->help) {
    std::cout << args::usage();
    return outcome::kPassed;
  }
  return run(*options);
}
