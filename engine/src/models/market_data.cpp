#include "zu225_vavivavu/models/market_data.hpp"

#include <algorithm>
#include <span>
#include <utility>

#include "zu225_vavivavu/engine/intrabar.hpp"
#include "bar_conversions.hpp"

namespace zu225_vavivavu::models::market_data {

namespace ct = platform::civil_time;

OhlcBar to_ohlc_bar(MarketDataRow row) {
  return OhlcBar{row.datetime, row.open, row.high, row.low, row.close, row.volume.value_or(0)};
}

std::map<uint32_t, SlotList> empty_group_slots() {
  std::map<uint32_t, SlotList> slots;
  for (const uint32_t timeframe : kSlotTimeframes) slots.emplace(timeframe, SlotList{});
  return slots;
}

namespace {

// The columns of one bar, appended in bar order.
void append_derived(Bars1mCache& cache, const OhlcBar& bar) {
  cache.open.push_back(detail::price_of(bar.open));
  cache.high.push_back(detail::price_of(bar.high));
  cache.low.push_back(detail::price_of(bar.low));
  cache.close.push_back(detail::price_of(bar.close));
  cache.volume.push_back(static_cast<double>(bar.volume));

  const DateTime jst = detail::jst_of(bar.datetime);
  cache.datetime_i12.push_back(detail::put_minute_label(jst, cache.labels.emplace_back()));
  cache.jst_dates.push_back(jst.date);
  cache.jst_minutes.push_back(jst.hour * 60 + jst.minute);
}

// The columns of every bar of `bars`. A load sees millions of bars, far more
// than the caches hold, so the bars a little ahead are asked for early.
void append_all(Bars1mCache& cache, std::span<const OhlcBar> bars) {
  constexpr size_t kAhead = 16;
  for (size_t i = 0; i < bars.size(); ++i) {
    if (i + kAhead < bars.size()) __builtin_prefetch(&bars[i + kAhead]);
    append_derived(cache, bars[i]);
  }
}

void reserve_columns(Bars1mCache& cache, size_t n) {
  cache.open.reserve(n);
  cache.high.reserve(n);
  cache.low.reserve(n);
  cache.close.reserve(n);
  cache.volume.reserve(n);
  cache.labels.reserve(n);
  cache.datetime_i12.reserve(n);
  cache.jst_dates.reserve(n);
  cache.jst_minutes.reserve(n);
}

void truncate_columns(Bars1mCache& cache, size_t n) {
  cache.bars.resize(n);
  cache.open.resize(n);
  cache.high.resize(n);
  cache.low.resize(n);
  cache.close.resize(n);
  cache.volume.resize(n);
  cache.labels.resize(n);
  cache.datetime_i12.resize(n);
  cache.jst_dates.resize(n);
  cache.jst_minutes.resize(n);
}

}  // namespace

Bars1mCache Bars1mCache::from_bars(std::vector<OhlcBar> bars) {
  Bars1mCache cache;
  reserve_columns(cache, bars.size());
  append_all(cache, bars);
  for (const uint32_t timeframe : kSlotTimeframes) {
    cache.group_slots[timeframe] = engine::parent_bar::precompute_parent_group_slots(
        timeframe, cache.jst_dates, cache.jst_minutes);
  }
  cache.bars = std::move(bars);
  return cache;
}

void Bars1mCache::replace_tail(size_t keep, std::vector<OhlcBar> tail) {
  const size_t kept = std::min(keep, bars.size());
  truncate_columns(*this, kept);
  reserve_columns(*this, kept + tail.size());
  append_all(*this, tail);
  bars.reserve(kept + tail.size());
  for (OhlcBar& bar : tail) bars.push_back(std::move(bar));

  // The new bars' dates and minutes are the columns' tail, just appended.
  const std::span<const Date> new_dates = std::span<const Date>(jst_dates).subspan(kept);
  const std::span<const uint32_t> new_minutes =
      std::span<const uint32_t>(jst_minutes).subspan(kept);
  for (auto& [timeframe, slots] : group_slots) {
    slots.resize(kept);
    SlotList more =
        engine::parent_bar::precompute_parent_group_slots(timeframe, new_dates, new_minutes);
    slots.insert(slots.end(), more.begin(), more.end());
  }
}

}  // namespace zu225_vavivavu::models::market_data

