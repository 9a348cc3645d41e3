#include "zu225_vavivavu/r2/replay_run.hpp"

namespace zu225_vavivavu::r2::replay_run {

namespace ct = platform::civil_time;

int64_t utc_to_jst_datetime_i14(const DateTime& utc) {
  const DateTime jst = ct::jst_from_unix_seconds(ct::to_unix_seconds(utc));
  // Unsigned arithmetic: a year beyond the packed form's range wraps instead
  // of overflowing; real bar times are four-digit years.
  const uint64_t packed =
      static_cast<uint64_t>(static_cast<int64_t>(jst.date.year)) * 10'000'000'000ULL +
      uint64_t{jst.date.month} * 100'000'000ULL + uint64_t{jst.date.day} * 1'000'000ULL +
      uint64_t{jst.hour} * 10'000ULL + uint64_t{jst.minute} * 100ULL + jst.second;
  return static_cast<int64_t>(packed);
}

std::vector<engine::bars_1s::Bar1s> slice_1s_source(const engine::bars_1s::Bars1sSource& source,
                                                    const DateTime& from, const DateTime& to) {
  return engine::bars_1s::slice_1s(source, utc_to_jst_datetime_i14(from),
                                   utc_to_jst_datetime_i14(to));
}

}  // namespace zu225_vavivavu::r2::replay_run
