/*
 * Groups 1-minute bars into boxes of a longer timeframe, each carrying copies of the bars it
 * spans. Pushed bars go to `bars`, which keeps finished periods in `confirmed` and an open one in
 * `building`. Boxes are cut out by index, so the list given to the getters must match what was
 * pushed. build_all runs push, finalize and collection in one go.
 */
#include "zu225_vavivavu/r2/aggregator/builder.hpp"

#include <cmath>
#include <limits>

#include "zu225_vavivavu/r2/aggregator/session_meta.hpp"

namespace zu225_vavivavu::r2::aggregator::builder {

namespace {

using platform::decimal::Decimal;
using session_meta::datetime_to_i14_jst;

Decimal price(double v) { return platform::decimal::from_double_or_zero(v); }

// Casting NaN or a double outside the int64 range is undefined, so those cases are settled before
// the cast. Fractions are cut toward zero.
int64_t saturating_volume(double v) {
  if (std::isnan(v)) return 0;
  // 2^63 is exact as a double; anything at or above it saturates.
  if (v >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  if (v <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

}  // namespace

ParentBoxBuilder::ParentBoxBuilder(uint32_t timeframe_minutes)
    : bars(timeframe_minutes), timeframe_minutes(timeframe_minutes) {}

void ParentBoxBuilder::push_1m(const OhlcBar& bar, size_t index) { bars.push_1m(bar, index); }

void ParentBoxBuilder::finalize() { bars.finalize(); }

std::vector<ParentBox> ParentBoxBuilder::confirmed_boxes(std::span<const OhlcBar> bars_1m) const {
  const engine::parent_bar::ConfirmedBars& c = bars.confirmed;
  // A list shorter than what was pushed gives only the boxes it holds whole.
  size_t n = 0;
  while (n < c.size() && c.last_index[n] < bars_1m.size()) ++n;
  std::vector<ParentBox> out(n);
  for (size_t i = 0; i < n; ++i) {
    ParentBox& box = out[i];
    const size_t first = c.first_index[i];
    const size_t last = c.last_index[i];
    // `last` is inclusive, hence the + 1: first 5 and last 9 give five children.
    box.children.assign(bars_1m.begin() + static_cast<std::ptrdiff_t>(first),
                        bars_1m.begin() + static_cast<std::ptrdiff_t>(last + 1));
    box.index = i;
    box.start_i14 = datetime_to_i14_jst(c.start_time[i]);
    // The end is the time of the last bar inside the box, not the start of the next period.
    box.end_i14 = datetime_to_i14_jst(bars_1m[last].datetime);
    box.open = price(c.open[i]);
    box.high = price(c.high[i]);
    box.low = price(c.low[i]);
    box.close = price(c.close[i]);
    box.volume = saturating_volume(c.volume[i]);
    box.timeframe_minutes = timeframe_minutes;
  }
  // Runs once every box is filled, since it works on the whole list.
  session_meta::derive_session_metadata(out);
  return out;
}

std::optional<FormingBox> ParentBoxBuilder::current_forming_box(
    std::span<const OhlcBar> bars_1m) const {
  if (!bars.building) return std::nullopt;
  const engine::parent_bar::BuildingBar& b = *bars.building;
  const engine::parent_bar::ConfirmedBars& c = bars.confirmed;
  FormingBox box;
  // The forming box begins right after the last confirmed bar, or at 0 when nothing is confirmed
  // yet.
  const size_t start = c.size() == 0 ? 0 : c.last_index.back() + 1;
  // With a list that ends earlier the box has no children, but its prices still come from the
  // building bar.
  if (start < bars_1m.size()) {
    box.children.assign(bars_1m.begin() + static_cast<std::ptrdiff_t>(start), bars_1m.end());
  }
  box.index = c.size();
  box.start_i14 = datetime_to_i14_jst(b.start_time);
  box.open = price(b.open);
  box.high = price(b.high);
  box.low = price(b.low);
  box.close = price(b.close);
  box.volume = 0;
  box.timeframe_minutes = timeframe_minutes;
  box.session = session_meta::classify_session(box.start_i14);
  return box;
}

std::vector<ParentBox> ParentBoxBuilder::build_all(std::span<const OhlcBar> bars_1m,
                                                   uint32_t timeframe_minutes) {
  // Timeframes of a day (1440 minutes) or longer give no boxes.
  if (bars_1m.empty() || timeframe_minutes >= 1440) return {};
  if (timeframe_minutes >= 2) {
    ParentBoxBuilder builder(timeframe_minutes);
    for (size_t i = 0; i < bars_1m.size(); ++i) builder.push_1m(bars_1m[i], i);
    builder.finalize();
    return builder.confirmed_boxes(bars_1m);
  }
  // For a timeframe below 2 each bar is its own box, with start equal to end and prices and volume
  // taken over unconverted.
  std::vector<ParentBox> out(bars_1m.size());
  for (size_t i = 0; i < bars_1m.size(); ++i) {
    const OhlcBar& bar = bars_1m[i];
    ParentBox& box = out[i];
    box.children.assign(1, bar);
    box.index = i;
    box.start_i14 = datetime_to_i14_jst(bar.datetime);
    box.end_i14 = box.start_i14;
    box.open = bar.open;
    box.high = bar.high;
    box.low = bar.low;
    box.close = bar.close;
    box.volume = bar.volume;
    box.timeframe_minutes = timeframe_minutes;
  }
  session_meta::derive_session_metadata(out);
  return out;
}

}  // namespace zu225_vavivavu::r2::aggregator::builder
