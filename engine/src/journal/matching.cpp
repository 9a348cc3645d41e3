// Matching journal fills to the stored bars, and journal trades.

#include <algorithm>
#include <cmath>

#include "zu225_vavivavu/journal.hpp"
#include "zu225_vavivavu/platform/civil_time.hpp"
#include "zu225_vavivavu/platform/packed_time.hpp"

namespace zu225_vavivavu::journal {

namespace ct = platform::civil_time;
namespace tv = engine::tv_rules;

namespace {

/// Price tolerance of a bar's range, and of 1-second bars reproducing their
/// minute.
constexpr double kEpsilon = 0.000000001;

// Both ends are inclusive and widened by the tolerance, so a price that rounding has put a hair
// outside the bar still counts as traded.
bool within(double price, double low, double high) {
  return low - kEpsilon <= price && price <= high + kEpsilon;
}

std::optional<std::pair<ct::Date, uint32_t>> date_and_minute(int64_t i12) {
  const std::optional<ct::DateTime> jst = platform::packed_time::jst_of_i12(i12);
  if (!jst) return std::nullopt;
  // The minute counts from midnight: 09:15 becomes 555.
  return std::pair{jst->date, jst->hour * 60 + jst->minute};
}

/// The bar starts of the last date asked for, so that walking the minutes of
/// one N-minute bar builds each date's grid once.
class StartsCache {
 public:
  explicit StartsCache(uint32_t n) : n_(n) {}
  // The reference is to the cache's own vector and its contents change when another date is asked
  // for, so use it before the next call.
  const std::vector<uint32_t>& of(const ct::Date& date) {
    if (!has_date_ || date_ != date) {
      has_date_ = true;
      date_ = date;
      starts_ = tv::build_starts_for_day(date, n_);
    }
    return starts_;
  }

