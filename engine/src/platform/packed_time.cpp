#include "zu225_vavivavu/platform/packed_time.hpp"

namespace zu225_vavivavu::platform::packed_time {

int64_t utc_to_jst_datetime_i14(const civil_time::DateTime& utc) {
  const civil_time::DateTime jst =
      civil_time::jst_from_unix_seconds(civil_time::to_unix_seconds(utc));
  // Unsigned arithmetic: a year beyond the packed form's range wraps instead
  // of overflowing; real bar times are four-digit years.
  const uint64_t packed =
      static_cast<uint64_t>(static_cast<int64_t>(jst.date.year)) * 10'000'000'000ULL +
      uint64_t{jst.date.month} * 100'000'000ULL + uint64_t{jst.date.day} * 1'000'000ULL +
      uint64_t{jst.hour} * 10'000ULL + uint64_t{jst.minute} * 100ULL + jst.second;
  return static_cast<int64_t>(packed);
}

}  // namespace zu225_vavivavu::platform::packed_time
