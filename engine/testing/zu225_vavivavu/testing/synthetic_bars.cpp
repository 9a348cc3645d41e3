/*
 * Drives one seeded random walk through the trading minutes of a date range and builds 1-minute or
 * 1-second bars from its prints. generate() owns the order: classify() decides whether a minute
 * exists, then the walk takes one random draw for a gap, if there is one, and one for each second.
 * Both bar sizes use up the same draws in the same order, which is why they agree for equal
 * options; adding or skipping a draw would change the prices after it. The helpers for hand-made
 * bars do not touch the walk.
 */
#include "zu225_vavivavu/testing/synthetic_bars.hpp"

#include <algorithm>
#include <cmath>

#include "zu225_vavivavu/engine/session.hpp"
#include "zu225_vavivavu/engine/tv_rules.hpp"
#include "zu225_vavivavu/platform/decimal.hpp"

namespace zu225_vavivavu::testing::synthetic_bars {

namespace ct = platform::civil_time;
namespace dec = platform::decimal;
namespace tv = engine::tv_rules;

namespace {

// splitmix64: tiny, fast and the same on every platform.
struct Rng {
  // The whole state of the generator, so equal seeds replay the same sequence. Zero works as a
  // seed too, because next() adds a constant before it mixes; the unsigned overflow there is part
  // of the algorithm.
  uint64_t state;
  uint64_t next() {
    uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
};

// These constants are minutes since Japan midnight, so 08:45 is 525. In each Before/From pair,
// session_version() picks which one applies.
constexpr uint32_t kDayOpen = 8 * 60 + 45;
constexpr uint32_t kDayCloseBefore = 15 * 60 + 15;
constexpr uint32_t kDayCloseFrom = 15 * 60 + 45;
constexpr uint32_t kMorningCloseBefore = 5 * 60 + 30;
constexpr uint32_t kMorningCloseFrom = 6 * 60;

// The default value means that no bar exists for the minute.
struct SessionMinute {
  bool generated = false;
  bool closing_auction = false;
};

// Tests the day session, then the evening, then the early morning. A minute in a break falls
// through all three: 16:00 (960) under the newer hours is past the day close at 945, before the
// night open at 1020 and after the morning close at 360.
SessionMinute classify(Date date, uint32_t minute, const tv::HolidayCalendar& calendar) {
  if (!tv::is_trading_minute(date, minute, calendar)) return {};
  const uint32_t day_close =
      engine::session::session_version(date) ? kDayCloseFrom : kDayCloseBefore;
  if (minute >= kDayOpen && minute <= day_close) return {true, minute == day_close};
  if (minute >= tv::night_open_for_date(date)) return {true, false};
  // The early morning continues the night session opened the evening before, so the previous date
  // decides its closing time: on 2024-11-05 the morning still closes at 05:30 although the day
  // session already runs to 15:45.
  const uint32_t morning_close = engine::session::session_version(ct::add_days(date, -1))
                                     ? kMorningCloseFrom
                                     : kMorningCloseBefore;
  if (minute <= morning_close) return {true, minute == morning_close};
  return {};
}

struct Print {
  int64_t price;
  int32_t volume;
};

class Walk {
 public:
  // Prices are held in whole ticks: 38,000 yen becomes 7,600. The lower limit of 1 keeps second()
  // from dividing by zero.
  explicit Walk(const Options& o)
      : rng_{o.seed},
        anchor_(std::max<int64_t>(o.start_price / kTickYen, 1)),
        ticks_(anchor_) {}

