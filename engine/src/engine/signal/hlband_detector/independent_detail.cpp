/*
 * Turns the compact trades gathered in an IntrabarTrades into full TradeDetail records. A time
 * that exists only as text sits in the collection's shared list and is referred to by index, so a
 * trade can be read only beside the collection that recorded it. The final conversion walks trades
 * and debug entries in step and moves the debug info out, so it is meant to run once on a finished
 * collection.
 */
#include <optional>
#include <string>

#include "independent_common.hpp"
#include "zu225_vavivavu/platform/pages.hpp"

namespace zu225_vavivavu::engine::signal::hlband_detector {

using namespace independent;

std::string_view fill_kind_text(ExitFillKind kind) {
  switch (kind) {
    // The empty result marks the absence of a fill kind: trade_detail_of turns it into an unset
    // exit_fill_kind.
    case ExitFillKind::None:
      break;
    case ExitFillKind::ReverseNextBarOpen:
      return "reverse_next_bar_open";
    case ExitFillKind::ReverseBarClose:
      return "reverse_bar_close";
  }
  return {};
}

std::string_view IntrabarTrades::text(const TradeTime& time, bar_times::LabelBuffer& buffer) const {
  return trade_time_text(*this, time, buffer);
}

std::string IntrabarTrades::text(const TradeTime& time) const {
  bar_times::LabelBuffer buffer;
  // The view may point into the local buffer, so its characters are copied before the buffer goes.
  return std::string(text(time, buffer));
}

TradeTime IntrabarTrades::own(StandaloneTime&& time) {
  if (time.time.form != TradeTime::Form::Text) return time.time;
  texts.push_back(std::move(time.text));
  // Taken after the push: with two texts already held, the new one gets index 2.
  return TradeTime::text(texts.size() - 1);
}

// Leaves times in place: the projection sets it once and clears the collection before each trade
// it walks. Text times handed out earlier lose their meaning here, as their indices point into the
// emptied list.
void IntrabarTrades::clear() {
  trades.clear();
  keys.clear();
  debug.clear();
  texts.clear();
}

TradeDetail trade_detail_of(const IntrabarTrades& trades, size_t position, TradeDebugInfo* debug) {
  const IntrabarTrade& t = trades.trades[position];
  const bar_times::BarTimes& times = trades.times;
  // A bar's label, from the trade's own minute where the times hold no
  // label texts (the times' column is cold by now).
  const auto label = [&times](uint64_t bar, int64_t minute,
                              bar_times::LabelBuffer& buffer) -> std::string_view {
    // Without labels the text comes from the trade's stored minute, so the exit label needs a
    // trade recorded with its exit bar minute filled in.
    if (!times.labels.empty()) return times.labels[static_cast<size_t>(bar)];
    models::backtest::detail::format_i12(minute, buffer.chars);
    return {buffer.chars, sizeof buffer.chars};
  };
  bar_times::LabelBuffer entry_bar;
  bar_times::LabelBuffer exit_bar;
  bar_times::LabelBuffer entry_time;
  bar_times::LabelBuffer exit_time;
  const std::string_view fill_kind = fill_kind_text(t.exit_fill_kind);
  TradeDetail trade{
      .direction = std::string(models::backtest::direction_text(t.is_long)),
      .entry_datetime = trade_time_text(trades, t.entry_time, entry_time),
      .exit_datetime = trade_time_text(trades, t.exit_time, exit_time),
      .entry_bar_datetime = label(t.entry_bar, t.entry_bar_minute, entry_bar),
      .exit_bar_datetime = label(t.exit_bar, t.exit_bar_minute, exit_bar),
      .entry_price = t.entry_price,
      .exit_price = t.exit_price,
      .range = 0.0,
      .mfe = t.mfe,
      .mae = t.mae,
      .profit = t.profit,
      .target_reached = t.target_reached,
      .exit_reason = std::string(text_of(t.exit_reason)),
      .bars_held = static_cast<int64_t>(t.exit_bar) - static_cast<int64_t>(t.entry_bar),
      .exit_on_open = t.exit_on_open,
      .exit_fill_kind = fill_kind.empty() ? std::nullopt : std::optional<ShortText>(fill_kind),
      .source_signal_index = t.source_signal_index,
      .entry_datetime_i14 = t.entry_second_i14,
  };
  if (t.entry_off_minutes) trade.entry_on_open = false;
  if (t.entry_second.present()) trade.entry_datetime_1s = trades.text(t.entry_second);
  if (debug != nullptr) trade.debug = std::move(*debug);
  return trade;
}

namespace {

// The detail of one trade, made where a vector constructs its element
// rather than moved in once finished.
struct DetailOf {
  const IntrabarTrades& trades;
  size_t position;
  TradeDebugInfo* debug;
  operator TradeDetail() const {  // NOLINT: converts where the element is built
    return trade_detail_of(trades, position, debug);
  }
};

}  // namespace

std::vector<TradeDetail> trade_details_of(IntrabarTrades&& trades) {
  std::vector<TradeDetail> out;
  out.reserve(trades.trades.size());
  platform::pages::advise_huge_pages(out.data(), out.capacity() * sizeof(TradeDetail));
  auto debug = trades.debug.begin();
  for (size_t i = 0; i < trades.trades.size(); ++i) {
    TradeDebugInfo* info = nullptr;
    // Debug entries are sparse and in rising trade position, as record_trade appends them, so one
    // cursor is enough. With a single entry for trade 2, trades 0 and 1 get null and the cursor
    // waits.
    if (debug != trades.debug.end() && debug->first == i) info = &(debug++)->second;
    out.emplace_back(DetailOf{trades, i, info});
  }
  return out;
}

}  // namespace zu225_vavivavu::engine::signal::hlband_detector