namespace zu225_vavivavu::platform::json {

namespace {

bool read_two_digits(std::string_view text, size_t at, uint32_t& out) {
  const char a = text[at];
  const char b = text[at + 1];
  if (a < '0' || a > '9' || b < '0' || b > '9') return false;
  out = static_cast<uint32_t>(a - '0') * 10 + static_cast<uint32_t>(b - '0');
  return true;
}

// "%Y-%m-%dT%H:%M:%S" with an optional fraction of one to nine digits.
std::optional<civil_time::DateTime> parse_naive_date_time(std::string_view text) {
  if (text.size() < 19 || text[10] != 'T' || text[13] != ':' || text[16] != ':') {
    return std::nullopt;
  }
  auto date = civil_time::parse_date(text.substr(0, 10));
  if (!date) return std::nullopt;
  civil_time::DateTime t{*date, 0, 0, 0};
  if (!read_two_digits(text, 11, t.hour) || !read_two_digits(text, 14, t.minute) ||
      !read_two_digits(text, 17, t.second) || t.hour > 23 || t.minute > 59 || t.second > 59) {
    return std::nullopt;
  }
  if (text.size() == 19) return t;
  const std::string_view fraction = text.substr(20);
  if (text[19] != '.' || fraction.empty() || fraction.size() > 9) return std::nullopt;
  for (const char c : fraction) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  return t;
}

}  // namespace

bool Codec<decimal::Decimal>::read(Reader& r, decimal::Decimal& out) {
  const auto k = r.peek();
  if (k == Reader::Next::Error) return false;
  if (k == Reader::Next::String) {
    std::string_view s;
    if (!r.read_string(s)) return false;
    auto parsed = decimal::parse(s);
    if (!parsed) return r.data_error(parsed.error());
    out = *parsed;
    return true;
  }
  if (k != Reader::Next::Number) return r.invalid_type(expecting);
  Number n;
  if (!r.read_number(n)) return false;
  switch (n.kind) {
    case Number::Kind::PosInt:
      out = decimal::from_uint64(n.u);
      return true;
    case Number::Kind::NegInt:
      out = decimal::from_int64(n.i);
      return true;
    case Number::Kind::Float: {
      char text[32];
      const size_t len = format_double(n.f, text);
      auto parsed = decimal::parse(std::string_view(text, len));
      if (!parsed) return r.data_error(parsed.error());
      out = *parsed;
      return true;
    }
  }
  return false;
}

void Codec<decimal::Decimal>::write(Writer& w, const decimal::Decimal& v) {
  char text[decimal::kMaxTextLength];
  const size_t len = decimal::write_text(v, text, sizeof text);
  w.string(std::string_view(text, len));
}

bool Codec<civil_time::DateTime>::read(Reader& r, civil_time::DateTime& out) {
  const auto k = r.peek();
  if (k == Reader::Next::Error) return false;
  if (k != Reader::Next::String) return r.invalid_type(expecting);
  std::string_view s;
  if (!r.read_string(s)) return false;
  auto parsed = parse_naive_date_time(s);
  if (!parsed) return r.data_error("日時として読めません: " + std::string(s));
  out = *parsed;
  return true;
}

void Codec<civil_time::DateTime>::write(Writer& w, const civil_time::DateTime& v) {
  const civil_time::MinuteLabel label = civil_time::format_minute_label(v);
  std::string text(label.view());
  const size_t blank = text.rfind(' ');
  if (blank != std::string::npos) text[blank] = 'T';
  text += ':';
  text += static_cast<char>('0' + v.second / 10 % 10);
  text += static_cast<char>('0' + v.second % 10);
  w.string(text);
}

}  // namespace zu225_vavivavu::platform::json