  // One second: a tick up or down (each about 15 %) or no move. The pull
  // towards the anchor is weak: over years the price spreads some 4,000 yen
  // around the start instead of drifting off without bound.
  Print second() {
    const uint64_t r = rng_.next();
    const int64_t u = static_cast<int64_t>(r & 0xffff);  // 0 .. 65535
    // Integer division leaves small distances without any pull: with an anchor of 7,600 ticks, 126
    // ticks below gives 7560 / 7600 = 0 and 127 gives 1. The clamp holds both `up` and `down`
    // between 7,800 and 11,800.
    const int64_t pull =
        std::clamp((anchor_ - ticks_) * 60 / anchor_, int64_t{-2000}, int64_t{2000});
    const int64_t up = 9800 + pull;
    const int64_t down = 9800 - pull;
    // `up` and `down` add up to 19,600 whatever the pull, so the pull shifts the balance between
    // them and not how often the price moves. At one tick a move down becomes no move, which keeps
    // the price positive.
    if (u < up) {
      ++ticks_;
    } else if (u < up + down && ticks_ > 1) {
      --ticks_;
    }
    // The low 16 bits steered the price; the volume, 0 to 40, comes from the bits above them, so
    // one draw serves both.
    return {ticks_ * kTickYen, static_cast<int32_t>((r >> 16) % 41)};
  }

  // A session opens: the price may jump up to 20 ticks either way.
  void gap() {
    // The cast comes before the subtraction so that the result can be negative: 0 .. 40 becomes
    // -20 .. 20.
    const int64_t jump = static_cast<int64_t>(rng_.next() % 41) - 20;
    ticks_ = std::max<int64_t>(ticks_ + jump, 1);
  }

