#include "zu225_vavivavu/models/market_data.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <span>
#include <utility>

#include "bar_conversions.hpp"
#include "bars_1m_columns.hpp"
#include "parent_bar_day.hpp"
#include "zu225_vavivavu/models/bar_label.hpp"
#include "zu225_vavivavu/platform/json.hpp"

namespace zu225_vavivavu::models::market_data {

namespace ct = platform::civil_time;

OhlcBar to_ohlc_bar(MarketDataRow row) {
  return OhlcBar{row.datetime, row.open, row.high, row.low, row.close, row.volume.value_or(0)};
}

namespace {

namespace pb = models::parent_bar;

constexpr size_t kSlotColumns = kSlotTimeframes.size() - 1;

// "HH:MM" and HHMM of every minute of the day.
struct HourMinute {
  std::array<char, 5> text;
  int32_t packed;
};

constexpr std::array<HourMinute, models::tv_rules::kMinutesPerDay> make_hour_minutes() {
  std::array<HourMinute, models::tv_rules::kMinutesPerDay> table{};
  for (uint32_t m = 0; m < table.size(); ++m) {
    const uint32_t h = m / 60;
    const uint32_t mm = m % 60;
    table[m].text = {static_cast<char>('0' + h / 10), static_cast<char>('0' + h % 10), ':',
                     static_cast<char>('0' + mm / 10), static_cast<char>('0' + mm % 10)};
    table[m].packed = static_cast<int32_t>(h * 100 + mm);
  }
  return table;
}

constexpr std::array<HourMinute, models::tv_rules::kMinutesPerDay> kHourMinutes =
    make_hour_minutes();

// The slot codes of every minute of one Japan date for the six timeframes
// with a column, so that a bar's codes cost six loads. Built once per date
// by the rules of the slot lookup (detail::trading_slot_slow): the date's
// trading minutes, its bar starts, and before the first start the early
// morning in the last bar of the day before.
struct SlotWalks {
  static constexpr uint32_t kMinutes = models::tv_rules::kMinutesPerDay;

  const models::tv_rules::HolidayCalendar calendar = models::tv_rules::build_holiday_calendar();
  std::array<pb::StartsCache, kSlotColumns> starts;
  bool known = false;
  Date date;
  std::array<std::array<SlotCode, kMinutes>, kSlotColumns> codes;

  // The label's "YYYY-MM-DD " and the packed YYYYMMDD0000 of the date, for
  // the years 0..9999 that fit a BarLabel.
  bool plain_label = false;
  std::array<char, 16> label_date{};
  int64_t packed_date = 0;

