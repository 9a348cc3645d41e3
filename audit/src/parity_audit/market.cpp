/*
 * Supplies the minutes, seconds and session rows of an audit, from a folder or from the seeded
 * generator. Both routes end in cut_to_range, which applies one rule for Japan dates and records
 * the range in the result. Bars carry UTC times, while the range is in Japan dates, so the helpers
 * convert before they compare. The folder route loads stored minutes and sessions; the synthetic
 * route derives the minutes from the seconds and the sessions from those minutes, so that order
 * must stay.
 */
#include "parity_audit/market.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "data_loader/bar_files.hpp"
#include "data_loader/sessions.hpp"
#include "zu225_vavivavu/platform/decimal.hpp"
#include "zu225_vavivavu/testing/synthetic_bars.hpp"

namespace parity_audit::market {

namespace ct = zu225_vavivavu::platform::civil_time;
namespace dec = zu225_vavivavu::platform::decimal;
namespace bars_1s = zu225_vavivavu::engine::bars_1s;
namespace data_loader = kovalin::data_loader;
namespace synthetic_bars = zu225_vavivavu::testing::synthetic_bars;
using zu225_vavivavu::platform::result::fail;

namespace {

// Japan is nine hours ahead of UTC, so a bar from 15:00 UTC on belongs to the next Japan date:
// 2024-11-04 15:00 UTC gives 2024-11-05.
Date jst_date(const ct::DateTime& utc) {
  return ct::jst_from_unix_seconds(ct::to_unix_seconds(utc)).date;
}

// Packs a date as YYYYMMDD, so 2024-11-05 becomes 20241105 and numeric order is date order. The
// 64-bit result matters to callers, which multiply it by 1'000'000 to append a zero time of day.
int64_t date_i8(const Date& d) {
  return int64_t{d.year} * 10'000 + d.month * 100 + d.day;
}

// Fills exactly `width` characters from the right with leading zeros, so 7 in width 2 gives "07".
// Higher digits that do not fit are dropped, and no terminator is written.
void put_digits(char* p, uint64_t v, int width) {
  for (int i = width - 1; i >= 0; --i) {
    p[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

// Minutes of the seconds as the generator summarises them: open of the
// first second, high and low over the seconds, close of the last, volumes
// summed. The tick driver's own fold of its seconds leaves the volume 0, and
// minutes without volume leave the backtest's volume indicators without a
// value.
std::vector<OhlcBar> fold_minutes(const std::vector<OhlcBar>& seconds) {
  std::vector<OhlcBar> out;
  // Only a first guess: seconds with gaps can spread over more minutes, and the vector then grows.
  out.reserve(seconds.size() / 60 + 1);
  int64_t minute = 0;
  int64_t volume = 0;
  for (const OhlcBar& s : seconds) {
    // Bar times lie after 1970: plain division floors.
    const int64_t m = ct::to_unix_seconds(s.datetime) / 60;
    // Only the latest minute is compared, so the seconds must come in time order; a minute that
    // came back later would open a second bar with the same time.
    if (out.empty() || m != minute) {
      minute = m;
      volume = 0;
      // The copy brings the open and the starting high, low and close from the first second; only
      // the time is moved back to the start of the minute.
      OhlcBar bar = s;
      bar.datetime = ct::from_unix_seconds(m * 60);
      out.push_back(std::move(bar));
    } else {
      OhlcBar& bar = out.back();
      if (bar.high < s.high) bar.high = s.high;
      if (s.low < bar.low) bar.low = s.low;
      bar.close = s.close;
    }
    // Summed in 64 bits and capped on storing, so a busy minute stops at the int32_t maximum
    // instead of wrapping. The sum is stored after each second, so the last bar needs no closing
    // step.
    volume += s.volume;
    out.back().volume =
        static_cast<int32_t>(std::min<int64_t>(volume, std::numeric_limits<int32_t>::max()));
  }
  return out;
}

}  // namespace

Bar1s to_bar_1s(const OhlcBar& second) {
  const ct::DateTime jst = ct::jst_from_unix_seconds(ct::to_unix_seconds(second.datetime));
  Bar1s out;
  out.datetime_i = bars_1s::utc_ts_to_datetime_i14(ct::to_unix_seconds(second.datetime));
  // Bar times are years 0..9999: "YYYY-MM-DD HH:MM:SS".
  char* p = out.datetime.chars.data();
  // A negative year would become a huge number in the unsigned cast; the clamp also keeps it to
  // the four digits there is room for.
  put_digits(p, static_cast<uint64_t>(std::clamp(jst.date.year, 0, 9999)), 4);
  p[4] = '-';
  put_digits(p + 5, jst.date.month, 2);
  p[7] = '-';
  put_digits(p + 8, jst.date.day, 2);
  p[10] = ' ';
  put_digits(p + 11, jst.hour, 2);
  p[13] = ':';
  put_digits(p + 14, jst.minute, 2);
  p[16] = ':';
  put_digits(p + 17, jst.second, 2);
  // Ten characters of date, one space and eight of time; the length is set by hand because the
  // digits were written straight into the buffer.
  out.datetime.size = 19;
  out.open = dec::to_f64_or_zero(second.open);
  out.high = dec::to_f64_or_zero(second.high);
  out.low = dec::to_f64_or_zero(second.low);
  out.close = dec::to_f64_or_zero(second.close);
  return out;
}

// Bars are kept or dropped one by one, but a session row is kept whole when it touches the range,
// so its times may reach outside from..to.
AuditData cut_to_range(AuditData data, Date from, Date to) {
  const auto outside = [&](const ct::DateTime& utc) {
    const Date d = jst_date(utc);
    return d < from || to < d;
  };
  std::erase_if(data.bars_1m, [&](const OhlcBar& b) { return outside(b.datetime); });
  const int64_t first_i14 = date_i8(from) * 1'000'000;
  // An exclusive end at the midnight after `to`. The day is added on the calendar, not on the
  // number: 2024-11-30 gives 20241201000000, where adding to the digits would give a 31 November.
  const int64_t end_i14 = date_i8(ct::add_days(to, 1)) * 1'000'000;
  std::erase_if(data.bars_1s, [&](const Bar1s& b) {
    return b.datetime_i < first_i14 || b.datetime_i >= end_i14;
  });
  std::erase_if(data.sessions, [&](const SessionBoundaryRow& r) {
    return to < jst_date(r.start_datetime) || jst_date(r.end_datetime) < from;
  });
  data.from = from;
  data.to = to;
  return data;
}

Result<AuditData> read_folder(const std::filesystem::path& dir, std::optional<Date> from,
                              std::optional<Date> to) {
  const std::filesystem::path minute_file = dir / "de225d_1m.bin";
  const std::filesystem::path second_file = dir / "de225d_1s.bin";
  const std::filesystem::path session_file = dir / "session_boundaries.json";
  AuditData data;
  auto minutes = data_loader::load_bars_tf(minute_file);
  if (!minutes) return fail(minute_file.string() + ": " + minutes.error());
  // The default dates below read front() and back(), which need at least one bar.
  if (minutes->empty()) return fail(minute_file.string() + ": 1 分足がありません");
  data.bars_1m = std::move(*minutes);
  auto sessions = data_loader::load_sessions(session_file);
  if (!sessions) return fail(session_file.string() + ": " + sessions.error());
  data.sessions = std::move(*sessions);
  auto source = bars_1s::Bars1sSource::load(second_file.string());
  if (!source) return fail(second_file.string() + ": " + source.error());

  // Relies on the minute file being in time order, since only its two end bars are looked at.
  const Date first = from.value_or(jst_date(data.bars_1m.front().datetime));
  const Date last = to.value_or(jst_date(data.bars_1m.back().datetime));
  // Argument parsing cannot catch this when one date is missing, for example a --from later than
  // the last day of the data.
  if (last < first) return fail("--to が --from より前です");
  // Only the range's seconds are decoded; the file may hold years of them.
  data.bars_1s = bars_1s::slice_1s(*source, date_i8(first) * 1'000'000,
                                   date_i8(ct::add_days(last, 1)) * 1'000'000);
  AuditData cut = cut_to_range(std::move(data), first, last);
  // Only the minutes must be present: a range without seconds or session rows is still returned.
  if (cut.bars_1m.empty()) {
    return fail(minute_file.string() + ": " + ct::format_date(first) + ".." +
                ct::format_date(last) + " に 1 分足がありません");
  }
  return cut;
}

AuditData synthetic(uint64_t seed, Date from, Date to) {
  synthetic_bars::Options options;
  options.first = from;
  options.last = to;
  options.seed = seed;
  AuditData data;
  const std::vector<OhlcBar> seconds = synthetic_bars::second_bars(options);
  data.bars_1s.reserve(seconds.size());
  for (const OhlcBar& s : seconds) data.bars_1s.push_back(to_bar_1s(s));
  // Minutes folded from the very seconds the tick driver replays: both
  // engines see one market.
  data.bars_1m = fold_minutes(seconds);
  data.sessions = data_loader::compute_session_boundaries(data.bars_1m);
  // The cut applies the same day rule as the folder route and fills in `from` and `to`, which are
  // still unset here.
  return cut_to_range(std::move(data), from, to);
}

}  // namespace parity_audit::market