 private:
  Rng rng_;
  int64_t anchor_;
  int64_t ticks_;
};

// Date and minute are Japan time. Going through Unix seconds moves the date as needed: 00:00 in
// Japan is 15:00 UTC on the day before.
ct::DateTime utc_of(Date date, uint32_t minute, uint32_t second) {
  return ct::from_unix_seconds(ct::unix_seconds_from_jst({date, minute / 60, minute % 60, second}));
}

OhlcBar bar_of(const ct::DateTime& utc, int64_t open, int64_t high, int64_t low, int64_t close,
               int32_t volume) {
  return OhlcBar{utc, dec::from_int64(open), dec::from_int64(high), dec::from_int64(low),
                 dec::from_int64(close), volume};
}

// Walks every generated minute of the range; for each gives its seconds to
// `on_second` and its summary to `on_minute`.
template <class OnSecond, class OnMinute>
void generate(const Options& options, OnSecond&& on_second, OnMinute&& on_minute) {
  const tv::HolidayCalendar calendar = tv::build_holiday_calendar();
  Walk walk(options);
  // For dates from 1970 on, no minute can follow -2 directly, so the first generated minute also
  // starts with a gap.
  int64_t last_minute = -2;  // absolute minute of the last generated one
  for (Date date = options.first; date <= options.last; date = ct::add_days(date, 1)) {
    const int64_t day_base = ct::days_since_epoch(date) * 1440;
    for (uint32_t minute = 0; minute < 1440; ++minute) {
      const SessionMinute kind = classify(date, minute, calendar);
      if (!kind.generated) continue;
      // Absolute minutes run on across midnight, so 00:00 directly follows 23:59 and a night
      // session is not split there.
      if (day_base + minute != last_minute + 1) walk.gap();
      last_minute = day_base + minute;
      const uint32_t seconds = kind.closing_auction ? 1 : 60;
      int64_t open = 0, high = 0, low = 0, close = 0;
      int64_t volume = 0;
      for (uint32_t s = 0; s < seconds; ++s) {
        const Print p = walk.second();
        // The first print sets all four prices; otherwise the initial zeros would remain as the
        // low.
        if (s == 0) open = high = low = p.price;
        high = std::max(high, p.price);
        low = std::min(low, p.price);
        close = p.price;
        volume += p.volume;
        on_second(date, minute, s, p);
      }
      // Called after all seconds of the minute. Sixty prints of at most 40 give 2,400, so the cast
      // loses nothing.
      on_minute(date, minute, open, high, low, close, static_cast<int32_t>(volume));
    }
  }
}

}  // namespace

std::vector<OhlcBar> minute_bars(const Options& options) {
  std::vector<OhlcBar> bars;
  // The seconds are ignored here but still walked, so each minute sums up the same prints that
  // second_bars() returns.
  generate(
      options, [](Date, uint32_t, uint32_t, const Print&) {},
      [&](Date date, uint32_t minute, int64_t o, int64_t h, int64_t l, int64_t c, int32_t v) {
        bars.push_back(bar_of(utc_of(date, minute, 0), o, h, l, c, v));
      });
  return bars;
}

std::vector<OhlcBar> second_bars(const Options& options) {
  return second_bars(options, ct::DateTime{});
}

std::vector<OhlcBar> second_bars(const Options& options, const DateTime& from) {
  // The first minute kept, as Japan days since 1970 * 1440 + minute of the
  // day: compared for every second of the walk, which still takes the
  // seconds before `from` since the later ones depend on them.
  const ct::DateTime from_jst = ct::jst_from_unix_seconds(ct::to_unix_seconds(from));
  // A `from` inside a minute rounds up to the next one: 09:00:30 keeps bars from 09:01:00 on. A
  // minute is therefore kept whole or left out whole.
  const int64_t first_kept = ct::days_since_epoch(from_jst.date) * 1440 + from_jst.hour * 60 +
                             from_jst.minute + (from_jst.second > 0 ? 1 : 0);
  std::vector<OhlcBar> bars;
  generate(
      options,
      [&](Date date, uint32_t minute, uint32_t second, const Print& p) {
        if (ct::days_since_epoch(date) * 1440 + minute < first_kept) return;
        bars.push_back(bar_of(utc_of(date, minute, second), p.price, p.price, p.price, p.price,
                              p.volume));
      },
      [](Date, uint32_t, int64_t, int64_t, int64_t, int64_t, int32_t) {});
  return bars;
}

OhlcBar make_bar(const DateTime& jst, int64_t open, int64_t high, int64_t low, int64_t close,
                 int32_t volume) {
  return bar_of(ct::from_unix_seconds(ct::unix_seconds_from_jst(jst)), open, high, low, close,
                volume);
}

OhlcBar flat_bar(const DateTime& jst, int64_t price, int32_t volume) {
  return make_bar(jst, price, price, price, price, volume);
}

void append_minute_seconds(std::vector<engine::bars_1s::Bar1s>& out, int64_t minute_i, double o,
                           double h, double l, double c) {
  // A tie goes to the high. With open 100, high 110 and low 95 the low is nearer (5 against 10),
  // so the path runs 100, 95, 110 and then to the close.
  const bool high_first = (h - o) <= (o - l);
  const double a = high_first ? h : l;
  const double b = high_first ? l : h;
  // The path's price at the end of second `s`, rounded to a tick. The first two legs take 20 steps
  // each and arrive at seconds 20 and 40; the last divides by 19 so that second 59 lands on the
  // close.
  const auto at = [&](int s) {
    double from, to;
    double t;
    if (s < 20) {
      from = o, to = a, t = s / 20.0;
    } else if (s < 40) {
      from = a, to = b, t = (s - 20) / 20.0;
    } else {
      from = b, to = c, t = (s - 40) / 19.0;
    }
    return std::round((from + (to - from) * t) / kTickYen) * kTickYen;
  };
  for (int s = 0; s < 60; ++s) {
    engine::bars_1s::Bar1s bar;
    // Appends two digits for the second to YYYYMMDDhhmm.
    bar.datetime_i = minute_i * 100 + s;
    // Each bar opens where the one before closed, so the seconds join without gaps. The first open
    // and the last close are the caller's own values, not rounded ones.
    bar.open = s == 0 ? o : at(s - 1);
    bar.close = s == 59 ? c : at(s);
    bar.high = std::max(bar.open, bar.close);
    bar.low = std::min(bar.open, bar.close);
    if (s == 20) (high_first ? bar.high : bar.low) = a;
    if (s == 40) (high_first ? bar.low : bar.high) = b;
    out.push_back(bar);
  }
}

}  // namespace zu225_vavivavu::testing::synthetic_bars