  void move_to(const Date& d) {
    namespace tv = models::tv_rules;
    known = true;
    date = d;
    plain_label = d.year >= 0 && d.year <= 9999;
    if (plain_label) packed_date = detail::put_label_chars({d, 0, 0, 0}, label_date.data());
    pb::DayLookup day;
    day.open = tv::is_trading_minute(d, tv::kDaySessionFirstMinute, calendar);
    day.open_before = tv::is_trading_minute(d, 0, calendar);
    day.night_open = tv::night_open_for_date(d);
    std::array<bool, kMinutes> trading;
    for (uint32_t m = 0; m < kMinutes; ++m) trading[m] = pb::detail::trades(day, m);
    for (size_t c = 0; c < kSlotColumns; ++c) {
      const uint32_t timeframe = kSlotTimeframes[c + 1];
      std::array<SlotCode, kMinutes>& table = codes[c];
      const std::vector<uint32_t>& own = pb::detail::starts_of(d, timeframe, starts[c]);
      if (own.empty()) {
        table.fill(kNoSlot);
        continue;
      }
      const uint32_t first = std::min(own.front(), kMinutes);
      SlotCode morning = kNoSlot;
      if (first > 0) {
        const std::vector<uint32_t>& before =
            pb::detail::starts_of(ct::add_days(d, -1), timeframe, starts[c]);
        if (!before.empty()) morning = static_cast<SlotCode>(before.back() | kSlotDayBefore);
      }
      for (uint32_t m = 0; m < first; ++m) {
        table[m] = m <= tv::kNightSessionLastMinute ? morning : kNoSlot;
      }
      for (size_t k = 0; k < own.size(); ++k) {
        const uint32_t end = std::min(k + 1 < own.size() ? own[k + 1] : kMinutes, kMinutes);
        for (uint32_t m = std::min(own[k], kMinutes); m < end; ++m) {
          table[m] = static_cast<SlotCode>(own[k]);
        }
      }
      for (uint32_t m = 0; m < kMinutes; ++m) table[m] = trading[m] ? table[m] : kNoSlot;
    }
  }
};

// The columns of every bar of `bars`, appended, `walks` kept from the bars
// before. The columns grow a block of
// bars at a time and are then written through plain pointers: the zeros of
// the resize stay in the cache, and the per-bar work has no capacity checks.
// A load sees millions of bars, far more than the caches hold, so the bars a
// little ahead are asked for early.
void append_all(Bars1mCache& cache, SlotWalks& walks, std::span<const OhlcBar> bars) {
  constexpr size_t kBlock = 2048;
  constexpr size_t kAhead = 16;
  if (cache.datetime_i12.empty()) cache.minutes_ascend = true;
  for (size_t at = 0; at < bars.size(); at += kBlock) {
    const size_t count = std::min(kBlock, bars.size() - at);
    const size_t base = cache.open.size();
    const size_t end = base + count;
    for (auto* column : {&cache.open, &cache.high, &cache.low, &cache.close, &cache.volume}) {
      column->resize(end);
    }
    cache.labels.resize(end);
    cache.datetime_i12.resize(end);
    cache.jst_dates.resize(end);
    cache.jst_minutes.resize(end);
    for (auto& codes : cache.slot_codes) codes.resize(end);
    double* const open = cache.open.data() + base;
    double* const high = cache.high.data() + base;
    double* const low = cache.low.data() + base;
    double* const close = cache.close.data() + base;
    double* const volume = cache.volume.data() + base;
    BarLabel* const labels = cache.labels.data() + base;
    int64_t* const packed = cache.datetime_i12.data() + base;
    JstDate* const dates = cache.jst_dates.data() + base;
    uint16_t* const minutes = cache.jst_minutes.data() + base;
    std::array<SlotCode*, kSlotColumns> codes;
    for (size_t c = 0; c < kSlotColumns; ++c) codes[c] = cache.slot_codes[c].data() + base;

    for (size_t j = 0; j < count; ++j) {
      if (at + j + kAhead < bars.size()) __builtin_prefetch(&bars[at + j + kAhead]);
      const OhlcBar& bar = bars[at + j];
      open[j] = detail::price_of(bar.open);
      high[j] = detail::price_of(bar.high);
      low[j] = detail::price_of(bar.low);
      close[j] = detail::price_of(bar.close);
      volume[j] = static_cast<double>(bar.volume);

      const DateTime jst = detail::jst_of(bar.datetime);
      if (!walks.known || walks.date != jst.date) walks.move_to(jst.date);
      const uint32_t minute = jst.hour * 60 + jst.minute;
      if (walks.plain_label) {
        // The date's part of the label and of its packed form are the
        // memo's; the time's come from the table of the day's minutes.
        const HourMinute& hm = kHourMinutes[minute];
        std::memcpy(labels[j].data(), walks.label_date.data(), 11);
        std::memcpy(labels[j].data() + 11, hm.text.data(), 5);
        packed[j] = walks.packed_date + hm.packed;
      } else {
        // The label stays all zero and its text goes to the side list.
        auto& wide = cache.wide_labels.emplace_back(base + j, ct::MinuteLabel{});
        packed[j] = detail::put_minute_label(jst, wide.second);
      }
      dates[j] = JstDate::of(jst.date);
      minutes[j] = static_cast<uint16_t>(minute);
      for (size_t c = 0; c < kSlotColumns; ++c) {
        codes[c][j] = minute < SlotWalks::kMinutes ? walks.codes[c][minute] : kNoSlot;
      }
    }
    // The block's minutes are at hand: whether they go on rising is read
    // now rather than by every run over the whole column.
    if (cache.minutes_ascend && count > 0) {
      const int64_t* previous = base > 0 ? packed - 1 : packed;
      for (const int64_t* m = base > 0 ? packed : packed + 1; m < packed + count; ++m) {
        if (*m <= *previous++) {
          cache.minutes_ascend = false;
          break;
        }
      }
    }
  }
}

template <typename T>
void reserve_column(std::vector<T>& column, size_t n) {
  if (n <= column.capacity()) return;
  // Growing a column copies all of it: leave room for later tails, a
  // sixteenth more, beyond the first build.
  column.reserve(column.empty() ? n : n + n / 16);
  detail::advise_huge_pages(column.data() + column.size(),
                            (column.capacity() - column.size()) * sizeof(T));
}

void reserve_columns(Bars1mCache& cache, size_t n) {
  for (auto* column : {&cache.open, &cache.high, &cache.low, &cache.close, &cache.volume}) {
    reserve_column(*column, n);
  }
  reserve_column(cache.labels, n);
  reserve_column(cache.datetime_i12, n);
  reserve_column(cache.jst_dates, n);
  reserve_column(cache.jst_minutes, n);
  for (auto& codes : cache.slot_codes) reserve_column(codes, n);
}

void truncate_columns(Bars1mCache& cache, size_t n) {
  cache.bars.resize(n);
  for (auto* column : {&cache.open, &cache.high, &cache.low, &cache.close, &cache.volume}) {
    column->resize(n);
  }
  cache.labels.resize(n);
  cache.datetime_i12.resize(n);
  cache.jst_dates.resize(n);
  cache.jst_minutes.resize(n);
  for (auto& codes : cache.slot_codes) codes.resize(n);
  std::erase_if(cache.wide_labels, [n](const auto& wide) { return wide.first >= n; });
  // A part of rising minutes rises; a part of others may, as a cache built
  // from those bars alone would say.
  if (!cache.minutes_ascend) {
    const auto& m = cache.datetime_i12;
    cache.minutes_ascend =
        std::adjacent_find(m.begin(), m.end(), [](int64_t a, int64_t b) { return b <= a; }) ==
        m.end();
  }
}

}  // namespace

namespace detail {

struct SlotWalks : market_data::SlotWalks {};

void SlotWalksDelete::operator()(SlotWalks* walks) const { delete walks; }

SlotWalksPtr make_slot_walks() { return SlotWalksPtr(new SlotWalks); }

void reserve_columns(Bars1mCache& cache, size_t n) { market_data::reserve_columns(cache, n); }

void append_columns(Bars1mCache& cache, SlotWalks& walks, std::span<const OhlcBar> bars) {
  append_all(cache, walks, bars);
}

}  // namespace detail

Bars1mCache Bars1mCache::from_bars(std::vector<OhlcBar> bars) {
  Bars1mCache cache;
  reserve_columns(cache, bars.size());
  SlotWalks walks;
  append_all(cache, walks, bars);
  cache.bars = std::move(bars);
  return cache;
}

void Bars1mCache::replace_tail(size_t keep, std::vector<OhlcBar> tail) {
  const size_t kept = std::min(keep, bars.size());
  truncate_columns(*this, kept);
  reserve_columns(*this, kept + tail.size());
  SlotWalks walks;
  append_all(*this, walks, tail);
  if (kept + tail.size() > bars.capacity())
    bars.reserve(kept + tail.size() + (kept + tail.size()) / 16);
  for (OhlcBar& bar : tail) bars.push_back(std::move(bar));
}

std::string_view Bars1mCache::label(size_t i) const {
  const BarLabel& l = labels[i];
  if (l[0] != '\0') return {l.data(), l.size()};
  const auto wide = std::lower_bound(wide_labels.begin(), wide_labels.end(), i,
                                     [](const auto& w, size_t at) { return w.first < at; });
  if (wide == wide_labels.end() || wide->first != i) return {};
  return wide->second.view();
}

const std::vector<SlotCode>* Bars1mCache::slot_codes_of(uint32_t timeframe) const {
  for (size_t c = 0; c < kSlotColumns; ++c) {
    if (kSlotTimeframes[c + 1] == timeframe) return &slot_codes[c];
  }
  return nullptr;
}

SlotView Bars1mCache::group_slots(uint32_t timeframe) const {
  if (timeframe == 1) return SlotView{this, nullptr};
  if (const std::vector<SlotCode>* codes = slot_codes_of(timeframe)) return SlotView{this, codes};
  return SlotView{};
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

// The codecs of the records the header declares (json::Compiled).
namespace zu225_vavivavu::platform::json {

template struct Compiled<models::market_data::OhlcBar>;
template struct Compiled<models::market_data::SessionBoundaryRow>;

}  // namespace zu225_vavivavu::platform::json
