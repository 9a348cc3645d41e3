/*
 * Looks inside parent bars with the help of their minutes: which minute hits a stop or target
 * first, how far price ran for and against a position, and where trading sessions begin and end.
 * The minute data is either built from bars, with index ranges linking each parent to its minutes,
 * or taken from columns in which each minute is its own parent. The queries then read those ranges
 * and compare times as packed Japan minutes. Session boundaries are kept as separate lists of ends
 * and starts, searched in list order.
 */
#include "zu225_vavivavu/engine/intrabar.hpp"

#include <algorithm>
#include <limits>

#include "zu225_vavivavu/platform/decimal.hpp"
#include "zu225_vavivavu/platform/packed_time.hpp"

namespace zu225_vavivavu::engine::intrabar {

namespace ct = platform::civil_time;
using platform::decimal::to_f64_or_zero;

namespace {

// The last parent bar lasts as long as the one before it when that spacing
// looks like a timeframe (a minute to eight hours), else four hours.
constexpr int64_t kDefaultLastDuration = 14'400;
constexpr int64_t kMinLastDuration = 60;
constexpr int64_t kMaxLastDuration = 28'860;  // exclusive

// A pause of this many seconds or more between two neighbouring minutes ends a session.
constexpr int64_t kSessionGap = 1'800;

// Rounds down where plain division rounds toward zero. Second -1 must fall on day -1, but -1 /
// 86400 gives 0, which would put times before 1970 on the wrong day.
int64_t floor_div(int64_t a, int64_t b) {
  const int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

int64_t seconds_of(const OhlcBar& bar) {
  return ct::to_unix_seconds(bar.datetime);
}

struct JstMinute {
  ct::DateTime jst;
  MinuteLabel label;
  int64_t packed;
};

// The packed number is read back from the label, so the two agree by construction.
JstMinute jst_minute(const ct::DateTime& utc) {
  JstMinute m;
  m.jst = ct::jst_from_unix_seconds(ct::to_unix_seconds(utc));
  m.label = ct::format_minute_label(m.jst);
  m.packed = datetime_to_i64(m.label.view());
  return m;
}

// Serves starts as well as ends: the caller chooses which time and price to pass.
SessionEnd make_end(const ct::DateTime& utc, const platform::decimal::Decimal& price, bool is_day) {
  const JstMinute m = jst_minute(utc);
  return SessionEnd{m.label, m.packed, to_f64_or_zero(price), is_day};
}

// With both flags false no boundary qualifies.
bool kind_allowed(const SessionEnd& e, bool day, bool night) {
  return e.is_day ? day : night;
}

}  // namespace

// ---- IntrabarData ----

IntrabarData IntrabarData::build(std::span<const OhlcBar> parents,
                                 std::span<const OhlcBar> minutes) {
  IntrabarData data;
  const size_t n = minutes.size();
  data.highs.reserve(n);
  data.lows.reserve(n);
  data.opens.reserve(n);
  data.closes.reserve(n);
  std::vector<int64_t> packed;
  packed.reserve(n);
  std::vector<int64_t> seconds;
  seconds.reserve(n);
  // Years of minutes pass through here: a day's numbers are worked out once
  // per day, and a minute's packed form is added to its day's.
  ct::Date utc_date{};
  int64_t utc_day_seconds = 0;
  bool have_utc_day = false;
  int64_t jst_day = 0;
  int64_t jst_day_packed = 0;
  bool have_jst_day = false;
  bool plain_years = true;
  for (const OhlcBar& bar : minutes) {
    data.highs.push_back(to_f64_or_zero(bar.high));
    data.lows.push_back(to_f64_or_zero(bar.low));
    data.opens.push_back(to_f64_or_zero(bar.open));
    data.closes.push_back(to_f64_or_zero(bar.close));
    const ct::DateTime& t = bar.datetime;
    // The separate flag is needed because a first bar whose date equals the initial utc_date would
    // otherwise skip the computation.
    if (!have_utc_day || t.date != utc_date) {
      utc_date = t.date;
      utc_day_seconds = ct::days_since_epoch(t.date) * ct::kSecondsPerDay;
      have_utc_day = true;
    }
    const int64_t utc = utc_day_seconds + static_cast<int64_t>(t.hour) * 3600 +
                        static_cast<int64_t>(t.minute) * 60 + t.second;
    seconds.push_back(utc);
    const int64_t jst = utc + ct::kJstOffsetSeconds;
    const int64_t day = floor_div(jst, ct::kSecondsPerDay);
    // The Japan day is tracked apart from the UTC day, as the offset makes them change at
    // different minutes.
    if (!have_jst_day || day != jst_day) {
      jst_day = day;
      have_jst_day = true;
      const ct::Date d = ct::date_from_days(day);
      plain_years = plain_years && d.year >= 0 && d.year <= 9999;
      jst_day_packed = platform::packed_time::pack_i12(
          {static_cast<int64_t>(d.year), static_cast<int64_t>(d.month), static_cast<int64_t>(d.day), 0, 0, 0});
    }
    const int64_t minute_of_day = (jst - day * ct::kSecondsPerDay) / 60;
    // Hours move two digits to the left: minute 545 of the day gives 9 * 100 + 5 = 905, added to a
    // day whose last four digits are zero.
    packed.push_back(jst_day_packed + minute_of_day / 60 * 100 + minute_of_day % 60);
  }
  // One year outside 0 to 9999 is enough to switch all minutes to stored labels, so that label i
  // can be found at index i.
  if (!plain_years) {
    // A label of another width is not what a packed minute writes: keep
    // each label, and the minute as read back from it.
    data.odd_labels.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      const MinuteLabel label = ct::format_minute_label(ct::jst_from_unix_seconds(seconds[i]));
      data.odd_labels.push_back(label);
      packed[i] = datetime_to_i64(label.view());
    }
  }
  data.datetime_i = std::move(packed);

