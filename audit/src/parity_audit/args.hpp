#pragma once
// The command line of parity_audit.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "zu225_vavivavu/platform/civil_time.hpp"
#include "zu225_vavivavu/platform/result.hpp"
#include "zu225_vavivavu/r2/audit/matrix.hpp"

namespace parity_audit::args {

using zu225_vavivavu::platform::civil_time::Date;
using zu225_vavivavu::platform::result::Result;
using zu225_vavivavu::r2::audit::matrix::MatrixSuite;

/// The synthetic range when neither date is given: one month.
inline constexpr Date kDefaultFrom{2024, 11, 1};
inline constexpr Date kDefaultTo{2024, 11, 30};
inline constexpr uint64_t kDefaultSeed = 1;
inline constexpr uint64_t kDefaultExamplesCap = 20;

struct Options {
  MatrixSuite suite = MatrixSuite::SmokeSmall;
  /// Japan dates, `to` inclusive. With a data folder a missing date means
  /// the data's own first or last day; with synthetic bars see
  /// synthetic_range().
  std::optional<Date> from;
  std::optional<Date> to;
  /// A market-data folder; without one the bars are synthetic.
  std::optional<std::filesystem::path> data_dir;
  uint64_t seed = kDefaultSeed;
  std::filesystem::path out_dir = "parity-audit-out";
  /// File-name stem of the report; the suite's name when not given.
  std::string stem;
  uint64_t examples_cap = kDefaultExamplesCap;
  /// Per-preset time-out in seconds: audits preset by preset in workers.
  std::optional<uint64_t> gated_secs;
  bool help = false;
};

/// Reads the arguments after the program name. Fails with a text naming the
/// first bad argument; `--help` alone sets `help` and nothing else is read.
Result<Options> parse(std::span<const std::string_view> argv);

/// The synthetic range: both dates as given; one date alone spans 30 days
/// from or up to it; none gives kDefaultFrom..kDefaultTo.
struct DateRange {
  Date from;
  Date to;
};
DateRange synthetic_range(const Options& options);

/// The usage text, ending in a line feed.
std::string usage();

}  // namespace parity_audit::args
