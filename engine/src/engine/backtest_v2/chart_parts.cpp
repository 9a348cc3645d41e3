// Naming parameters, the background palette and the PB-trend sell side of
// the chart builders.

#include "chart_parts.hpp"

#include "zu225_vavivavu/engine/indicators/filter.hpp"
#include "zu225_vavivavu/engine/intrabar.hpp"
#include "zu225_vavivavu/models/condition_words.hpp"
#include "zu225_vavivavu/models/indicator_params.hpp"
#include "zu225_vavivavu/platform/pages.hpp"

namespace zu225_vavivavu::engine::backtest_v2::chart_parts {

namespace cw = models::condition_words;

std::optional<uint64_t> whole_param(const IndicatorCondition& condition, std::string_view key) {
  return models::indicator_params::count_param(condition.params, key);
}

// Falls back both when the key is missing and when its value is not text.
std::string text_param(const IndicatorCondition& condition, std::string_view key,
                       std::string_view fallback) {
  const platform::json::Value* value = condition.params.find(key);
  const std::string* text = value == nullptr ? nullptr : value->as_string();
  return text == nullptr ? std::string(fallback) : *text;
}

uint64_t shown_period1(const IndicatorCondition& condition) {
  return whole_param(condition, "period1").value_or(cw::kBacktestPeriod1);
}

// A second period of 0 means the same as none, so callers need to test only for absence.
std::optional<uint64_t> period2_in_force(const IndicatorCondition& condition) {
  const std::optional<uint64_t> p2 = whole_param(condition, "period2");
  if (!p2 || *p2 == 0) return std::nullopt;
  return p2;
}

std::string pane_of(std::string_view kind) {
  using Indicator = cw::IndicatorKind;
  // Text that names no known kind gives an empty optional, which equals none of the kinds below,
  // so it ends up in the oscillator pane.
  const std::optional<Indicator> k = cw::indicator_kind_of(kind);
  const bool on_prices =
      k == Indicator::Ir || k == Indicator::Vwap || k == Indicator::Sma || k == Indicator::Ema;
  return on_prices ? "price" : "oscillator";
}

std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// "99:99" sorts after any real time, so comparing labels with "2024-01-05 99:99" keeps that entire
// day. No end date means no bound.
std::optional<std::string> end_bound_of(std::optional<std::string_view> end_date) {
  if (!end_date) return std::nullopt;
  return std::string(*end_date) + " 99:99";
}

// Returns one entry per label in the same order, which lets callers index both lists alike.
std::vector<int64_t> minutes_of(std::span<const std::string> labels) {
  std::vector<int64_t> out(labels.size());
  for (size_t i = 0; i < labels.size(); ++i) out[i] = intrabar::datetime_to_i64(labels[i]);
  return out;
}

std::vector<IndicatorPoint> point_list(size_t capacity) {
  namespace pages = platform::pages;
  std::vector<IndicatorPoint> out;
  // The byte size is adjusted to a page block and then divided back into elements, so the capacity
  // may differ from the one asked for.
  out.reserve(pages::huge_page_block_bytes(capacity * sizeof(IndicatorPoint)) /
              sizeof(IndicatorPoint));
  // Has to follow the reserve, since the advice concerns the memory just allocated. The list is
  // still empty here and callers append to it.
  pages::advise_whole_block(out.data(), out.capacity() * sizeof(IndicatorPoint));
  return out;
}

// Describes the lines a condition draws without copying any values: each spec points into
// `computed`, which must outlive the result. The short names such as "high", "line1" and "hist"
// end up in the line ids, so renaming one changes the ids built from it.
template <class Lines>
std::vector<LineSpec<LineOf<Lines>>> series_lines(const IndicatorCondition& condition,
                                                  const Lines& computed, std::string_view prefix,
                                                  bool odd, bool any_kind) {
  using Line = LineOf<Lines>;
  using Indicator = cw::IndicatorKind;
  namespace ic = models::indicator_condition;
  const ic::CompiledCondition compiled = ic::compile(condition, ic::Defaults::Backtest);
  const std::optional<Indicator> kind = compiled.indicator;
  const std::string pre(prefix);
  const uint64_t p1 = compiled.period1;
  const std::optional<uint64_t> p2 = compiled.period2;
  const auto n = [](uint64_t v) { return std::to_string(v); };
  std::vector<LineSpec<Line>> lines;
  // For the optional series: an empty one simply adds no line. The main values are always present
  // and are pushed directly.
  const auto add = [&lines](std::string_view line, std::string name, std::string_view colour,
                            const std::optional<Line>& series,
                            std::string_view line_type = "line") {
    if (series) lines.push_back({line, std::move(name), colour, line_type, &*series});
  };

  if (kind == Indicator::Ir) {
    const std::string window = compiled.ir_start + "-" + compiled.ir_end;
    lines.push_back({"high", pre + "IR High(" + window + ")", "#FF9800", "line", &computed.values});
    add("low", pre + "IR Low(" + window + ")", "#2196F3", computed.line2);
  } else if (kind == Indicator::Sma || kind == Indicator::Ema) {
    const std::string k = upper(compiled.indicator_text);
    lines.push_back({"line1", pre + k + "(" + n(p1) + ")", odd ? "#2196F3" : "#4CAF50", "line",
                     &computed.values});
    // Needs a second period as well as a second series, because the name would otherwise have no
    // number to show.
    if (p2) add("line2", pre + k + "(" + n(*p2) + ")", odd ? "#FF9800" : "#F44336", computed.line2);
  } else if (kind == Indicator::Rsi || kind == Indicator::Rci) {
    const std::string k = upper(compiled.indicator_text);
    lines.push_back({"line1", pre + k + "(" + n(p1) + ")", "#22c55e", "line", &computed.values});
    if (p2) add("line2", pre + k + "(" + n(*p2) + ")", "#ef4444", computed.line2);
  } else if (kind == Indicator::Stc) {
    lines.push_back({"line1", pre + "%K(" + n(p1) + ")", "#9ca3af", "line", &computed.values});
    // Here an absent second period does not drop the line: the default goes into the name, and the
    // series alone decides whether it is drawn.
    add("line2", pre + "%D(" + n(p2.value_or(cw::kStochasticDPeriod)) + ")", "#22c55e",
        computed.line2);
    add("line3", pre + "Slow%D(" + n(compiled.slowing) + ")", "#ef4444", computed.line3);
  } else if (kind == Indicator::Macd) {
    lines.push_back({"line1",
                     pre + "MACD(" + n(p1) + "," + n(p2.value_or(cw::kMacdSlowPeriod)) + ")",
                     "#2196F3", "line", &computed.values});
    add("line2", pre + "Signal(" + n(compiled.signal_period) + ")", "#F44336", computed.line2);
    add("hist", pre + "MACD Hist", "#78909C", computed.hist, "histogram");
  } else if (kind == Indicator::Vwap) {
    lines.push_back({"line1", pre + "VWAP", "#FF6B00", "line", &computed.values});
  } else if (any_kind) {
    lines.push_back({"line1", pre + upper(compiled.indicator_text) + "(" + n(p1) + ")", "#22c55e",
                     "line", &computed.values});
  }
  return lines;
}

// The template's body is in this source file, so other files can link only to the versions
// instantiated here. A further type of series needs its own line.
template std::vector<LineSpec<IndicatorSeries>> series_lines(const IndicatorCondition&,
                                                             const ComputedIndicator&,
                                                             std::string_view, bool, bool);
template std::vector<LineSpec<models::indicators::IndicatorColumn>> series_lines(
    const IndicatorCondition&, const IndicatorColumns&, std::string_view, bool, bool);

namespace {

PbSide pb_side(const IndicatorCondition& condition, bool is_buy, std::optional<double> threshold) {
  namespace ic = models::indicator_condition;
  PbSide out{ic::side_text(condition, is_buy), threshold,
             ic::compile_side(condition, is_buy, ic::Defaults::Backtest)};
  // Replaces whatever level compile_side settled on, so that the side being evaluated and the
  // threshold stored beside it always agree.
  out.side.threshold = threshold;
  return out;
}

}  // namespace

PbSide buy_side(const IndicatorCondition& condition) {
  return pb_side(condition, true, condition.threshold);
}

std::optional<PbSide> sell_side(const IndicatorCondition& condition) {
  // A sell condition of its own takes threshold2, or else the buy's threshold with its sign
  // unchanged.
  if (condition.sell_condition) {
    return pb_side(condition, false,
                   condition.threshold2 ? condition.threshold2 : condition.threshold);
  }
  if (!condition.direction_aware) return std::nullopt;
  // The chart draws a mirrored sell on the other side of the buy's level
  // where the condition gives the sell none of its own.
  std::optional<double> threshold = condition.threshold2;
  // With a buy threshold of 30 and no threshold2, the mirrored sell is at -30. If neither is
  // given, the level stays empty. The line ids in chart_line_id.cpp follow the same rule, so a
  // change here has to be made there too.
  if (!threshold && condition.threshold) threshold = -*condition.threshold;
  return pb_side(condition, false, threshold);
}

}  // namespace zu225_vavivavu::engine::backtest_v2::chart_parts