 private:
  uint32_t n_;
  // A flag beside a plain date rather than an optional date: GCC 12 takes
  // the optional's date for unset where it is read after the check.
  bool has_date_ = false;
  ct::Date date_;
  std::vector<uint32_t> starts_;
};

// Finds the N-minute bar a minute belongs to. It takes two caches because minutes after midnight
// ask for two dates each; with one cache, every such minute would rebuild both grids.
std::optional<BarSlot> slot_with(int64_t minute, const tv::HolidayCalendar& calendar,
                                 StartsCache& cache, StartsCache& previous_day) {
  const auto dm = date_and_minute(minute);
  if (!dm) return std::nullopt;
  const auto& [date, minute_of_day] = *dm;
  if (!tv::is_trading_minute(date, minute_of_day, calendar)) return std::nullopt;
  const auto& starts = cache.of(date);
  if (starts.empty()) return std::nullopt;
  if (auto start = tv::find_bar_start(starts, minute_of_day)) return BarSlot{date, *start};
  // No bar of its own date holds the minute. Up to the end of the night session it then belongs to
  // the last bar of the previous date: if that started at 23:30, a fill at 00:10 gets 23:30 under
  // the earlier date.
  if (minute_of_day > tv::kNightSessionLastMinute) return std::nullopt;
  const ct::Date before = ct::add_days(date, -1);
  const auto& before_starts = previous_day.of(before);
  if (before_starts.empty()) return std::nullopt;
  return BarSlot{before, before_starts.back()};
}

// Can only extend the range, so the order in which parts are added does not matter.
void widen(double& lo, double& hi, const HighLow& by) {
  lo = std::min(lo, by.low);
  hi = std::max(hi, by.high);
}

}  // namespace

std::string_view fill_status_text(FillStatus status) {
  switch (status) {
    case FillStatus::Second:
      return "second";
    case FillStatus::Minute:
      return "minute";
    case FillStatus::NoPrice:
      return "no_price";
    case FillStatus::NoBar:
      return "no_bar";
    case FillStatus::Unchecked:
      return "unchecked";
  }
  // Reached only by a value outside the enumeration. The switch has no default, so a compiler can
  // warn when a new status is left out.
  return "no_bar";
}

std::optional<std::string_view> fill_reason_text(FillReason reason) {
  switch (reason) {
    case FillReason::NotInMinute:
      return "not_in_minute";
    case FillReason::NotInRange:
      return "not_in_range";
    case FillReason::NotAfterInput:
      return "not_after_input";
    case FillReason::NotAfterEntry:
      return "not_after_entry";
    case FillReason::WarmupPeriod:
      return "warmup_period";
    case FillReason::None:
      // No reason has no text, whereas every status has one.
      return std::nullopt;
  }
  return std::nullopt;
}

// Starts with empty caches on each call, which suits single minutes; bar_end() keeps its caches
// across a whole walk.
std::optional<BarSlot> bar_slot(int64_t minute, uint32_t n, const tv::HolidayCalendar& calendar) {
  StartsCache cache(n);
  StartsCache previous(n);
  return slot_with(minute, calendar, cache, previous);
}

// ---------------------------------------------------------------------------
// MarketBars

MarketBars::MarketBars(std::shared_ptr<const models::market_data::Bars1mCache> bars_1m,
                       engine::bars_1s::SharedBars1sSource bars_1s,
                       std::optional<int64_t> visible_start)
    : bars_1m_(std::move(bars_1m)), bars_1s_(std::move(bars_1s)), visible_start_(visible_start) {
  // Null bars become an empty set, so the other methods can dereference bars_1m_ without a test
  // and simply find nothing.
  if (!bars_1m_) bars_1m_ = std::make_shared<const models::market_data::Bars1mCache>();
}

// Both ends are included, and minutes before the visible start are cut off. The span views the
// shared bars and copies nothing. The searches here and below need the minutes in ascending order.
std::span<const int64_t> MarketBars::minutes_in(int64_t from, int64_t to) const {
  const auto& keys = bars_1m_->datetime_i12;
  if (visible_start_) from = std::max(from, *visible_start_);
  if (to < from) return {};
  const auto first = std::lower_bound(keys.begin(), keys.end(), from);
  const auto last = std::upper_bound(first, keys.end(), to);
  return std::span<const int64_t>(keys.data() + (first - keys.begin()),
                                  static_cast<size_t>(last - first));
}

// Counts stored bars from `from` up to but not including `to`, so gaps in the data add nothing.
// From 09:00 to 09:03 with every minute stored is 3. The visible start plays no part here.
uint64_t MarketBars::bars_between(int64_t from, int64_t to) const {
  if (to <= from) return 0;
  const auto& keys = bars_1m_->datetime_i12;
  const auto first = std::lower_bound(keys.begin(), keys.end(), from);
  const auto last = std::lower_bound(first, keys.end(), to);
  return static_cast<uint64_t>(last - first);
}

// Leaves out both end minutes, because a trade covers those only in part and its caller measures
// them by seconds. Neighbouring minutes have nothing between them and give no range.
std::optional<HighLow> MarketBars::range_high_low(int64_t from, int64_t to) const {
  const auto& keys = bars_1m_->datetime_i12;
  const auto first = std::upper_bound(keys.begin(), keys.end(), from);
  const auto last = std::lower_bound(first, keys.end(), to);
  if (first >= last) return std::nullopt;
  size_t i = static_cast<size_t>(first - keys.begin());
  const size_t end = static_cast<size_t>(last - keys.begin());
  HighLow out{bars_1m_->high[i], bars_1m_->low[i]};
  for (++i; i < end; ++i) {
    out.high = std::max(out.high, bars_1m_->high[i]);
    out.low = std::min(out.low, bars_1m_->low[i]);
  }
  return out;
}

std::optional<MinuteBar> MarketBars::minute(int64_t minute) const {
  // A hidden minute looks the same as one that is not stored; resolve_fill() tells them apart
  // through visible_start().
  if (visible_start_ && minute < *visible_start_) return std::nullopt;
  const auto& keys = bars_1m_->datetime_i12;
  const auto it = std::lower_bound(keys.begin(), keys.end(), minute);
  if (it == keys.end() || *it != minute) return std::nullopt;
  const size_t i = static_cast<size_t>(it - keys.begin());
  return MinuteBar{bars_1m_->open[i], bars_1m_->high[i], bars_1m_->low[i], bars_1m_->close[i]};
}

// The last stored minute in the same N-minute bar as `minute`. With 5-minute bars starting at
// 09:00, 09:02 gives 09:04, or 09:03 if 09:04 is not stored. No slot gives no answer.
std::optional<int64_t> MarketBars::bar_end(int64_t minute, uint32_t n) const {
  const auto& cal = calendar();
  StartsCache cache(n);
  StartsCache previous(n);
  const auto slot = slot_with(minute, cal, cache, previous);
  if (!slot) return std::nullopt;
  // The minute itself is the answer if no later one of its bar is stored, even when it is not
  // stored either.
  int64_t answer = minute;
  const auto& keys = bars_1m_->datetime_i12;
  for (auto it = std::lower_bound(keys.begin(), keys.end(), minute); it != keys.end(); ++it) {
    const auto other = slot_with(*it, cal, cache, previous);
    // A stored minute without a slot is stepped over and does not end the bar; the first minute
    // with a different slot does.
    if (!other) continue;
    if (*other != *slot) break;
    answer = *it;
  }
  return answer;
}

// No source and no seconds for the minute both give an empty view, which scan_seconds() rejects,
// so callers fall back on the minute bar.
SecondBars MarketBars::seconds(int64_t minute) const {
  if (!bars_1s_) return {};
  auto view = bars_1s_->minute_seconds(minute);
  if (!view) return {};
  return *view;
}

const tv::HolidayCalendar& MarketBars::calendar() const {
  // Built on first use and kept, so walks over many minutes share one calendar.
  if (!calendar_) calendar_ = tv::build_holiday_calendar();
  return *calendar_;
}

// ---------------------------------------------------------------------------
// Resolution

namespace {

/// One pass over a minute's 1-second bars: each bar is handed to `visit`,
/// and the answer is whether they reproduce the minute bar (false for no
/// bars), so that a search and the check share their reads.
template <class S, class Visit>
bool scan_seconds(const MinuteBar& bar, const S& seconds, Visit&& visit) {
  // The verdict comes after every bar has been visited, so a caller must throw away what its
  // visitor gathered when the answer is false. The seconds have to be in time order, since the
  // first supplies the open and the last the close.
  const size_t count = seconds.size();
  if (count == 0) return false;
  const auto first = seconds[0];
  double high = first.high;
  double low = first.low;
  double close = first.close;
  visit(first);
  for (size_t i = 1; i < count; ++i) {
    const auto b = seconds[i];
    high = std::max(high, b.high);
    low = std::min(low, b.low);
    close = b.close;
    visit(b);
  }
  return std::abs(first.open - bar.open) < kEpsilon && std::abs(close - bar.close) < kEpsilon &&
         std::abs(high - bar.high) < kEpsilon && std::abs(low - bar.low) < kEpsilon;
}

}  // namespace

template <class S>
bool seconds_match_minute(const MinuteBar& bar, const S& seconds) {
  return scan_seconds(bar, seconds, [](const auto&) {});
}

template <MinuteBars B>
SecondsExtent seconds_high_low(const B& bars, int64_t minute, int64_t from, int64_t to) {
  // The default extent is returned when the minute bar is missing or its seconds do not reproduce
  // it. Empty is different: the seconds are good, but none lies between the bounds.
  const auto bar = bars.minute(minute);
  if (!bar) return {};
  SecondsExtent out{SecondsExtent::Kind::Empty, {}};
  const auto take = [&](const auto& b) {
    // Both bounds are exclusive, so the seconds of the fills themselves stay out.
    if (b.datetime_i <= from || b.datetime_i >= to) return;
    if (out.kind == SecondsExtent::Kind::Empty) {
      out = SecondsExtent{SecondsExtent::Kind::Found, HighLow{b.high, b.low}};
    } else {
      out.extent.high = std::max(out.extent.high, b.high);
      out.extent.low = std::min(out.extent.low, b.low);
    }
  };
  if (!scan_seconds(*bar, bars.seconds(minute), take)) return {};
  return out;
}

template <MinuteBars B>
FillResolution resolve_fill(const B& bars, int64_t w, uint32_t s, double p) {
  const auto bar = bars.minute(w);
  if (!bar) {
    const auto vs = bars.visible_start();
    // A minute before the visible start is reported as warm-up, any other missing minute without a
    // reason.
    return FillResolution{std::nullopt, FillStatus::NoBar,
                          vs && w < *vs ? FillReason::WarmupPeriod : FillReason::None};
  }
  const int64_t target = platform::packed_time::i14_of_minute(w) + s;
  // The first bar holding the price decides: at or after the target it is
  // the fill, before it the price was there too early.
  std::optional<int64_t> hit;
  bool seen = false;
  const auto look = [&](const auto& b) {
    // Once a hit is found, later bars are ignored. With a target of second 30 and the price in
    // bars 10 and 42, the fill is 42; with bar 10 alone it is NotAfterInput.
    if (hit || !within(p, b.low, b.high)) return;
    if (b.datetime_i >= target) {
      hit = b.datetime_i;
    } else {
      seen = true;
    }
  };
  if (scan_seconds(*bar, bars.seconds(w), look)) {
    if (hit) return FillResolution{*hit, FillStatus::Second, FillReason::None};
    return FillResolution{target, FillStatus::NoPrice,
                          seen ? FillReason::NotAfterInput : FillReason::NotInMinute};
  }
  // The seconds are missing or disagree with the minute, so only the minute's range can confirm
  // the price. The fill keeps the target second and the coarser Minute status.
  if (within(p, bar->low, bar->high)) return FillResolution{target, FillStatus::Minute, FillReason::None};
  return FillResolution{target, FillStatus::NoPrice, FillReason::NotInMinute};
}

template <MinuteBars B>
FillResolution resolve_in_range(const B& bars, SearchRange::Kind kind, uint32_t n,
                                const InputDatetime& d, std::optional<int64_t> lower_bound,
                                double p) {
  const int64_t m = d.key();
  // An exit may not precede its entry, so the search starts at the later of the two times. An
  // entry found at 09:15:42 pushes an exit entered as 09:15:00 to 09:15:42.
  const int64_t o = lower_bound ? std::max(m, *lower_bound) : m;
  const bool pushed = lower_bound && *lower_bound > m;
  const auto vs = bars.visible_start();
  // Tested ahead of the Unchecked case, so a fill in the warm-up period is refused even when
  // prices are not checked.
  if (vs && d.minute < *vs) return FillResolution{std::nullopt, FillStatus::NoBar, FillReason::WarmupPeriod};
  if (kind == SearchRange::Kind::Unchecked) return FillResolution{o, FillStatus::Unchecked, FillReason::None};

  int64_t r = d.minute;
  // For a Bar search the range runs to the last stored minute of the N-minute bar; without a slot
  // it stays at the input minute.
  if (kind == SearchRange::Kind::Bar) r = bars.bar_end(d.minute, n).value_or(d.minute);
  const int64_t t = platform::packed_time::minute_of_i14(o);
  // The entry lies beyond the last minute in which this fill may be sought.
  if (t > r) return FillResolution{o, FillStatus::NoPrice, FillReason::NotAfterEntry};

  const std::span<const int64_t> candidates = bars.minutes_in(t, r);
  if (candidates.empty()) {
    // The input minute has a bar but the narrowed range has none, so this is a price that could
    // not be placed, not missing data.
    if (bars.minute(d.minute)) {
      return FillResolution{o, FillStatus::NoPrice,
                            pushed ? FillReason::NotAfterEntry : FillReason::NotInMinute};
    }
    return FillResolution{std::nullopt, FillStatus::NoBar,
                          vs && d.minute < *vs ? FillReason::WarmupPeriod : FillReason::None};
  }

  bool not_after_input = false;
  for (const int64_t w : candidates) {
    // The seconds restrict the first minute only; later minutes are searched from their start.
    const uint32_t s = w == t ? static_cast<uint32_t>(platform::packed_time::second_of_i14(o)) : 0;
    const FillResolution res = resolve_fill(bars, w, s, p);
    // Minutes come in ascending order, so the earliest one that can hold the fill wins.
    if (res.status == FillStatus::Second || res.status == FillStatus::Minute) return res;
    if (w == t && res.reason == FillReason::NotAfterInput) not_after_input = true;
  }

  // The search failed after being pushed. Searching again from the input time shows whether the
  // price did trade before the bound; if so, the entry is what ruled it out, and the reason says
  // that instead of a plain miss.
  if (pushed) {
    bool before_bound = not_after_input;
    for (const int64_t w : bars.minutes_in(d.minute, r)) {
      // Minutes after the bound's own were already searched in full above.
      if (before_bound || w > t) break;
      const uint32_t s = w == d.minute ? d.second.value_or(0) : 0;
      if (resolve_fill(bars, w, s, p).places()) before_bound = true;
    }
    if (before_bound) return FillResolution{o, FillStatus::NoPrice, FillReason::NotAfterEntry};
  } else if (not_after_input) {
    return FillResolution{o, FillStatus::NoPrice, FillReason::NotAfterInput};
  }
  return FillResolution{o, FillStatus::NoPrice,
                        kind == SearchRange::Kind::Bar ? FillReason::NotInRange
                                                       : FillReason::NotInMinute};
}

template <MinuteBars B>
RowResolution resolve_row(const B& bars, SearchRange::Kind kind, uint32_t n, const JournalRow& row) {
  RowResolution out;
  out.entry = resolve_in_range(bars, kind, n, row.entry_datetime, std::nullopt, row.entry_price);
  // The entry's resolved time, not the typed one, is the exit's lower bound. An entry without a
  // time sets no bound, and the exit is then resolved by itself.
  if (row.exit_datetime) {
    out.exit = resolve_in_range(bars, kind, n, *row.exit_datetime, out.entry.datetime_i14,
                                row.exit_price);
  }
  return out;
}

template <MinuteBars B>
RowResolution resolve_row_for_verify(const B& bars, SearchRange::Kind kind, uint32_t n,
                                     const JournalRow& row) {
  // Unchecked would accept any price, so verification uses the one-minute search instead.
  if (kind == SearchRange::Kind::Unchecked) kind = SearchRange::Kind::Minute;
  return resolve_row(bars, kind, n, row);
}

// Turns closed rows whose two fills can be placed into trades and counts the rest. Each row falls
// in one group, so open, unplaced and built add up to the total.
template <MinuteBars B>
JournalTrades build_journal_trades(const B& bars, SearchRange::Kind kind, uint32_t n,
                                   std::span<const IdRow> rows) {
  JournalTrades out;
  out.rows_total = rows.size();
  for (const IdRow& item : rows) {
    const JournalRow& row = item.row;
    if (!row.exit_datetime) {
      ++out.rows_open;
      continue;
    }
    const RowResolution res = resolve_row(bars, kind, n, row);
    // The exit can be dereferenced because open rows were skipped above, and resolve_row() fills
    // it for every other row.
    if (!res.entry.places() || !res.exit->places()) {
      ++out.rows_unplaced;
      continue;
    }
    const int64_t d = *res.entry.datetime_i14;
    const int64_t g = *res.exit->datetime_i14;
    const int64_t h = platform::packed_time::minute_of_i14(d);
    const int64_t i = platform::packed_time::minute_of_i14(g);

    // The range starts from the two fill prices, so both differences below have the fills covered
    // even if no bar adds anything.
    double lo = std::min(row.entry_price, row.exit_price);
    double hi = std::max(row.entry_price, row.exit_price);
    bool approx = true;
    const auto take = [&](const SecondsExtent& e) {
      if (e.kind == SecondsExtent::Kind::Found) widen(lo, hi, e.extent);
    };
    // Unchecked fills have unconfirmed seconds, so no seconds are read for them and the result
    // stays approximate.
    if (res.entry.status != FillStatus::Unchecked && res.exit->status != FillStatus::Unchecked) {
      // Entry and exit share a minute, so one slice between the two seconds covers the trade.
      if (h == i) {
        const auto e = seconds_high_low(bars, h, d, g);
        if (e.kind != SecondsExtent::Kind::NotMeasurable) approx = false;
        take(e);
      } else {
        // Adding 60 gives a value just above second 59, which as an exclusive bound takes in the
        // rest of the minute. It is a bound for comparison, not a real time.
        const auto head =
            seconds_high_low(bars, h, d, platform::packed_time::i14_of_minute(h) + 60);
        if (head.kind != SecondsExtent::Kind::NotMeasurable) approx = false;
        take(head);
        // The lower bound is exclusive, so it is set one below second 0 to keep that second in.
        const auto tail = seconds_high_low(bars, i, platform::packed_time::i14_of_minute(i) - 1, g);
        // Both ends must be measurable for an exact result. An end with no bars in its slice still
        // counts as measured.
        if (tail.kind == SecondsExtent::Kind::NotMeasurable) approx = true;
        take(tail);
      }
    }
    if (h != i) {
      // Whole minutes between the two fills come from the minute bars, without the end minutes.
      if (auto between = bars.range_high_low(h, i)) widen(lo, hi, *between);
    }
    // For an entry at 100 with extremes of 98 and 106, a long has 6 in its favour and 2 against
    // it; a short has 2 and 6.
    double mfe = row.is_long() ? hi - row.entry_price : row.entry_price - lo;
    double mae = row.is_long() ? row.entry_price - lo : hi - row.entry_price;
    mfe = std::max(mfe, 0.0);
    mae = std::max(mae, 0.0);

    JournalTrade jt;
    jt.row_id = item.id;
    jt.mfe_approx = approx;
    TradeDetail& t = jt.trade;
    t.direction = row.direction;
    t.entry_datetime = i14_to_minute_string(d);
    // The bar time is the fill's own minute, not the start of its N-minute bar.
    t.entry_bar_datetime = t.entry_datetime;
    t.exit_datetime = i14_to_minute_string(g);
    t.exit_bar_datetime = t.exit_datetime;
    t.entry_datetime_1s = i14_to_second_string(d);
    t.entry_datetime_i14 = d;
    t.entry_price = row.entry_price;
    t.exit_price = row.exit_price;
    t.range = mfe;
    t.mfe = mfe;
    t.mae = mae;
    // Each side as its own difference: negating a difference of equal
    // prices would make a short trade that breaks even write -0.0.
    t.profit = row.is_long() ? row.exit_price - row.entry_price : row.entry_price - row.exit_price;
    // The entry minute counts and the exit minute does not, so a trade inside one minute holds 0
    // bars.
    t.bars_held = static_cast<int64_t>(bars.bars_between(h, i));
    t.target_reached = false;
    t.exit_reason = row.exit_reason.value_or("");
    out.trades.push_back(std::move(jt));
    ++out.trades_built;
  }
  // Sorts by entry minute, ignoring seconds; being stable, it leaves trades of the same minute in
  // row order. Every trade has entry_datetime_i14 set above, so the comparison can dereference it.
  std::stable_sort(out.trades.begin(), out.trades.end(),
                   [](const JournalTrade& a, const JournalTrade& b) {
                     return platform::packed_time::minute_of_i14(*a.trade.entry_datetime_i14) <
                            platform::packed_time::minute_of_i14(*b.trade.entry_datetime_i14);
                   });
  return out;
}

// The template bodies live in this source file, so other units can link only against the types
// instantiated here. Another bar source needs its own set of these lines.
template bool seconds_match_minute<SecondBars>(const MinuteBar&, const SecondBars&);
template SecondsExtent seconds_high_low<MarketBars>(const MarketBars&, int64_t, int64_t, int64_t);
template FillResolution resolve_fill<MarketBars>(const MarketBars&, int64_t, uint32_t, double);
template FillResolution resolve_in_range<MarketBars>(const MarketBars&, SearchRange::Kind, uint32_t,
                                                     const InputDatetime&, std::optional<int64_t>,
                                                     double);
template RowResolution resolve_row<MarketBars>(const MarketBars&, SearchRange::Kind, uint32_t,
                                               const JournalRow&);
template RowResolution resolve_row_for_verify<MarketBars>(const MarketBars&, SearchRange::Kind,
                                                          uint32_t, const JournalRow&);
template JournalTrades build_journal_trades<MarketBars>(const MarketBars&, SearchRange::Kind,
                                                        uint32_t, std::span<const IdRow>);

}  // namespace zu225_vavivavu::journal
