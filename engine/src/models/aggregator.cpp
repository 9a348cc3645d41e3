#include "zu225_vavivavu/models/aggregator.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>

#include "bar_conversions.hpp"
#include "zu225_vavivavu/models/parent_bar.hpp"
#include "zu225_vavivavu/models/tv_rules.hpp"
#include "zu225_vavivavu/platform/decimal.hpp"

namespace zu225_vavivavu::models::aggregator {

namespace ct = platform::civil_time;
namespace dec = platform::decimal;
using ct::Date;

namespace {

constexpr int64_t kVolumeMax = std::numeric_limits<int32_t>::max();
constexpr int64_t kVolumeMin = std::numeric_limits<int32_t>::min();

int32_t saturating_volume(double v) {
  if (std::isnan(v)) return 0;
  if (v >= static_cast<double>(kVolumeMax)) return static_cast<int32_t>(kVolumeMax);
  if (v <= static_cast<double>(kVolumeMin)) return static_cast<int32_t>(kVolumeMin);
  return static_cast<int32_t>(v);
}

int32_t saturating_add(int32_t a, int32_t b) {
  const int64_t sum = int64_t{a} + int64_t{b};
  if (sum > kVolumeMax) return static_cast<int32_t>(kVolumeMax);
  if (sum < kVolumeMin) return static_cast<int32_t>(kVolumeMin);
  return static_cast<int32_t>(sum);
}

// a < b by value. Prices of one series mostly share their scale, and then
// the mantissas order them (reversed below zero).
bool less(const dec::Decimal& a, const dec::Decimal& b) {
  if (a.scale() == b.scale() && a.is_negative() == b.is_negative()) {
    return a.is_negative() ? b.mantissa() < a.mantissa() : a.mantissa() < b.mantissa();
  }
  return a < b;
}

// A series of millions of bars is far larger than the caches and the walk
// over it does little work per bar, so without asking for the bars ahead it
// would wait on memory at nearly every bar.
constexpr size_t kPrefetchAhead = 16;

inline void prefetch_ahead(std::span<const OhlcBar> bars, size_t i) {
  if (i + kPrefetchAhead < bars.size()) __builtin_prefetch(&bars[i + kPrefetchAhead]);
}

std::vector<OhlcBar> parent_bars(std::span<const OhlcBar> bars, uint32_t timeframe) {
  parent_bar::ParentBarBuilder builder(timeframe);
  // The closed bars are taken out of the builder's columns in batches, so
  // that the columns stay small and warm instead of growing to a second
  // copy of the result.
  constexpr size_t kBatch = 256;
  parent_bar::ConfirmedBars& columns = builder.confirmed;
  for (auto* column :
       {&columns.open, &columns.high, &columns.low, &columns.close, &columns.volume}) {
    column->reserve(kBatch);
  }
  columns.label.reserve(kBatch);
  columns.start_time.reserve(kBatch);
  columns.first_index.reserve(kBatch);
  columns.last_label.reserve(kBatch);
  columns.last_index.reserve(kBatch);

  // About one bar per timeframe of trading minutes, plus the short bars at
  // the ends of sessions; growing the result step by step costs more.
  std::vector<OhlcBar> out;
  out.reserve(bars.size() / timeframe + bars.size() / 300 + 16);
  models::market_data::detail::advise_huge_pages(out.data(), out.capacity() * sizeof(OhlcBar));
  const auto take_closed = [&out, &columns] {
    using models::market_data::detail::decimal_of;
    for (size_t i = 0; i < columns.size(); ++i) {
      out.push_back(OhlcBar{columns.start_time[i], decimal_of(columns.open[i]),
                            decimal_of(columns.high[i]), decimal_of(columns.low[i]),
                            decimal_of(columns.close[i]), saturating_volume(columns.volume[i])});
    }
    for (auto* column :
         {&columns.open, &columns.high, &columns.low, &columns.close, &columns.volume}) {
      column->clear();
    }
    columns.label.clear();
    columns.start_time.clear();
    columns.first_index.clear();
    columns.last_label.clear();
    columns.last_index.clear();
  };
  for (size_t i = 0; i < bars.size(); ++i) {
    prefetch_ahead(bars, i);
    builder.push_1m(bars[i], i);
    if (columns.size() == kBatch) take_closed();
  }
  builder.finalize();
  take_closed();
  return out;
}

struct DayKey {
  Date date;
  uint32_t minute = 0;
  friend bool operator==(const DayKey&, const DayKey&) = default;
};

// The trading-day keys of one Japan date: from its night open on when it is a
// business day, otherwise (and before that) the day opened on the previous
// business day.
struct DateKeys {
  Date date;
  bool business_day = false;
  uint32_t night_open = 0;
  DayKey earlier;

  explicit DateKeys(Date d)
      : date(d),
        business_day(tv_rules::is_business_day(d)),
        night_open(tv_rules::night_open_for_date(d)) {
    const auto [start_date, start_minute] = tv_rules::trading_day_start_of(d, 0);
    earlier = DayKey{start_date, start_minute};
  }