  const size_t p = parents.size();
  if (p == 0) return data;
  int64_t last_duration = kDefaultLastDuration;
  if (p >= 2) {
    const int64_t d = seconds_of(parents[p - 1]) - seconds_of(parents[p - 2]);
    // A spacing of 3600 is kept, while two days across a closed market, or a spacing of zero or
    // less, leaves the default in place.
    if (d >= kMinLastDuration && d < kMaxLastDuration) last_duration = d;
  }
  data.bar_ranges.reserve(p);
  // One forward pass: the cursor never moves back, so minutes before a
  // parent's start that the previous parent did not take are skipped.
  size_t j = 0;
  for (size_t i = 0; i < p; ++i) {
    const int64_t start = seconds_of(parents[i]);
    // A parent reaches up to the next one's start, however long the pause between them is.
    const int64_t limit = i + 1 < p ? seconds_of(parents[i + 1]) : start + last_duration;
    while (j < n && seconds[j] < start) ++j;
    size_t k = j;
    while (k < n && seconds[k] < limit) ++k;
    // Parents without minutes still get an entry, an empty range, so that range i stays with
    // parent i.
    data.bar_ranges.emplace_back(j, k);
    j = k;
  }
  return data;
}

namespace {

// Years of minutes come from memory, not from a cache: four stretches are
// read side by side, so that four streams are fetched at once instead of one.
bool strictly_ascending(std::span<const int64_t> m) {
  const size_t n = m.size();
  if (n < 2) return true;
  // Each stretch makes q comparisons, and the loop after them handles what is left. For n = 10, q
  // is 2: the stretches cover indexes 1-2, 3-4, 5-6 and 7-8, and the tail checks index 9. Each
  // stretch starts by comparing with the last element of the one before, so no neighbouring pair
  // is missed.
  const size_t q = (n - 1) / 4;
  bool bad = false;
  for (size_t i = 1; i <= q; ++i) {
    // Collecting the results without branching keeps the loop body uniform; equal neighbours count
    // as bad too.
    bad |= m[i] <= m[i - 1];
    bad |= m[q + i] <= m[q + i - 1];
    bad |= m[2 * q + i] <= m[2 * q + i - 1];
    bad |= m[3 * q + i] <= m[3 * q + i - 1];
    // A look every few thousand minutes leaves early enough.
    if ((i & 4095) == 0 && bad) return false;
  }
  for (size_t i = 4 * q + 1; i < n; ++i) bad |= m[i] <= m[i - 1];
  return !bad;
}

}  // namespace

// Builds the data for the case where the parents are the minutes themselves. Columns of unequal
// length or minutes that do not strictly ascend give nothing. Passing known_to_ascend skips the
// scan, so the caller then answers for the order on which the one-minute ranges rest.
std::optional<IntrabarData> IntrabarData::of_own_minutes(std::span<const double> highs,
                                                         std::span<const double> lows,
                                                         std::span<const double> opens,
                                                         std::span<const double> closes,
                                                         std::span<const int64_t> minutes,
                                                         bool known_to_ascend) {
  const size_t n = minutes.size();
  if (highs.size() != n || lows.size() != n || opens.size() != n || closes.size() != n) {
    return std::nullopt;
  }
  // Packed minutes that strictly ascend are bar starts that strictly
  // ascend: each parent then reaches up to the next one's start, which is
  // its own minute alone, and the last one's span, whatever it is, holds
  // no further minute.
  if (!known_to_ascend && !strictly_ascending(minutes)) return std::nullopt;
  IntrabarData data;
  data.highs = MinuteColumn<double>::viewing(highs);
  data.lows = MinuteColumn<double>::viewing(lows);
  data.opens = MinuteColumn<double>::viewing(opens);
  data.closes = MinuteColumn<double>::viewing(closes);
  data.datetime_i = MinuteColumn<int64_t>::viewing(minutes);
  data.bar_ranges = ParentRanges::each_its_own_minute(n);
  return data;
}

bool IntrabarData::has_data() const {
  // Here each parent holds exactly one minute, so the scan over all ranges can be spared.
  if (bar_ranges.each_its_own_minute()) return !bar_ranges.empty();
  return std::any_of(bar_ranges.begin(), bar_ranges.end(),
                     [](const std::pair<size_t, size_t>& r) { return r.first < r.second; });
}

// Also guards the index: a parent past the end has no data.
bool IntrabarData::bar_has_data(size_t parent) const {
  return parent < bar_ranges.size() && bar_ranges[parent].first < bar_ranges[parent].second;
}

// Walks the parent's minutes in time order and returns the first hit. Within a minute the order of
// high and low is unknown, and the target is tested first: a long with target 110 and stop 90 in a
// minute from 89 to 111 reports the target. A missing stop or target is never reached.
std::optional<IntrabarHit> IntrabarData::check_exit_within_bar(size_t parent, bool skip_open_test,
                                                               bool is_short,
                                                               std::optional<double> stop,
                                                               std::optional<double> target) const {
  if (!bar_has_data(parent)) return std::nullopt;
  const auto [first, end] = bar_ranges[parent];
  const auto hit = [this](HitKind kind, double price, size_t i) {
    return IntrabarHit{kind, price, label(i)};
  };
  // For a short the favourable direction is down: compare with the sides
  // swapped.
  const auto reaches_target = [is_short, &target](double price) {
    return target && (is_short ? price <= *target : price >= *target);
  };
  const auto reaches_stop = [is_short, &stop](double price) {
    return stop && (is_short ? price >= *stop : price <= *stop);
  };
  // An opening already beyond a level is reported at the opening price, not at the level: a long
  // with its stop at 90 and an open of 85 exits at 85. Skipping this test still leaves the first
  // minute's high and low to the loop below.
  if (!skip_open_test) {
    const double open = opens[first];
    if (reaches_target(open)) return hit(HitKind::Target, open, first);
    if (reaches_stop(open)) return hit(HitKind::Stop, open, first);
  }
  for (size_t i = first; i < end; ++i) {
    const double favourable = is_short ? lows[i] : highs[i];
    const double adverse = is_short ? highs[i] : lows[i];
    if (reaches_target(favourable)) return hit(HitKind::Target, *target, i);
    if (reaches_stop(adverse)) return hit(HitKind::Stop, *stop, i);
  }
  return std::nullopt;
}

// Measures the best and worst move from the entry price over the minutes from entry_i to exit_i,
// both included. A long from 100 with a high of 108 and a low of 97 gives 8 for and 3 against; a
// short swaps them. Neither goes below 0. Unknown parents or no counted minute give the default
// result.
MfeMae IntrabarData::calc_mfe_mae(size_t start_parent, size_t end_parent, int64_t entry_i,
                                  int64_t exit_i, double entry_price, double exit_price,
                                  bool is_long) const {
  if (start_parent >= bar_ranges.size() || end_parent >= bar_ranges.size()) return {};
  const size_t first = bar_ranges[start_parent].first;
  const size_t end = bar_ranges[end_parent].second;
  if (first >= end) return {};
  double max_high = std::numeric_limits<double>::lowest();
  double min_low = std::numeric_limits<double>::max();
  bool counted = false;
  for (size_t i = first; i < end; ++i) {
    const int64_t t = datetime_i[i];
    if (t < entry_i || t > exit_i) continue;
    // In the exit minute just the exit price counts, since its high or low may have come after the
    // position was closed.
    const double high = t == exit_i ? exit_price : highs[i];
    const double low = t == exit_i ? exit_price : lows[i];
    if (high > max_high) max_high = high;
    if (low < min_low) min_low = low;
    counted = true;
  }
  if (!counted) return {};
  const double up = max_high - entry_price;
  const double down = entry_price - min_low;
  return is_long ? MfeMae{std::max(up, 0.0), std::max(down, 0.0)}
                 : MfeMae{std::max(down, 0.0), std::max(up, 0.0)};
}

// ---- SessionBoundaries ----

SessionBoundaries SessionBoundaries::from_1m_bars(std::span<const OhlcBar> bars) {
  SessionBoundaries out;
  // Years of minutes pass through here on every run: each bar's seconds are
  // worked out once, and a day's number once per day.
  ct::Date day{};
  int64_t day_seconds = 0;
  const auto seconds = [&](const ct::DateTime& t) {
    // A day_seconds of 0 doubles as the mark for nothing computed yet; on the epoch day itself it
    // merely costs a repeated calculation.
    if (t.date != day || day_seconds == 0) {
      day = t.date;
      day_seconds = ct::days_since_epoch(t.date) * 86'400;
    }
    return day_seconds + static_cast<int64_t>(t.hour) * 3600 + static_cast<int64_t>(t.minute) * 60 +
           t.second;
  };
  int64_t next = bars.empty() ? 0 : seconds(bars[0].datetime);
  for (size_t i = 0; i < bars.size(); ++i) {
    const bool last = i + 1 == bars.size();
    const int64_t current = next;
    if (!last) {
      next = seconds(bars[i + 1].datetime);
      // Bars at 15:00 and 15:30 are exactly 1800 seconds apart, which makes 15:00 an end. The last
      // bar skips this test and closes its session in any case.
      if (next - current < kSessionGap) continue;
    }
    const JstMinute m = jst_minute(bars[i].datetime);
    // The Japan hour of the closing bar decides the kind: 15:59 still counts as day, 16:00 as
    // night.
    out.ends.push_back(SessionEnd{m.label, m.packed, to_f64_or_zero(bars[i].close),
                                  m.jst.hour >= 7 && m.jst.hour <= 15});
  }
  return out;
}

// Turns each row into an end with the closing price and a start with the opening price, so both
// lists share their index. Any session type other than "day" counts as night.
SessionBoundaries SessionBoundaries::from_db(std::span<const SessionBoundaryRow> rows) {
  SessionBoundaries out;
  out.ends.reserve(rows.size());
  out.starts.reserve(rows.size());
  for (const SessionBoundaryRow& row : rows) {
    const bool is_day = row.session_type == "day";
    out.ends.push_back(make_end(row.end_datetime, row.close_price, is_day));
    out.starts.push_back(make_end(row.start_datetime, row.open_price, is_day));
  }
  return out;
}

namespace {

// Both limits belong to the range. The first match in list order wins, which is the earliest one
// if the list ascends. The pointer refers into the list and lasts no longer than its elements do;
// null means no match.
const SessionEnd* first_in_range(const std::vector<SessionEnd>& list, int64_t from_i, int64_t to_i,
                                 bool day, bool night) {
  for (const SessionEnd& e : list) {
    if (e.datetime_i >= from_i && e.datetime_i <= to_i && kind_allowed(e, day, night)) return &e;
  }
  return nullptr;
}

}  // namespace

const SessionEnd* SessionBoundaries::find_in_range(int64_t from_i, int64_t to_i, bool day,
                                                   bool night) const {
  return first_in_range(ends, from_i, to_i, day, night);
}

const SessionEnd* SessionBoundaries::find_start_in_range(int64_t from_i, int64_t to_i, bool day,
                                                         bool night) const {
  return first_in_range(starts, from_i, to_i, day, night);
}

// Strictly later than after_i, so a session starting at that very minute is passed over.
const SessionEnd* SessionBoundaries::find_next_start_after(int64_t after_i, bool day,
                                                           bool night) const {
  for (const SessionEnd& e : starts) {
    if (e.datetime_i > after_i && kind_allowed(e, day, night)) return &e;
  }
  return nullptr;
}

}  // namespace zu225_vavivavu::engine::intrabar
