/*
 * Holds the decision rules for importing price bars: when a scheduled import runs, which file
 * names qualify, how a file's tail joins the loaded bars, and how stored timeframe bars are
 * extended from one-minute bars. Gaps and breaks learned from history form the shape that the jump
 * checks then test new times against. Those times are integer seconds, shifted by an offset to
 * find the minute of the day, and their sums go through saturating helpers. Splicing takes two
 * calls: the first decides, the second applies the result.
 */
#include "zu225_vavivavu/models/import_rules.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <iterator>
#include <limits>
#include <map>
#include <tuple>

#include "zu225_vavivavu/models/aggregator.hpp"
#include "zu225_vavivavu/platform/decimal.hpp"

namespace zu225_vavivavu::models::import_rules {

namespace ct = platform::civil_time;
namespace dec = platform::decimal;

namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

/// The code point of the well-formed UTF-8 sequence of `len` bytes at `s[at]`,
/// or nothing.
std::optional<char32_t> decode(std::string_view s, size_t at, size_t len) {
  if (at + len > s.size()) return std::nullopt;
  const auto b0 = static_cast<uint8_t>(s[at]);
  char32_t code = 0;
  char32_t min = 0;
  if (len == 1) {
    if (b0 >= 0x80) return std::nullopt;
    return b0;
  }
  if (len == 2 && (b0 & 0xE0) == 0xC0)
    code = b0 & 0x1F, min = 0x80;
  else if (len == 3 && (b0 & 0xF0) == 0xE0)
    code = b0 & 0x0F, min = 0x800;
  else if (len == 4 && (b0 & 0xF8) == 0xF0)
    code = b0 & 0x07, min = 0x10000;
  else
    return std::nullopt;
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<uint8_t>(s[at + k]);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    code = (code << 6) | (b & 0x3F);
  }
  // Overlong forms, surrogates and values past the last code point are refused. The bytes C0 A0,
  // for instance, would decode to a space, 0x20, but fall below the two-byte minimum of 0x80.
  if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return std::nullopt;
  return code;
}

/// `s` without Unicode white space at either end.
std::string_view trim(std::string_view s) {
  for (;;) {
    bool cut = false;
    // The sequence length is not known beforehand, so each is tried; decode accepts one only when
    // the lead byte announces exactly that length, and it does its own bounds check.
    for (size_t len = 1; len <= 4 && !cut; ++len) {
      if (auto c = decode(s, 0, len); c && is_white_space(*c)) s.remove_prefix(len), cut = true;
    }
    if (!cut) break;
  }
  for (;;) {
    bool cut = false;
    // Reading backwards, a continuation byte fails as a sequence of its own, and longer tries then
    // reach its lead byte. The size test keeps the start position below from wrapping under zero.
    for (size_t len = 1; len <= 4 && len <= s.size() && !cut; ++len) {
      if (auto c = decode(s, s.size() - len, len); c && is_white_space(*c)) {
        s.remove_suffix(len), cut = true;
      }
    }
    if (!cut) break;
  }
  return s;
}

/// Digits only after at most one "+", within 32 bits.
std::optional<uint32_t> parse_u32(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    // Checked after each digit, so the 64-bit value is still within 32 bits before the next
    // multiplication and cannot wrap however long the text is.
    if (v > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  }
  return static_cast<uint32_t>(v);
}

bool valid(const HourMinute& t) {
  return t.first <= 23 && t.second <= 59;
}

DateTime at(const ct::Date& d, const HourMinute& t) {
  return {d, t.first, t.second, 0};
}

/// The day before or after `d`, or nothing when its year leaves the date type.
std::optional<ct::Date> neighbour(const ct::Date& d, int step) {
  if (step < 0 && d.year == std::numeric_limits<int32_t>::min() && d.month == 1 && d.day == 1) {
    return std::nullopt;
  }
  if (step > 0 && d.year == std::numeric_limits<int32_t>::max() && d.month == 12 && d.day == 31) {
    return std::nullopt;
  }
  return ct::add_days(d, step);
}

}  // namespace

