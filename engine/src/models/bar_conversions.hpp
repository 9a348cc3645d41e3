#pragma once
// Conversions of bar fields on the hot paths of the bar cache, the
// parent-bar builder and aggregation, which see millions of bars: the common
// case (a valid date-time, a whole-yen price) skips the general arithmetic.
// Each gives exactly what the general function gives. Internal to the engine.

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <limits>

#include "zu225_vavivavu/models/bar_label.hpp"
#include "zu225_vavivavu/platform/civil_time.hpp"
#include "zu225_vavivavu/platform/decimal.hpp"
#include "zu225_vavivavu/platform/packed_time.hpp"

namespace zu225_vavivavu::models::market_data::detail {

/// civil_time::jst_from_unix_seconds(civil_time::to_unix_seconds(utc)).
inline platform::civil_time::DateTime jst_of(const platform::civil_time::DateTime& utc) {
  namespace ct = platform::civil_time;
  const ct::Date& d = utc.date;
  const bool plain = utc.hour < 24 && utc.minute < 60 && utc.second < 60 && d.month >= 1 &&
                     d.month <= 12 && d.day >= 1 &&
                     (d.day <= 28 || d.day <= ct::days_in_month(d.year, d.month));
  if (!plain) return ct::jst_from_unix_seconds(ct::to_unix_seconds(utc));
  if (utc.hour < 15) return {d, utc.hour + 9, utc.minute, utc.second};
  ct::Date next = d;
  if (d.day < 28 || d.day < ct::days_in_month(d.year, d.month)) {
    ++next.day;
  } else if (d.month < 12) {
    ++next.month;
    next.day = 1;
  } else if (d.year < std::numeric_limits<int32_t>::max()) {
    next = {d.year + 1, 1, 1};
  } else {
    return ct::jst_from_unix_seconds(ct::to_unix_seconds(utc));
  }
  return {next, utc.hour - 15, utc.minute, utc.second};
}

/// A Japan date and minute of day (hour * 60 + minute) as four scalars, so
/// that they stay in registers on per-bar paths.
struct JstMinute {
  int32_t year;
  uint32_t month;
  uint32_t day;
  uint32_t minute;
  platform::civil_time::Date date() const { return {year, month, day}; }
};

/// The Japan date and minute of day of jst_of(utc).
inline JstMinute jst_minute_of(const platform::civil_time::DateTime& utc) {
  namespace ct = platform::civil_time;
  const ct::Date& d = utc.date;
  const bool plain = utc.hour < 15 && utc.minute < 60 && utc.second < 60 && d.month >= 1 &&
                     d.month <= 12 && d.day >= 1 && d.day <= 28;
  if (plain) return {d.year, d.month, d.day, (utc.hour + 9) * 60 + utc.minute};
  const ct::DateTime jst = jst_of(utc);
  return {jst.date.year, jst.date.month, jst.date.day, jst.hour * 60 + jst.minute};
}

/// The UTC time of minute `minute` (0..1439) of Japan date `date`:
/// civil_time::from_unix_seconds(civil_time::unix_seconds_from_jst(...)).
inline platform::civil_time::DateTime utc_of_jst_minute(const platform::civil_time::Date& date,
                                                        uint32_t minute) {
  namespace ct = platform::civil_time;
  const bool plain = minute < 1440 && date.month >= 1 && date.month <= 12 && date.day >= 1 &&
                     (date.day <= 28 || date.day <= ct::days_in_month(date.year, date.month)) &&
                     date.year > std::numeric_limits<int32_t>::min();
  if (!plain) {
    return ct::from_unix_seconds(ct::unix_seconds_from_jst({date, minute / 60, minute % 60, 0}));
  }
  if (minute >= 9 * 60) return {date, minute / 60 - 9, minute % 60, 0};
  ct::Date before = date;
  if (date.day > 1) {
    --before.day;
  } else if (date.month > 1) {
    --before.month;
    before.day = ct::days_in_month(date.year, before.month);
  } else {
    before = {date.year - 1, 12, 31};
  }
  return {before, minute / 60 + 15, minute % 60, 0};
}

/// For a year of 0..9999 only: writes the 16 characters of
/// civil_time::format_minute_label(t) at `out` and gives
/// intrabar::datetime_to_i64() of them.
inline int64_t put_label_chars(const platform::civil_time::DateTime& t, char* out) {
  const int64_t i12 = platform::packed_time::i12_of_jst(t);
  platform::packed_time::write_minute_label(i12, out);
  return i12;
}

/// Writes civil_time::format_minute_label(t) into `out` (a label holding no
/// text yet) and gives intrabar::datetime_to_i64() of it. Writing in place
/// spares the per-bar copy of a label on the per-bar paths.
inline int64_t put_minute_label(const platform::civil_time::DateTime& t,
                                platform::civil_time::MinuteLabel& out) {
  namespace ct = platform::civil_time;
  const int32_t year = t.date.year;
  if (year < 0 || year > 9999) {
    out = ct::format_minute_label(t);
    return bar_label::datetime_to_i64(out.view());
  }
  out.size = 16;
  return put_label_chars(t, out.chars.data());
}

/// Asks the kernel to back the whole 2 MiB pages of [p, p + bytes) with huge
/// pages. Fresh memory costs far less to fault in that way, and the large
/// columns of a series are written once, front to back, right after they
/// are allocated. Only worth it for blocks of several huge pages.
inline void advise_huge_pages(const void* p, size_t bytes) {
  constexpr uintptr_t kHuge = uintptr_t{2} << 20;
  if (bytes < 2 * kHuge) return;
  const auto begin = (reinterpret_cast<uintptr_t>(p) + kHuge - 1) & ~(kHuge - 1);
  const auto end = (reinterpret_cast<uintptr_t>(p) + bytes) & ~(kHuge - 1);
  if (end > begin) {
    // Only advice: a kernel without huge pages leaves the memory as it is.
    madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
  }
}

/// decimal::to_f64_or_zero(d).
inline double price_of(const platform::decimal::Decimal& d) {
  namespace dec = platform::decimal;
  const dec::Mantissa m = d.mantissa();
  if (d.scale() == 0 && m <= (dec::Mantissa{1} << 53)) {
    const double v = static_cast<double>(static_cast<uint64_t>(m));
    return d.is_negative() ? -v : v;
  }
  return dec::to_f64_or_zero(d);
}

/// The exact decimal of a bar price held as a double.
inline platform::decimal::Decimal decimal_of(double v) {
  return platform::decimal::from_double_or_zero(v);
}

}  // namespace zu225_vavivavu::models::market_data::detail
