#include "independent_debug.hpp"

#include <charconv>
#include <string>

#include "zu225_vavivavu/engine/signal/hlband_detector/debug_text.hpp"
#include "zu225_vavivavu/engine/signal/hlband_detector/exit_resolution.hpp"

namespace zu225_vavivavu::engine::signal::hlband_detector {

namespace independent {

namespace {

// The shortest decimal that reads back as the same double, without a point
// when whole: a 1-second fill shows its price exactly as filled.
std::string shortest_number(double value) {
  // Fixed notation writes out every digit, and 1e300 alone takes 301 characters, hence the large
  // buffer. 38500.0 becomes 38500 and 38500.5 stays 38500.5.
  char buf[400];
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  if (res.ec != std::errc{}) return "0";
  return std::string(buf, res.ptr);
}

}  // namespace

TradeDebugInfo build_debug(const IndependentTradeInputs& in, const DebugInputs& d) {
  const TradeStart& t = *d.start;
  const WalkExit& x = *d.exit;
  const EntrySignal& sig = *t.signal;
  bar_times::LabelBuffer entry_buffer;
  bar_times::LabelBuffer exit_buffer;
  const std::string_view entry_text = text_of_time(*t.entry_time, in.times(), entry_buffer);
  const std::string_view exit_text = text_of_time(x.datetime, in.times(), exit_buffer);
  TradeDebugInfo info;
  info.signal_bar = debug_signal_bar(sig, in.datetimes);
  info.entry_detail = in.entry_signal == EntryKind::TimedEntry
                          ? "指定時刻エントリー → " + std::string(entry_text) +
                                " price=" + debug_number(t.entry_price)
                          : debug_entry_detail(in.entry_signal, in.entry_execution, sig, t.is_long,
                                               entry_text, t.entry_price);
  DebugExitTexts texts =
      debug_exit_texts(*in.exit_params, in.use_reverse_signal,
                       DebugTradeExit{&sig, t.is_long, t.entry_price, text_of(x.reason), x.mfe,
                                      d.bars_held < 0 ? -d.bars_held : d.bars_held});
  info.exit_levels = std::move(texts.exit_levels);
  info.exit_detail = debug_exit_detail(text_of(x.reason), exit_text, x.price);
  info.entry_1m_bars =
      build_debug_1m_bars(in.intrabar, t.entry_bar, entry_text, "ENTRY", std::nullopt);
  info.exit_1m_bars = build_debug_1m_bars(
      in.intrabar, x.bar, exit_text, "EXIT(" + std::string(text_of(x.reason)) + ")", std::nullopt);
  if (x.on_second) {
    const std::string note = std::string(exit_text) + " price=" + shortest_number(x.price) +
                             " [1s:" + std::string(text_of(x.reason)) + "]";
    for (DebugBar& row : info.exit_1m_bars) {
      if (!row.note.empty()) row.sub_1s = note;
    }
  }
  info.hlband_values = debug_band_line(in.entry_signal, sig, in.entry_band);
  info.exit_trace = std::move(texts.exit_trace);
  return info;
}

}  // namespace independent

}  // namespace zu225_vavivavu::engine::signal::hlband_detector