// Splits at the first colon and trims both halves, so "9:5" gives 9 and 5, while "12:30:00" fails
// because "30:00" is not a number.
std::optional<HourMinute> parse_hhmm(std::string_view text) {
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto hour = parse_u32(trim(text.substr(0, colon)));
  const auto minute = parse_u32(trim(text.substr(colon + 1)));
  if (!hour || !minute || *hour > 23 || *minute > 59) return std::nullopt;
  return HourMinute{*hour, *minute};
}

// Empty or unreadable pieces take up no slot: "x, 9:00, 15:30" still fills both results. Reading
// stops at the second valid time, and whatever follows is ignored.
std::pair<std::optional<HourMinute>, std::optional<HourMinute>> parse_times(std::string_view text) {
  std::array<std::optional<HourMinute>, 2> found;
  size_t count = 0;
  while (count < 2) {
    const size_t comma = text.find(',');
    const std::string_view piece = trim(text.substr(0, comma));
    if (!piece.empty()) {
      if (auto t = parse_hhmm(piece)) found[count++] = t;
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return {found[0], found[1]};
}

// Finds the earliest slot strictly after now. A slot equal to now moves to the next day here,
// while due_now counts that same slot as already reached.
std::optional<DateTime> next_run_at(const DateTime& now, const std::optional<HourMinute>& t1,
                                    const std::optional<HourMinute>& t2) {
  std::optional<DateTime> best;
  for (const auto& t : {t1, t2}) {
    if (!t || !valid(*t)) continue;
    std::optional<DateTime> candidate;
    // Seconds count: at 15:30:01 the 15:30 slot has passed as well.
    const DateTime today = at(now.date, *t);
    if (now < today) {
      candidate = today;
    } else if (auto next = neighbour(now.date, 1)) {
      candidate = at(*next, *t);
    }
    if (candidate && (!best || *candidate < *best)) best = candidate;
  }
  return best;
}

// Compares the latest slot reached with the last run, so several missed slots lead to one Daily
// result. With slots 06:00 and 15:30 and now 05:00, the latest is yesterday's 15:30; a last run at
// yesterday's 06:01 makes it due.
std::optional<DueTrigger> due_now(const DateTime& now, const ImportSchedule& schedule,
                                  const std::optional<DateTime>& last_run,
                                  const DateTime& started_at, bool startup_done) {
  // Nothing is remembered here: Startup is returned on every call until the caller passes
  // startup_done as true.
  if (!startup_done && schedule.on_startup) return DueTrigger::Startup;
  // Without an earlier run the start time stands in, so slots that passed before the start do not
  // trigger an import.
  const DateTime& reference = last_run ? *last_run : started_at;
  std::optional<DateTime> latest;
  const auto consider = [&](const DateTime& slot) {
    if (slot <= now && (!latest || slot > *latest)) latest = slot;
  };
  for (const auto& t : {schedule.time1, schedule.time2}) {
    if (!t || !valid(*t)) continue;
    consider(at(now.date, *t));
    if (auto before = neighbour(now.date, -1)) consider(at(*before, *t));
  }
  if (latest && reference < *latest) return DueTrigger::Daily;
  return std::nullopt;
}

bool matches_watch_name(std::string_view file_name, std::string_view prefix) {
  if (file_name.size() < 4) return false;
  const std::string_view ext = file_name.substr(file_name.size() - 4);
  constexpr std::string_view csv = ".csv";
  for (size_t i = 0; i < 4; ++i) {
    char c = ext[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != csv[i]) return false;
  }
  if (prefix.empty()) return true;
  // The prefix is compared with the name without its extension, so the prefix "a.csv" does not
  // match the file "a.csv". Unlike the extension, the prefix is case-sensitive.
  const std::string_view stem = file_name.substr(0, file_name.size() - 4);
  return stem.size() >= prefix.size() && stem.substr(0, prefix.size()) == prefix;
}

// --- Tail rules -------------------------------------------------------------

namespace {

constexpr int64_t kI64Max = std::numeric_limits<int64_t>::max();
constexpr int64_t kI64Min = std::numeric_limits<int64_t>::min();
constexpr size_t kGapMinutes = 61;  // counters for 0..60 minutes

int64_t sat_add(int64_t a, int64_t b) {
  int64_t r = 0;
  // An addition can overflow only when both signs agree, so the sign of b tells which limit was
  // crossed. Subtraction below is the mirror case.
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? kI64Max : kI64Min;
  return r;
}

int64_t sat_sub(int64_t a, int64_t b) {
  int64_t r = 0;
  if (__builtin_sub_overflow(a, b, &r)) return b < 0 ? kI64Max : kI64Min;
  return r;
}

int64_t sat_mul(int64_t a, int64_t b) {
  int64_t r = 0;
  if (__builtin_mul_overflow(a, b, &r)) return (a < 0) != (b < 0) ? kI64Min : kI64Max;
  return r;
}

// The remainder keeps the sign of the sum, so negative times are lifted by one day: a sum of -60
// becomes 86340 and gives minute 1439.
uint32_t minute_of_day(int64_t t, int64_t offset) {
  int64_t r = sat_add(t, offset) % ct::kSecondsPerDay;
  if (r < 0) r += ct::kSecondsPerDay;
  return static_cast<uint32_t>(r / 60);
}

size_t quarter_slot(int64_t t, int64_t offset) {
  return minute_of_day(t, offset) / 15;
}

// The length must match along with both minutes, since 15:00 to 17:00 can mean two hours or
// twenty-six.
bool is_learned_break(std::span<const SessionBreak> breaks, int64_t gap, int64_t prev, int64_t next,
                      int64_t offset) {
  const uint32_t from = minute_of_day(prev, offset);
  const uint32_t to = minute_of_day(next, offset);
  for (const SessionBreak& b : breaks) {
    if (b.gap_secs == gap && b.from_minute == from && b.to_minute == to) return true;
  }
  return false;
}

/// The decimal times 100, rounded half to even, as an integer; nothing when
/// it does not fit.
std::optional<int64_t> to_sen(const dec::Decimal& d) {
  static constexpr int64_t kScaleUp[] = {100, 10, 1};
  // Prices carry at most two places almost always; then the product is exact
  // and needs no rounding, which is what the general path gives as well.
  if (d.scale() <= 2 && d.mantissa() <= static_cast<dec::Mantissa>(kI64Max / 100)) {
    // The mantissa limit leaves room for the largest factor, 100. A price of 123.4 has mantissa
    // 1234 and scale 1, so it becomes 12340.
    const auto v = static_cast<int64_t>(d.mantissa()) * kScaleUp[d.scale()];
    return d.is_negative() ? -v : v;
  }
  auto product = dec::mul(d, dec::from_int64(100));
  if (!product) return std::nullopt;
  const dec::Decimal whole = dec::round_dp(*product, 0, dec::RoundingMode::HalfEven);
  dec::Mantissa m = whole.mantissa();
  for (uint32_t s = whole.scale(); s > 0; --s) m /= 10;
  if (whole.is_negative()) {
    if (m > static_cast<dec::Mantissa>(kI64Max) + 1) return std::nullopt;
    // The smallest int64 has no positive counterpart, so the negation is done in unsigned
    // arithmetic, and the limit above allows one more than on the positive side.
    return static_cast<int64_t>(0 - static_cast<uint64_t>(m));
  }
  if (m > static_cast<dec::Mantissa>(kI64Max)) return std::nullopt;
  return static_cast<int64_t>(m);
}

/// |a - b|, nothing when it does not fit.
std::optional<int64_t> abs_diff(int64_t a, int64_t b) {
  int64_t d = 0;
  if (__builtin_sub_overflow(a, b, &d) || d == kI64Min) return std::nullopt;
  return d < 0 ? -d : d;
}

}  // namespace

// For each quarter hour of the day, takes the longest gap seen at least min_count times, filed
// under the time before the gap. If 120 seconds occurred three times and 300 once, a minimum of 2
// yields 120. Limits already in the shape can rise but not fall.
NormalShape NormalShape::learn_gaps(NormalShape shape, std::span<const int64_t> times,
                                    int64_t offset, size_t min_count) {
  std::array<std::array<uint32_t, kGapMinutes>, kQuarterSlots> counts{};
  for (size_t i = 1; i < times.size(); ++i) {
    const int64_t gap = sat_sub(times[i], times[i - 1]);
    // What remains is a whole number of minutes from 2 to 60, which also keeps the counter index
    // inside the array.
    if (gap < 61 || gap > 3'600 || gap % 60 != 0) continue;
    uint32_t& c = counts[quarter_slot(times[i - 1], offset)][static_cast<size_t>(gap / 60)];
    if (c != std::numeric_limits<uint32_t>::max()) ++c;
  }
  // A minimum of zero would let untouched counters qualify and set every slot to 60 minutes.
  const size_t need = std::max<size_t>(min_count, 1);
  for (size_t slot = 0; slot < kQuarterSlots; ++slot) {
    int64_t candidate = 0;
    for (size_t k = kGapMinutes; k-- > 0;) {
      if (counts[slot][k] >= need) {
        candidate = static_cast<int64_t>(k) * 60;
        break;
      }
    }
    shape.max_gap[slot] = std::max(shape.max_gap[slot], candidate);
  }
  return shape;
}

// One minute is the regular distance and passes everywhere. Longer jumps need an exactly matching
// break, or a whole number of minutes within the limit of the quarter hour in which they start.
// Duplicates and backward steps fail.
bool NormalShape::allows(int64_t prev, int64_t next, int64_t offset) const {
  const int64_t gap = sat_sub(next, prev);
  if (gap <= 0) return false;
  if (gap == 60) return true;
  if (gap < 60) return false;
  if (is_learned_break(breaks, gap, prev, next, offset)) return true;
  return gap % 60 == 0 && gap <= max_gap[quarter_slot(prev, offset)];
}

// Pairs count as the same break when length and both minutes of day agree. The map serves just to
// find a break's position, so the result keeps the order of first appearance; pairs that do not
// move forward are ignored.
std::vector<SessionBreak> session_breaks_from_history(
    std::span<const std::pair<int64_t, int64_t>> pairs, int64_t offset, size_t min_count) {
  std::vector<SessionBreak> seen;
  std::vector<size_t> counts;
  std::map<std::tuple<int64_t, uint32_t, uint32_t>, size_t> index;
  for (const auto& [a, b] : pairs) {
    if (b <= a) continue;
    const SessionBreak br{sat_sub(b, a), minute_of_day(a, offset), minute_of_day(b, offset)};
    const auto [it, added] =
        index.try_emplace(std::tuple{br.gap_secs, br.from_minute, br.to_minute}, seen.size());
    if (added) {
      seen.push_back(br);
      counts.push_back(1);
    } else {
      ++counts[it->second];
    }
  }
  const size_t need = std::max<size_t>(min_count, 1);
  std::vector<SessionBreak> out;
  for (size_t i = 0; i < seen.size(); ++i) {
    if (counts[i] >= need) out.push_back(seen[i]);
  }
  return out;
}

namespace {

/// Calls `bad(prev, next)` for every jump `shape` does not allow; stops
/// when it returns false.
template <class F>
void walk_jumps(const NormalShape& shape, bool has_prev, int64_t prev,
                std::span<const int64_t> times, int64_t offset, F&& bad) {
  for (size_t i = 0; i < times.size(); ++i) {
    int64_t before = 0;
    if (i > 0) {
      before = times[i - 1];
    } else if (has_prev) {
      before = prev;
    } else {
      // Without a previous time the first entry has nothing to be measured against, so it cannot
      // be a bad jump.
      continue;
    }
    if (!shape.allows(before, times[i], offset) && !bad(before, times[i])) return;
  }
}

}  // namespace

std::optional<Jump> first_bad_jump(const NormalShape& shape, bool has_prev, int64_t prev,
                                   std::span<const int64_t> times, int64_t offset) {
  std::optional<Jump> found;
  walk_jumps(shape, has_prev, prev, times, offset, [&](int64_t a, int64_t b) {
    found = Jump{a, b};
    // Returning false ends the walk, which leaves the earliest bad jump in place.
    return false;
  });
  return found;
}

std::vector<Jump> all_bad_jumps(const NormalShape& shape, bool has_prev, int64_t prev,
                                std::span<const int64_t> times, int64_t offset) {
  std::vector<Jump> found;
  walk_jumps(shape, has_prev, prev, times, offset, [&](int64_t a, int64_t b) {
    found.emplace_back(a, b);
    return true;
  });
  return found;
}

// Stricter than NormalShape::allows: the learned quarter-hour limits play no part, so a jump
// longer than a minute needs a matching break.
bool jump_is_market_closure(std::span<const SessionBreak> breaks, int64_t prev, int64_t next,
                            int64_t offset) {
  const int64_t gap = sat_sub(next, prev);
  if (gap <= 0) return false;
  if (gap == 60) return true;
  if (gap < 60) return false;
  return is_learned_break(breaks, gap, prev, next, offset);
}

std::vector<uint32_t> close_minutes_from_session_ends(std::span<const uint32_t> end_minutes,
                                                      size_t min_count) {
  if (end_minutes.size() < 2) return {};
  std::array<size_t, 1440> counts{};
  // The final entry is left out of the count, which is why fewer than two entries give nothing.
  // Minutes of 1440 and above are ignored.
  for (const uint32_t m : end_minutes.first(end_minutes.size() - 1)) {
    if (m < counts.size()) ++counts[m];
  }
  const size_t need = std::max<size_t>(min_count, 1);
  std::vector<uint32_t> out;
  for (uint32_t m = 0; m < counts.size(); ++m) {
    if (counts[m] >= need) out.push_back(m);
  }
  return out;
}

// Returns how many leading times count as settled, so at most the last one is held back. A last
// bar at 10:00:00 is held back at 10:01:59 and included from 10:02:00, or from its own time on
// when its minute is a known close.
size_t settled_len(std::span<const int64_t> times, int64_t now,
                   std::span<const uint32_t> close_minutes, int64_t offset) {
  if (times.empty()) return 0;
  const int64_t last = times.back();
  if (now >= sat_add(last, 120)) return times.size();
  const uint32_t minute = minute_of_day(last, offset);
  const bool at_close =
      std::find(close_minutes.begin(), close_minutes.end(), minute) != close_minutes.end();
  if (at_close && now >= last) return times.size();
  return times.size() - 1;
}

bool bars_are_near(const OhlcBar& a, const OhlcBar& b, double tolerance) {
  const std::pair<const dec::Decimal*, const dec::Decimal*> prices[] = {
      {&a.open, &b.open}, {&a.high, &b.high}, {&a.low, &b.low}, {&a.close, &b.close}};
  for (const auto& [p, q] : prices) {
    const auto x = dec::to_double(*p);
    const auto y = dec::to_double(*q);
    if (!x || !y) return false;
    // The allowed difference scales with the larger price. With a tolerance of 0.002 and a price
    // of 40000 it is about 80, so 39930 still counts as near.
    const double m = std::max(std::abs(*x), std::abs(*y));
    if (m == 0.0) {
      if (*x != *y) return false;
    } else if (std::abs(*x - *y) > m * tolerance) {
      return false;
    }
  }
  return true;
}

// Lines up the file bar that has the time of the last loaded bar, then compares backwards from
// there, up to depth bars. The file must be sorted by time for the search to work.
TailClass classify_tail(std::span<const OhlcBar> loaded, std::span<const OhlcBar> file,
                        size_t depth) {
  if (loaded.empty() || file.empty()) return NoOverlap{};
  const DateTime& c = loaded.back().datetime;
  const auto after =
      std::upper_bound(file.begin(), file.end(), c,
                       [](const DateTime& t, const OhlcBar& bar) { return t < bar.datetime; });
  // When every file bar is later than the last loaded one, index 0 is used merely to give the next
  // check a bar to reject.
  const size_t b = after == file.begin() ? 0 : static_cast<size_t>(after - file.begin()) - 1;
  if (file[b].datetime != c) return NoOverlap{};

  const size_t l = loaded.size();
  size_t disagreements = 0;
  bool fix_last = false;
  for (size_t i = 0; i <= b && i < l && i < depth; ++i) {
    const OhlcBar& f = file[b - i];
    const OhlcBar& m = loaded[l - 1 - i];
    // A differing time means the two series no longer line up, so comparing further back would
    // pair unrelated bars.
    if (f.datetime != m.datetime) return Mismatch{disagreements + 1};
    if (f == m) continue;
    if (i == 0) {
      // The loaded last bar may have been saved while it was still forming.
      fix_last = true;
    } else if (!bars_are_near(f, m, 0.002)) {
      ++disagreements;
    }
  }
  if (disagreements > 0) return Mismatch{disagreements};
  const size_t start = b + 1;
  if (start < file.size()) return Continue{start, fix_last};
  // The start index at the end of the file means there is no bar to append, just the last loaded
  // bar to replace.
  if (fix_last) return Continue{file.size(), true};
  return NothingNew{};
}

// Estimates the price step in hundredths from price differences along open, high, low and close,
// and from one sampled close to the next sampled open. Gives nothing when a price does not fit or
// when fewer than 1000 differences are non-zero.
std::optional<int64_t> price_step_sen(std::span<const OhlcBar> bars) {
  const size_t n = bars.size();
  if (n == 0) return std::nullopt;
  // Long histories are thinned: 50000 bars give a step of 2 and so 25000 samples.
  const size_t step = std::max<size_t>(n / 20'000, 1);
  std::vector<int64_t> diffs;
  diffs.reserve(80'000);
  std::optional<int64_t> prev_close;
  const auto push = [&](int64_t a, int64_t b) {
    const auto d = abs_diff(a, b);
    if (!d) return false;
    if (*d != 0) diffs.push_back(*d);
    return true;
  };
  for (size_t i = 0; i < n; i += step) {
    const OhlcBar& bar = bars[i];
    const auto open = to_sen(bar.open);
    const auto high = to_sen(bar.high);
    const auto low = to_sen(bar.low);
    const auto close = to_sen(bar.close);
    if (!open || !high || !low || !close) return std::nullopt;
    if (prev_close && !push(*open, *prev_close)) return std::nullopt;
    if (!push(*high, *open) || !push(*low, *high) || !push(*close, *low)) return std::nullopt;
    prev_close = close;
  }
  if (diffs.size() < 1'000) return std::nullopt;
  // Order matters: a multiple of 10000 is also a multiple of every smaller candidate, so the
  // largest must be tried first. With 1000 differences, 990 have to be divisible, which leaves
  // room for a few odd prices.
  for (const int64_t candidate : {10'000, 5'000, 2'500, 1'000, 500, 250, 100, 50, 10}) {
    uint64_t divisible = 0;
    for (const int64_t d : diffs) divisible += d % candidate == 0 ? 1 : 0;
    if (divisible * 1'000 >= static_cast<uint64_t>(diffs.size()) * 990) return candidate;
  }
  return std::nullopt;
}

std::string step_text(int64_t step_sen) {
  // Written by hand from the integer so that every int64 works, the
  // smallest one included.
  const bool negative = step_sen < 0;
  const uint64_t magnitude =
      negative ? 0 - static_cast<uint64_t>(step_sen) : static_cast<uint64_t>(step_sen);
  std::string out = negative ? "-" : "";
  out += std::to_string(magnitude / 100);
  const auto cents = static_cast<uint32_t>(magnitude % 100);
  if (cents != 0) {
    out += '.';
    out += static_cast<char>('0' + cents / 10);
    // A trailing zero is dropped but a leading one stays: 250 becomes "2.5", 205 becomes "2.05"
    // and -50 becomes "-0.5".
    if (cents % 10 != 0) out += static_cast<char>('0' + cents % 10);
  }
  return out;
}

// A backward span counts as zero, and 129600 seconds give 1.5 days.
double gap_days(int64_t from, int64_t to) {
  return static_cast<double>(std::max<int64_t>(sat_sub(to, from), 0)) /
         static_cast<double>(ct::kSecondsPerDay);
}

DateTime minutes_before(const DateTime& t, int64_t n) {
  return ct::from_unix_seconds(sat_sub(ct::to_unix_seconds(t), sat_mul(n, 60)));
}

// --- Timeframe tail splice --------------------------------------------------

namespace {

/// How many stored parent bars check mode recomputes: enough to cover a bar
/// saved while still forming and the periods around it.
constexpr size_t kCheckDepth = 8;

}  // namespace

// Rebuilds the end of the stored bars from one-minute bars, both sorted by time. Anchored mode
// starts at the last stored bar not later than the anchor and replaces everything from there.
// Check mode recomputes the last few stored bars and adds new ones only if those come out
// identical.
TfSplice splice_tf_tail(std::span<const OhlcBar> stored, std::span<const OhlcBar> bars_1m,
                        uint32_t minutes, bool anchored, int64_t anchor_ts) {
  if (bars_1m.empty() || stored.empty()) return NotPossible{};
  size_t i = 0;
  if (anchored) {
    size_t k = stored.size();
    while (k > 0 && ct::to_unix_seconds(stored[k - 1].datetime) > anchor_ts) --k;
    if (k == 0) return NotPossible{};
    i = k - 1;
  } else {
    i = stored.size() < kCheckDepth ? 0 : stored.size() - kCheckDepth;
  }

  const DateTime& start = stored[i].datetime;
  const auto first =
      std::lower_bound(bars_1m.begin(), bars_1m.end(), start,
                       [](const OhlcBar& bar, const DateTime& t) { return bar.datetime < t; });
  if (first == bars_1m.end()) return NotPossible{};
  std::vector<OhlcBar> rebuilt = models::aggregator::aggregate_bars(
      bars_1m.subspan(static_cast<size_t>(first - bars_1m.begin())), minutes);
  // If the one-minute bars begin too late or group differently, the first rebuilt bar has another
  // start time and cannot take the place of the stored one.
  if (rebuilt.empty() || rebuilt.front().datetime != start) return NotPossible{};
  // No comparison takes place in this mode, because the stored bars from here on are meant to be
  // replaced.
  if (anchored) return Splice{std::move(rebuilt), i};

  const size_t k = stored.size() - i;
  const size_t n = std::min(rebuilt.size(), k);
  for (size_t j = 0; j < n; ++j) {
    if (!(rebuilt[j] == stored[i + j])) return NotPossible{};
  }
  if (rebuilt.size() < k) return NotPossible{};
  if (rebuilt.size() == k) return Unchanged{};
  // The rebuilt bars now cover the whole checked tail, so n equals k and the splice starts at the
  // end of the stored bars. With 100 stored and 10 rebuilt from index 92, 8 are removed and 2 are
  // added from 100.
  rebuilt.erase(rebuilt.begin(), rebuilt.begin() + static_cast<std::ptrdiff_t>(n));
  return Splice{std::move(rebuilt), i + n};
}

// Gives nothing for results that carry no bars, namely Unchanged and NotPossible. Otherwise it
// copies the stored bars before the splice point and moves the new ones behind them: 100 stored, a
// start of 97 and 5 new bars make 102.
std::optional<std::vector<OhlcBar>> apply_tf_splice(std::span<const OhlcBar> stored,
                                                    TfSplice splice) {
  auto* s = std::get_if<Splice>(&splice);
  if (s == nullptr) return std::nullopt;
  const size_t keep = std::min(stored.size(), s->from);
  std::vector<OhlcBar> out;
  out.reserve(keep + s->bars.size());
  out.insert(out.end(), stored.begin(), stored.begin() + static_cast<std::ptrdiff_t>(keep));
  out.insert(out.end(), std::make_move_iterator(s->bars.begin()),
             std::make_move_iterator(s->bars.end()));
  return out;
}

}  // namespace zu225_vavivavu::models::import_rules
