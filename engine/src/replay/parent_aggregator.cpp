/*
 * Builds parent bars out of minute bars through a ParentBarBuilder and hands out each finished one
 * as an OhlcBar. push adds a minute and flush finalizes the unfinished parent; both return through
 * emit_new, which compares the number of confirmed bars with emitted_parents. The peek methods
 * answer what a minute would cause and must be called before that minute is pushed.
 */
#include "zu225_vavivavu/replay/parent_aggregator.hpp"

#include <cmath>
#include <limits>
#include <tuple>

namespace zu225_vavivavu::replay::parent_aggregator {

namespace dec = platform::decimal;

namespace {

// Converting a double outside the int32_t range is undefined behaviour, hence the checks first:
// 3e9 gives 2147483647, NaN gives 0 and 12.7 is cut to 12.
int32_t saturate_i32(double v) {
  if (std::isnan(v)) return 0;
  if (v >= static_cast<double>(std::numeric_limits<int32_t>::max())) {
    return std::numeric_limits<int32_t>::max();
  }
  if (v <= static_cast<double>(std::numeric_limits<int32_t>::min())) {
    return std::numeric_limits<int32_t>::min();
  }
  return static_cast<int32_t>(v);
}

}  // namespace

// `index` must be below builder.confirmed.size(), as it is not checked here. The first price that
// has no decimal form stops the conversion with its field name in the error.
std::expected<OhlcBar, BarBuildError> confirmed_to_ohlc_bar(const ParentBarBuilder& builder,
                                                            uint64_t index) {
  const models::parent_bar::ConfirmedBars& c = builder.confirmed;
  OhlcBar bar;
  for (const auto& [value, field, into] :
       {std::tuple{c.open[index], "parent.open", &bar.open},
        std::tuple{c.high[index], "parent.high", &bar.high},
        std::tuple{c.low[index], "parent.low", &bar.low},
        std::tuple{c.close[index], "parent.close", &bar.close}}) {
    auto d = bar_builder::decimal_from_f64(value, field);
    if (!d) return std::unexpected(d.error());
    *into = *d;
  }
  bar.datetime = c.start_time[index];
  bar.volume = saturate_i32(c.volume[index]);
  return bar;
}

PartialParentAggregator PartialParentAggregator::make(int32_t timeframe) {
  // A negative timeframe becomes 0 instead of wrapping to a huge unsigned number.
  return PartialParentAggregator{
      .builder = ParentBarBuilder(timeframe < 0 ? 0u : static_cast<uint32_t>(timeframe))};
}

// Returns just the newest confirmed bar, even if more than one was added since the last call. A
// failed conversion leaves emitted_parents as it was, so the next call tries again.
std::expected<std::optional<OhlcBar>, BarBuildError> PartialParentAggregator::emit_new() {
  const uint64_t n = builder.confirmed.size();
  if (n <= emitted_parents) return std::nullopt;
  auto bar = confirmed_to_ohlc_bar(builder, n - 1);
  if (!bar) return std::unexpected(bar.error());
  emitted_parents = n;
  return std::optional<OhlcBar>(std::move(*bar));
}

std::expected<std::optional<OhlcBar>, BarBuildError> PartialParentAggregator::push(
    const OhlcBar& minute) {
  builder.push_1m(minute, static_cast<size_t>(minutes_pushed));
  ++minutes_pushed;
  return emit_new();
}

std::expected<std::optional<OhlcBar>, BarBuildError> PartialParentAggregator::flush() {
  builder.finalize();
  return emit_new();
}

bool PartialParentAggregator::peek_starts_new_parent(const OhlcBar& minute) {
  return builder.peek_starts_new_parent(minute);
}

// Shows the parent as it stands before `minute` is added, and nothing if the minute would not
// start a new parent or no bar is being built. Prices without a decimal form become zero and the
// volume is set to 0, so this bar serves for prices and not for volume.
std::optional<OhlcBar> PartialParentAggregator::peek_confirmed_parent_on_push(
    const OhlcBar& minute) {
  if (!builder.building || !builder.peek_starts_new_parent(minute)) return std::nullopt;
  const models::parent_bar::BuildingBar& b = *builder.building;
  OhlcBar bar;
  bar.datetime = b.start_time;
  bar.open = dec::from_double(b.open).value_or(dec::Decimal{});
  bar.high = dec::from_double(b.high).value_or(dec::Decimal{});
  bar.low = dec::from_double(b.low).value_or(dec::Decimal{});
  bar.close = dec::from_double(b.close).value_or(dec::Decimal{});
  bar.volume = 0;
  return bar;
}

uint64_t PartialParentAggregator::effective_parent_index_at_minute_close(const OhlcBar& minute,
                                                                       uint64_t parents_closed) {
  // With 4 parents closed, a minute that opens a new parent completes the fifth and itself belongs
  // to index 5; otherwise it still belongs to index 4.
  return peek_starts_new_parent(minute) ? parents_closed + 1 : parents_closed;
}

}  // namespace zu225_vavivavu::replay::parent_aggregator
