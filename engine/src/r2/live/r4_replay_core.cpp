#include "zu225_vavivavu/r2/live/r4_replay_core.hpp"

#include <charconv>

#include "zu225_vavivavu/platform/civil_time.hpp"
#include "zu225_vavivavu/platform/decimal.hpp"

namespace zu225_vavivavu::r2::live::r4_replay_core {

namespace ct = platform::civil_time;
namespace dec = platform::decimal;

namespace {

void put2(char* p, uint32_t v) {
  p[0] = static_cast<char>('0' + v / 10 % 10);
  p[1] = static_cast<char>('0' + v % 10);
}

/// "YYYY-MM-DD hh:mm:ss" of a Japan time; a year outside 0..9999 is written
/// with its own digits, which the text's buffer holds.
engine::bars_1s::SecondText second_text(const ct::DateTime& t) {
  engine::bars_1s::SecondText out;
  char* p = out.chars.data();
  char* const end = p + out.chars.size();
  if (t.date.year >= 0 && t.date.year <= 9999) {
    const auto y = static_cast<uint32_t>(t.date.year);
    put2(p, y / 100);
    put2(p + 2, y % 100);
    p += 4;
  } else {
    p = std::to_chars(p, end, t.date.year).ptr;
  }
  *p++ = '-';
  put2(p, t.date.month);
  p += 2;
  *p++ = '-';
  put2(p, t.date.day);
  p += 2;
  *p++ = ' ';
  put2(p, t.hour);
  p += 2;
  *p++ = ':';
  put2(p, t.minute);
  p += 2;
  *p++ = ':';
  put2(p, t.second);
  p += 2;
  out.size = static_cast<uint8_t>(p - out.chars.data());
  return out;
}

int64_t packed(const ct::DateTime& t) {
  return int64_t{t.date.year} * 10'000'000'000 + int64_t{t.date.month} * 100'000'000 +
         int64_t{t.date.day} * 1'000'000 + int64_t{t.hour} * 10'000 + int64_t{t.minute} * 100 +
         int64_t{t.second};
}

}  // namespace

int64_t bar_minute_i14(const OhlcBar& bar) {
  const ct::DateTime jst = ct::jst_from_unix_seconds(ct::to_unix_seconds(bar.datetime));
  return packed(jst) - int64_t{jst.second};
}

std::vector<Bar1s> warmup_1m_to_ticks(std::span<const OhlcBar> bars) {
  std::vector<Bar1s> ticks;
  ticks.reserve(bars.size() * 4);
  for (const OhlcBar& bar : bars) {
    const int64_t start = ct::to_unix_seconds(bar.datetime) - bar.datetime.second;
    const std::pair<uint32_t, const dec::Decimal*> points[] = {
        {0, &bar.open}, {30, &bar.high}, {45, &bar.low}, {59, &bar.close}};
    for (const auto& [second, price] : points) {
      const ct::DateTime jst = ct::jst_from_unix_seconds(start + second);
      Bar1s t;
      t.datetime = second_text(jst);
      t.datetime_i = packed(jst);
      t.open = t.high = t.low = t.close = dec::to_f64_or_zero(*price);
      ticks.push_back(t);
    }
  }
  return ticks;
}

}  // namespace zu225_vavivavu::r2::live::r4_replay_core
