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

platform::result::Result<R4ReplayDryRunOutput> run_r4_replay_dry_with_parts(
    const models::strategy_json::StrategySpec& strategy, std::span<const Bar1s> bars_1s,
    std::span<const OhlcBar> warmup_1m,
    std::span<const models::market_data::SessionBoundaryRow> session_rows,
    const std::string& run_label, std::unique_ptr<r4_live_driver::R4FormingFamily> family,
    std::unique_ptr<r4_live_driver::R4EntryGate> gate) {
  const std::vector<OhlcBar> minutes = r4_live_driver::aggregate_1s_to_1m(bars_1s);
  std::vector<OhlcBar> input;
  if (!bars_1s.empty()) {
    const int64_t first_minute = bars_1s.front().datetime_i / 100 * 100;
    for (const OhlcBar& bar : warmup_1m) {
      if (bar_minute_i14(bar) < first_minute) input.push_back(bar);
    }
  }
  const size_t warmup_used = input.size();
  std::vector<Bar1s> ticks = warmup_1m_to_ticks(input);
  ticks.insert(ticks.end(), bars_1s.begin(), bars_1s.end());
  input.insert(input.end(), minutes.begin(), minutes.end());

  auto driver = r4_live_driver::R4LiveDriver::new_with_parts(
      strategy, input, session_rows, run_label, std::move(family), std::move(gate));
  if (!driver) return platform::result::fail(std::move(driver.error()));
  if (warmup_used > 0) driver->replay_start = bars_1s.front().datetime_i;
  driver->run(ticks);

  R4ReplayDryRunOutput out;
  out.trades = std::move(driver->engine.trades);
  out.accepted_signals = std::move(driver->accepted_signals);
  out.rejected_signals = std::move(driver->rejected_signals);
  out.family_name = driver->family_name;
  out.minute_bars = minutes.size();
  out.warmup_minute_bars = warmup_used;
  return out;
}

}  // namespace zu225_vavivavu::r2::live::r4_replay_core