  DayKey key_of(uint32_t minute) const {
    if (business_day && minute >= night_open) return DayKey{date, night_open};
    return earlier;
  }
};

std::vector<OhlcBar> daily_bars(std::span<const OhlcBar> bars) {
  std::vector<OhlcBar> out;
  std::optional<DateKeys> keys;
  std::optional<DayKey> current;
  for (size_t i = 0; i < bars.size(); ++i) {
    prefetch_ahead(bars, i);
    const OhlcBar& bar = bars[i];
    const ct::DateTime jst = models::market_data::detail::jst_of(bar.datetime);
    if (!keys || keys->date != jst.date) keys.emplace(jst.date);
    const DayKey key = keys->key_of(jst.hour * 60 + jst.minute);
    if (current && *current == key) {
      OhlcBar& day = out.back();
      if (less(day.high, bar.high)) day.high = bar.high;
      if (less(bar.low, day.low)) day.low = bar.low;
      day.close = bar.close;
      day.volume = saturating_add(day.volume, bar.volume);
      continue;
    }
    const ct::DateTime start_jst{key.date, key.minute / 60, key.minute % 60, 0};
    OhlcBar day = bar;
    day.datetime = ct::from_unix_seconds(ct::unix_seconds_from_jst(start_jst));
    out.push_back(std::move(day));
    current = key;
  }
  return out;
}

// Values, not references, so that the caller's running prices stay in
// registers.
inline void push_parent(std::vector<OhlcBar>& out, const parent_bar::ParentGroupSlot& slot,
                        double open, double high, double low, double close, double volume) {
  namespace md = models::market_data;
  out.push_back(OhlcBar{md::detail::utc_of_jst_minute(slot.date, slot.minute),
                        md::detail::decimal_of(open), md::detail::decimal_of(high),
                        md::detail::decimal_of(low), md::detail::decimal_of(close),
                        saturating_volume(volume)});
}

// The parent bars of bars [first, last) of a cache from its columns: what
// ParentBarBuilder::push_1m_with_group_slot() makes of the precomputed
// slots, which are those push_1m() finds. A bar without a slot is skipped;
// a bar of the slot in progress extends it; any other slot closes it.
std::vector<OhlcBar> cache_parent_bars(const models::market_data::Bars1mCache& cache,
                                       const std::vector<models::market_data::SlotCode>& codes,
                                       uint32_t timeframe, size_t first, size_t last) {
  namespace md = models::market_data;
  std::vector<OhlcBar> out;
  const size_t count = last - first;
  out.reserve(count / timeframe + count / 300 + 16);
  md::detail::advise_huge_pages(out.data(), out.capacity() * sizeof(OhlcBar));

  const double* open = cache.open.data();
  const double* high = cache.high.data();
  const double* low = cache.low.data();
  const double* close = cache.close.data();
  const double* volume = cache.volume.data();
  const md::JstDate* dates = cache.jst_dates.data();

  bool building = false;
  parent_bar::ParentGroupSlot slot;
  // The code and bar date that last gave `slot`: bars of a parent bar mostly
  // share both, and then the slot needs no decoding.
  md::SlotCode slot_code = md::kNoSlot;
  md::JstDate slot_code_date;
  double o = 0, h = 0, l = 0, c = 0, v = 0;
  for (size_t i = first; i < last; ++i) {
    const md::SlotCode code = codes[i];
    if (code == md::kNoSlot) continue;
    if (building && code == slot_code && dates[i] == slot_code_date) {
      if (high[i] > h) h = high[i];
      if (low[i] < l) l = low[i];
      c = close[i];
      v += volume[i];
      continue;
    }
    const parent_bar::ParentGroupSlot here = *md::decode_slot(code, dates[i]);
    slot_code = code;
    slot_code_date = dates[i];
    if (building && here == slot) {
      if (high[i] > h) h = high[i];
      if (low[i] < l) l = low[i];
      c = close[i];
      v += volume[i];
      continue;
    }
    if (building) push_parent(out, slot, o, h, l, c, v);
    building = true;
    slot = here;
    o = open[i];
    h = high[i];
    l = low[i];
    c = close[i];
    v = volume[i];
  }
  if (building) push_parent(out, slot, o, h, l, c, v);
  return out;
}

}  // namespace

std::vector<OhlcBar> aggregate_cache(const models::market_data::Bars1mCache& cache,
                                     uint32_t timeframe, size_t first, size_t last) {
  last = std::min(last, cache.size());
  first = std::min(first, last);
  if (timeframe >= 2 && first < last) {
    if (const auto* codes = cache.slot_codes_of(timeframe)) {
      return cache_parent_bars(cache, *codes, timeframe, first, last);
    }
  }
  return aggregate_bars(std::span<const OhlcBar>(cache.bars).subspan(first, last - first),
                        timeframe);
}

std::vector<OhlcBar> aggregate_bars(std::span<const OhlcBar> bars, uint32_t timeframe) {
  if (timeframe <= 1) return std::vector<OhlcBar>(bars.begin(), bars.end());
  if (bars.empty()) return {};
  if (timeframe >= tv_rules::kMinutesPerDay) return daily_bars(bars);
  return parent_bars(bars, timeframe);
}

}  // namespace zu225_vavivavu::models::aggregator
