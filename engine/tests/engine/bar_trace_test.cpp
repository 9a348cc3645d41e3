/*
 * Runs build_bar_trace over short hand-written bar series and compares the head of the answer and
 * its rows with expected ones. bars_at and concat lay out the bars in time order, request_of
 * supplies the request that a test then adjusts, and obs and expect_rows state the wanted rows,
 * compared as JSON text. Row indices count from the start of the whole series, so earlier bars
 * used for warm-up shift them. The small label helpers and pb_trend_turn_rows are also called
 * directly, and the last test runs the detector itself and uses its log as the reference.
 */
#include "zu225_vavivavu/engine/bar_trace.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "zu225_vavivavu/engine/aggregator.hpp"
#include "zu225_vavivavu/engine/signal/pb_trend_turn_detector.hpp"
#include "zu225_vavivavu/platform/civil_time.hpp"
#include "zu225_vavivavu/platform/decimal.hpp"
#include "zu225_vavivavu/platform/json.hpp"
#include "zu225_vavivavu/testing/bars_1s_image.hpp"
#include "zu225_vavivavu/testing/synthetic_bars.hpp"

namespace {

using namespace zu225_vavivavu::engine::bar_trace;
using zu225_vavivavu::platform::civil_time::DateTime;
namespace json = zu225_vavivavu::platform::json;
namespace ct = zu225_vavivavu::platform::civil_time;
namespace dec = zu225_vavivavu::platform::decimal;
namespace synthetic = zu225_vavivavu::testing::synthetic_bars;
namespace turn = zu225_vavivavu::engine::signal::pb_trend_turn_detector;

// Passed where the traced kind does not depend on 1-second data; the state has to be given in
// every call, and the source beside it is null.
constexpr uint32_t kNoSource = kSource1sNotLoaded;

/// One bar per Japan minute of `day` from `hour`:`minute`, prices (open,
/// high, low, close) in yen.
struct Px {
  int64_t open, high, low, close;
};
// A minute of 60 carries into the hour, but an hour of 24 does not carry into the day, so one
// series must end before midnight. Days are joined with concat instead.
std::vector<OhlcBar> bars_at(const ct::Date& day, uint32_t hour, uint32_t minute,
                             const std::vector<Px>& prices) {
  std::vector<OhlcBar> out;
  for (const Px& p : prices) {
    out.push_back(
        synthetic::make_bar(DateTime{day, hour, minute, 0}, p.open, p.high, p.low, p.close));
    if (++minute == 60) {
      minute = 0;
      ++hour;
    }
  }
  return out;
}
// The bars of `a` must be the earlier ones, since nothing is sorted here. The first bar of `b`
// gets index a.size(): after an eve of two bars the traced day starts at bar_index 2.
std::vector<OhlcBar> concat(std::vector<OhlcBar> a, const std::vector<OhlcBar>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// An absent kind leaves entry_signal unset, which is answered as kind 1. The mintick of 5 and the
// one-minute timeframe hold for a test unless it overwrites them.
BacktestRequest request_of(std::optional<uint8_t> kind) {
  BacktestRequest r;
  r.entry_signal = kind;
  r.timeframe_minutes = 1;
  r.mintick = 5;
  return r;
}

// The field order given here is part of the expectation, because rows are compared as serialized
// text.
BarObservation obs(uint32_t index, std::string label, std::vector<ObsField> fields,
                   std::vector<std::string> signals = {}) {
  return BarObservation{index, std::move(label), std::move(fields), std::move(signals)};
}

// Comparing JSON text checks order, labels and values at once, and also which keys are left out:
// an absent value has no "value" key, so it differs from a value of 0.
void expect_rows(const BarTraceResponse& r, const std::vector<BarObservation>& want) {
  EXPECT_TRUE(r.supported);
  EXPECT_FALSE(r.unsupported_reason);
  EXPECT_TRUE(r.supported_labels.empty());
  // The loop indexes r.rows by the size of `want`, so a wrong count must stop here. The assertion
  // leaves this helper but not the calling test.
  ASSERT_EQ(r.rows.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    // Adds the row number to a failure message, since the two texts alone do not tell which row
    // differed.
    SCOPED_TRACE(i);
    EXPECT_EQ(json::to_text(r.rows[i]), json::to_text(want[i]));
  }
}

// Adjacent days: the eve fills bands and levels, and the label prefix "2024-03-05" then keeps its
// bars out of the traced rows.
const ct::Date kEve{2024, 3, 4};
const ct::Date kDay{2024, 3, 5};

// ---------------------------------------------------------------------------
// The answer's head

TEST(BarTrace, KindsAndSecondStatesDecideTheHead) {
  // Covers known, unknown and refused kinds together with missing inputs. Both bars lie on the
  // traced day, so an empty answer comes from the kind or the inputs and not from the date.
  const std::vector<OhlcBar> bars = bars_at(kDay, 9, 0, {{100, 110, 90, 105}, {105, 120, 95, 100}});
  // Adjacent literals join without a separator, so each reason is one unbroken sentence, and it is
  // compared in full.
  const std::string indicator_reason =
      "インジケーターカスタム条件は、条件が成立した足がそのままシグナルになるため、エントリーシグナ"
      "ル判定に"
      "対応していません。出たシグナルがその後どう扱われたかは「フィルター・約定の判定」でご覧くださ"
      "い。";
  const std::string timed_reason =
      "指定時刻エントリーは、その時刻になればシグナルになるため、エントリーシグナル判定に対応してい"
      "ませ"
      "ん。出たシグナルがその後どう扱われたかは「フィルター・約定の判定」でご覧ください。";
  // Kind 16 has three refusals. The states "not used" and "not loaded" each have their own reason,
  // and "not used" wins even when a source is passed; the third reason is for a state of
  // "available" whose data do not cover the parents.
  const std::string not_used =
      "PBトレンド転換は1秒足データを使用します。「1秒足ベースの判定」を有効にしてから表示してくださ"
      "い。";
  const std::string not_loaded =
      "PBトレンド転換は1秒足データを使って判定するため、WEB版ではシグナル判定値を表示できません。ア"
      "プリ版"
      "でご利用ください。";
  const std::string no_data =
      "この期間の1秒足データがありません。PBトレンド転換は1秒足で判定するため、シグナル判定値を表示"
      "できま"
      "せん。";
  // A 1-second source holding one second of another year.
  const Bars1sSource elsewhere = zu225_vavivavu::testing::bars_1s_image::source_of(
      std::vector<OhlcBar>{synthetic::flat_bar({{2020, 1, 6}, 9, 0, 0}, 100)}, 1);

  // The members up to `source` are the inputs of one call, the rest is the head it must answer
  // with. Rows of the table fill them by position, so a new member has to keep that order.
  struct Case {
    std::optional<uint8_t> kind;
    // Given apart from the source pointer, so the two can disagree: "available" with a null source
    // is one of the cases and is refused with no_data.
    uint32_t state;
    bool with_bars;
    bool with_minutes;
    const Bars1sSource* source;
    bool supported;
    uint8_t code;
    std::string label;
    // Empty for supported kinds and also for unknown ones: those are refused with the label
    // "不明な方式" and no explanation.
    std::optional<std::string> reason;
  };
  // For kind 16 the inputs matter in combination. Without parent bars the answer is supported and
  // has no rows; with parents but no minutes, no source, or a source from another year, it is
  // refused.
  const Case cases[] = {
      {std::nullopt, kNoSource, true, false, nullptr, true, 1, "HLバンド", std::nullopt},
      {1, kNoSource, false, false, nullptr, true, 1, "HLバンド", std::nullopt},
      {2, kNoSource, true, true, nullptr, false, 2, "不明な方式", std::nullopt},
      {3, kNoSource, true, false, nullptr, true, 3, "IRブレイク", std::nullopt},
      {4, kNoSource, true, true, nullptr, false, 4, "インジケーターカスタム条件", indicator_reason},
      {5, kNoSource, true, false, nullptr, true, 5, "PBブレイク", std::nullopt},
      {6, kNoSource, true, false, nullptr, true, 6, "ローソク足ブレイク", std::nullopt},
      {7, kNoSource, true, true, nullptr, false, 7, "指定時刻エントリー", timed_reason},
      {13, kNoSource, true, false, nullptr, true, 13, "IRリターン", std::nullopt},
      {15, kNoSource, true, false, nullptr, true, 15, "PBリターン", std::nullopt},
      {0, kNoSource, true, true, nullptr, false, 0, "不明な方式", std::nullopt},
      {11, kNoSource, true, true, nullptr, false, 11, "不明な方式", std::nullopt},
      {14, kNoSource, true, true, nullptr, false, 14, "不明な方式", std::nullopt},
      {17, kNoSource, true, true, nullptr, false, 17, "不明な方式", std::nullopt},
      {255, kNoSource, true, true, nullptr, false, 255, "不明な方式", std::nullopt},
      {16, kSource1sNotUsed, true, true, &elsewhere, false, 16, "PBトレンド転換", not_used},
      {16, kSource1sNotLoaded, true, true, nullptr, false, 16, "PBトレンド転換", not_loaded},
      {16, kSource1sAvailable, false, true, &elsewhere, true, 16, "PBトレンド転換", std::nullopt},
      {16, kSource1sAvailable, true, false, &elsewhere, false, 16, "PBトレンド転換", no_data},
      {16, kSource1sAvailable, true, true, nullptr, false, 16, "PBトレンド転換", no_data},
      // Seconds, but none under the parents: nothing is covered.
      {16, kSource1sAvailable, true, true, &elsewhere, false, 16, "PBトレンド転換", no_data},
  };
  for (const Case& c : cases) {
    // The kind is widened to int because a uint8_t would be streamed as a character; -1 marks an
    // absent kind.
    SCOPED_TRACE(testing::Message() << "kind " << (c.kind ? int{*c.kind} : -1) << " state "
                                    << c.state << " bars " << c.with_bars);
    // A view, not a copy, so `bars` has to outlive the call. The empty span stands for a series
    // without bars.
    const std::span<const OhlcBar> given = c.with_bars ? std::span(bars) : std::span<OhlcBar>();
    // nullopt means that no minutes were given, which differs from an empty list. The same bars
    // serve as parents and minutes because the timeframe is one minute.
    const auto minutes =
        c.with_minutes ? std::optional<std::span<const OhlcBar>>(bars) : std::nullopt;
    const BarTraceResponse r =
        build_bar_trace(given, minutes, c.state, c.source, request_of(c.kind), "2024-03-05");
    EXPECT_EQ(r.supported, c.supported);
    EXPECT_EQ(r.entry_signal, c.code);
    EXPECT_EQ(r.entry_signal_label, c.label);
    EXPECT_EQ(r.unsupported_reason, c.reason);
    EXPECT_TRUE(r.supported_labels.empty());
    // Kinds 3 and 13 need the minutes for their levels; refusals and empty
    // inputs have no rows.
    const bool rows =
        c.supported && c.with_bars && (c.with_minutes || (c.code != 3 && c.code != 13));
    // Supported does not imply rows: kind 3 without minutes is supported and empty, while kind 1
    // with the same inputs has rows.
    EXPECT_EQ(!r.rows.empty(), rows);
  }

  // What the answers write: no reason key for kind 2, no rows key without rows.
  EXPECT_EQ(json::to_text(build_bar_trace(bars, std::nullopt, kNoSource, nullptr, request_of(2),
                                          "2024-03-05")),
            R"({"supported":false,"entry_signal":2,"entry_signal_label":"不明な方式"})");
  // The bars are all on March 5, so this prefix matches none. The head still says supported, as
  // that depends on the kind and not on whether the day has bars.
  EXPECT_EQ(json::to_text(build_bar_trace(bars, std::nullopt, kNoSource, nullptr, request_of(1),
                                          "2024-03-06")),
            R"({"supported":true,"entry_signal":1,"entry_signal_label":"HLバンド"})");
  EXPECT_EQ(json::to_text(build_bar_trace({}, bars, kSource1sAvailable, &elsewhere, request_of(16),
                                          "2024-03-05")),
            R"({"supported":true,"entry_signal":16,"entry_signal_label":"PBトレンド転換"})");
}

TEST(BarTrace, SmallBuildingBlocks) {
  using D = SignalDirection;
  // Only Short becomes "short"; the value 7, which is neither named direction, falls to "long".
  EXPECT_EQ(dirs_to_strings(std::vector<D>{D::Long, D::Short, static_cast<D>(7)}),
            (std::vector<std::string>{"long", "short", "long"}));
  EXPECT_EQ(json::to_text(num("高値", 30'000.5)), R"({"label":"高値","value":30000.5})");
  // An absent number drops its key instead of writing null or 0, which is how rows show a level
  // that is not known yet.
  EXPECT_EQ(json::to_text(num("上限", std::nullopt)), R"({"label":"上限"})");
  EXPECT_EQ(json::to_text(txt("状態", "IR内")), R"({"label":"状態","text":"IR内"})");

  EXPECT_EQ(pullback_state_label(0, 0), "ブレイク待ち");
  // The second argument is the number of bars still to confirm and appears in the text of state 1
  // alone.
  EXPECT_EQ(pullback_state_label(1, 2), "確認中（あと2本）");
  EXPECT_EQ(pullback_state_label(2, 0), "再割り込み待ち");

  using K = CandleBreakCandle::Kind;
  EXPECT_EQ(candle_break_state_label({K::None, 0, 0}), "前足なし");
  EXPECT_EQ(candle_break_state_label({K::Bullish, 0, 0}), "前足=陽線");
  EXPECT_EQ(candle_break_state_label({K::Bearish, 0, 0}), "前足=陰線");
  EXPECT_EQ(candle_break_state_label({K::Doji, 0, 0}), "前足=十字線");
  // The two numbers are the bars left for the buy side and for the sell side, in that order. A 0
  // reads as a side that is not waiting, never as "0 bars left".
  EXPECT_EQ(candle_break_state_label({K::Anchored, 2, 0}), "買い残り2本・売り待機なし");
  EXPECT_EQ(candle_break_state_label({K::Anchored, 0, 3}), "買い待機なし・売り残り3本");
  EXPECT_EQ(candle_break_state_label({K::Anchored, 0, 0}), "買い待機なし・売り待機なし");

  // The values sit on both sides of the upper bound: 0.76 is a full trend, while 0.75 itself still
  // has the milder label. The negative side mirrors this at -0.75 and -0.76.
  const std::pair<double, const char*> trends[] = {
      {1, "上昇トレンド"},    {0.76, "上昇トレンド"},  {0.75, "実質上昇"},      {0.5, "実質上昇"},
      {0.25, "トレンドレス"}, {0, "トレンドレス"},     {-0.25, "トレンドレス"}, {-0.5, "実質下降"},
      {-0.75, "実質下降"},    {-0.76, "下降トレンド"}, {-1, "下降トレンド"},
  };
  for (const auto& [v, want] : trends) EXPECT_EQ(pb_trend_label(v), want) << v;

  // The position in this table is the decision code, so the order must not change. Codes 0 and 1
  // are buy and sell with no reason; 2 to 10 are passes that differ by their reason.
  const std::pair<std::string, std::string> decisions[] = {
      {"買い", "-"},
      {"売り", "-"},
      {"見送り", "トレンドが変わっていない"},
      {"見送り", "転換後が対象範囲外"},
      {"見送り", "トレンドレスへの転換"},
      {"見送り", "同じ方向の中での変化"},
      {"見送り", "転換前が対象範囲外"},
      {"見送り", "1秒足が無い"},
      {"見送り", "秒が特定できない"},
      {"見送り", "突破水準を決められない"},
      {"見送り", "約定条件を満たさない"},
  };
  // The bound has to match the eleven entries above, since the code indexes the table directly.
  for (uint8_t code = 0; code <= 10; ++code) {
    EXPECT_EQ(pb_turn_decision_labels(code), decisions[code]) << int{code};
  }
}

// ---------------------------------------------------------------------------
// One day per traced kind

// A band of two bars: the eve warms it up, the day breaks below, then above.
TEST(BarTrace, HlBandRows) {
  // The band of a bar comes from the two bars before it. At 09:00 the eve gives an upper of
  // max(30100, 30110) = 30110 and a lower of min(30000, 30010) = 30000, and the low of 29990
  // breaks the lower.
  const std::vector<OhlcBar> bars =
      concat(bars_at(kEve, 14, 58, {{30050, 30100, 30000, 30050}, {30050, 30110, 30010, 30050}}),
             bars_at(kDay, 9, 0,
                     {{30020, 30050, 29990, 30000},
                      {30010, 30120, 30000, 30100},
                      {30050, 30100, 30000, 30050}}));
  BacktestRequest request = request_of(std::nullopt);
  request.hl_band_length = 2;
  const BarTraceResponse day =
      build_bar_trace(bars, std::nullopt, kNoSource, nullptr, request, "2024-03-05");
  EXPECT_EQ(day.entry_signal, 1);
  // Takes the levels as plain doubles because the day's bars all have a full band; the eve's rows
  // below are written out with absent levels.
  const auto row = [](uint32_t i, std::string label, double high, double upper, double low,
                      double lower, std::string search, std::vector<std::string> signals) {
    return obs(i, std::move(label),
               {num("高値", high), num("上限", upper), num("安値", low), num("下限", lower),
                txt("探索", std::move(search))},
               std::move(signals));
  };
  // The search text is the state before the bar is judged, so 09:00 waits for the downward break
  // that it then makes. At 09:01 the upper is max(30110, 30050) = 30110 and the high of 30120
  // gives the long; 09:02 stays within 30120 and 29990.
  expect_rows(
      day, {
               row(2, "2024-03-05 09:00", 30050, 30110, 29990, 30000, "下ブレイク待ち", {"short"}),
               row(3, "2024-03-05 09:01", 30120, 30110, 30000, 29990, "上ブレイク待ち", {"long"}),
               row(4, "2024-03-05 09:02", 30100, 30120, 30000, 29990, "下ブレイク待ち", {}),
           });
  // The same series with the earlier prefix: neither of the first two bars has two bars before it,
  // so both levels are absent and the state says it is initializing.
  const BarTraceResponse eve =
      build_bar_trace(bars, std::nullopt, kNoSource, nullptr, request, "2024-03-04");
  expect_rows(eve, {
                       obs(0, "2024-03-04 14:58",
                           {num("高値", 30100), num("上限", std::nullopt), num("安値", 30000),
                            num("下限", std::nullopt), txt("探索", "初期化中")}),
                       obs(1, "2024-03-04 14:59",
                           {num("高値", 30110), num("上限", std::nullopt), num("安値", 30010),
                            num("下限", std::nullopt), txt("探索", "初期化中")}),
                   });
}

// The range of 09:00 to 09:02 is known from 09:02 on; the day then breaks
// above it and below it. A side stays broken while the bar still reaches it.
TEST(BarTrace, IrBreakRows) {
  // The first bar sets both levels, 30100 and 30000, and the next two stay inside them. Bars 3 to
  // 7 then move out and back to pass through each broken state.
  const std::vector<OhlcBar> bars = bars_at(kDay, 9, 0,
                                            {{30050, 30100, 30000, 30050},
                                             {30050, 30080, 30020, 30050},
                                             {30050, 30090, 30010, 30050},
                                             {30090, 30110, 30050, 30100},
                                             {30100, 30120, 30050, 30060},
                                             {30060, 30105, 29990, 30000},
                                             {30000, 30100, 29980, 30000},
                                             {30000, 30050, 29980, 30000}});
  BacktestRequest request = request_of(3);
  request.ir_start = "09:00";
  request.ir_end = "09:02";
  // The bars go in twice, as parents and as minutes: kind 3 takes its levels from the minutes and
  // would have no rows without them.
  const BarTraceResponse r = build_bar_trace(bars, bars, kNoSource, nullptr, request, "2024-03-05");
  // High and low are read from the fixture, so a case states just the levels, the state and the
  // signals. The label is built with one digit, so it holds for indices 0 to 9 of a series that
  // starts at 09:00.
  const auto row = [&](uint32_t i, std::optional<double> ir_high, std::optional<double> ir_low,
                       std::string state, std::vector<std::string> signals) {
    const OhlcBar& b = bars[i];
    return obs(i, "2024-03-05 09:0" + std::to_string(i),
               {num("高値", dec::to_f64_or_zero(b.high)), num("IR High", ir_high),
                num("安値", dec::to_f64_or_zero(b.low)), num("IR Low", ir_low),
                txt("状態", std::move(state))},
               std::move(signals));
  };
  // States are those before the bar. Row 5 still exceeds 30100 with 30105 and breaks 30000 with
  // 29990, so row 6 starts with both sides broken. The high of row 6 only equals 30100, which
  // releases the upper side, and row 7 has the lower side alone.
  expect_rows(r, {
                     row(0, std::nullopt, std::nullopt, "IR未確定", {}),
                     row(1, std::nullopt, std::nullopt, "IR未確定", {}),
                     row(2, 30100, 30000, "IR内", {}),
                     row(3, 30100, 30000, "IR内", {"long"}),
                     row(4, 30100, 30000, "上抜け中", {}),
                     row(5, 30100, 30000, "上抜け中", {"short"}),
                     row(6, 30100, 30000, "上下とも抜け中", {}),
                     row(7, 30100, 30000, "下抜け中", {}),
                 });
}

// Peaks and bottoms of a band of two bars: the eve confirms a peak at 30150
// and a bottom at 30000; the day breaks the peak, then the bottom.
std::vector<OhlcBar> pb_bars() {
  // The low of 30040 at 14:57 is below the two lows before it, 30050 and 30080, and the high of
  // 30130 at 14:59 is above the two highs before it, 30120 and 30060. Five eve bars put the traced
  // day at index 5, which the tests rely on.
  return concat(bars_at(kEve, 14, 55,
                        {{30080, 30100, 30050, 30080},
                         {30080, 30150, 30080, 30100},
                         {30100, 30120, 30040, 30050},
                         {30050, 30060, 30000, 30020},
                         {30020, 30130, 30070, 30120}}),
                bars_at(kDay, 9, 0,
                        {{30120, 30160, 30100, 30155},
                         {30150, 30170, 30090, 30100},
                         {30100, 30050, 29990, 30000}}));
}

// A level fires once: 09:00 breaks 30150 and gives the long, and 09:01 goes higher to 30170
// without a second one. The short at 09:02 shows that the sell side is tracked apart from the buy
// side.
TEST(BarTrace, PbBreakRows) {
  const std::vector<OhlcBar> bars = pb_bars();
  BacktestRequest request = request_of(5);
  request.pb_length = 2;
  const BarTraceResponse r =
      build_bar_trace(bars, std::nullopt, kNoSource, nullptr, request, "2024-03-05");
  // Peak and bottom are fixed here because they hold for all three rows. The higher high of 30170
  // at 09:01 does not replace the peak of 30150 in the row of 09:02.
  const auto row = [](uint32_t i, std::string label, double high, double low, std::string state,
                      std::vector<std::string> signals) {
    return obs(i, std::move(label),
               {num("高値", high), num("ピーク", 30150), num("安値", low), num("ボトム", 30000),
                txt("状態", std::move(state))},
               std::move(signals));
  };
  expect_rows(
      r, {
             row(5, "2024-03-05 09:00", 30160, 30100, "買い売りとも待機", {"long"}),
             row(6, "2024-03-05 09:01", 30170, 30090, "買いは発生済（次の下落波動転換まで）", {}),
             row(7, "2024-03-05 09:02", 30050, 29990, "買いは発生済（次の下落波動転換まで）",
                 {"short"}),
         });
  // Before both levels are known.
  const BarTraceResponse eve =
      build_bar_trace(bars, std::nullopt, kNoSource, nullptr, request, "2024-03-04 14:57");
  // A full minute label as the prefix selects a single bar. The count is asserted first because
  // the row is then indexed.
  ASSERT_EQ(eve.rows.size(), 1u);
  EXPECT_EQ(json::to_text(eve.rows[0]),
            json::to_text(obs(2, "2024-03-04 14:57",
                              {num("高値", 30120), num("ピーク", std::nullopt), num("安値", 30040),
                               num("ボトム", std::nullopt), txt("状態", "水準未確定")})));
}

// A request without a PB length traces the band the run uses: 7 bars.
TEST(BarTrace, AbsentPbLengthTracesTheRunsDefault) {
  // Two days are generated and the second is traced, so the band has the whole first day to fill.
  synthetic::Options o;
  o.first = {2024, 11, 5};
  o.last = {2024, 11, 6};
  const std::vector<OhlcBar> bars = synthetic::minute_bars(o);
  const auto rows_text = [&](std::optional<uint64_t> length) {
    BacktestRequest request = request_of(5);
    request.pb_length = length;
    const BarTraceResponse r =
        build_bar_trace(bars, std::nullopt, kNoSource, nullptr, request, "2024-11-06");
    EXPECT_TRUE(r.supported);
    // Without rows both texts would be equal whatever the length, and the comparison below would
    // prove nothing.
    EXPECT_FALSE(r.rows.empty());
    return json::to_text(r.rows);
  };
  EXPECT_EQ(rows_text(std::nullopt), rows_text(7));
  // Shows that these bars do react to the length, so the equality with 7 above is not a
  // coincidence of the data.
  EXPECT_NE(rows_text(std::nullopt), rows_text(3));
}

// Mode 1 with levels valid for two bars: the eve's bearish candle arms the
// buy side on its high for the next two bars, a doji arms nothing, and a
// bullish candle arms the sell side on its low, which the last bar breaks.
TEST(BarTrace, CandleBreakRows) {
  // Each candle acts from the next bar on: the eve's bar falls from 30050 to 30000 and leaves its
  // high of 30060 as the buy trigger, and 09:01 rises from 30000 to 30020 and leaves its low of
  // 29990 as the sell trigger.
  const std::vector<OhlcBar> bars = concat(bars_at(kEve, 14, 59, {{30050, 30060, 29990, 30000}}),
                                           bars_at(kDay, 9, 0,
                                                   {{30000, 30050, 29995, 30000},
                                                    {30000, 30040, 29990, 30020},
                                                    {30020, 30080, 29985, 30000}}));
  BacktestRequest request = request_of(6);
  request.candle_break_valid_bars = 2;
  const BarTraceResponse r =
      build_bar_trace(bars, std::nullopt, kNoSource, nullptr, request, "2024-03-05");
  ASSERT_TRUE(r.supported);
  ASSERT_EQ(r.rows.size(), 3u);
  for (const BarObservation& row : r.rows) {
    // The labels below are read by position, so a shorter row has to stop the test before they are
    // indexed.
    ASSERT_EQ(row.fields.size(), 5u);
    EXPECT_EQ(row.fields[0].label, "高値");
    EXPECT_EQ(row.fields[1].label, "買いトリガー");
    EXPECT_EQ(row.fields[2].label, "安値");
    EXPECT_EQ(row.fields[3].label, "売りトリガー");
    EXPECT_EQ(row.fields[4].label, "状態");
  }
  // The triggers are optional, because a side that is not armed shows no level at all.
  const auto row = [](uint32_t i, std::string label, double high, std::optional<double> buy,
                      double low, std::optional<double> sell, std::string state,
                      std::vector<std::string> signals) {
    return obs(i, std::move(label),
               {num("高値", high), num("買いトリガー", buy), num("安値", low),
                num("売りトリガー", sell), txt("状態", std::move(state))},
               std::move(signals));
  };
  // The buy trigger counts down from 2 to 1 and is gone at 09:02, so the high of 30080 there gives
  // no long although it is above 30060. The low of 29985 is below 29990 and gives the short.
  expect_rows(r, {
                     row(1, "2024-03-05 09:00", 30050, 30060, 29995, std::nullopt,
                         "買い残り2本・売り待機なし", {}),
                     row(2, "2024-03-05 09:01", 30040, 30060, 29990, std::nullopt,
                         "買い残り1本・売り待機なし", {}),
                     row(3, "2024-03-05 09:02", 30080, std::nullopt, 29985, 29990,
                         "買い待機なし・売り残り2本", {"short"}),
                 });
}

// The range of 09:00 to 09:02 as the levels: the price rises above 30100,
// closes above it twice, then returns below it.
TEST(BarTrace, IrReturnRows) {
  // Only the upper level is tested for a return: no low after the range goes under 30000, so the
  // buy side stays waiting in every row.
  const std::vector<OhlcBar> bars = bars_at(kDay, 9, 0,
                                            {{30050, 30100, 30000, 30050},
                                             {30050, 30080, 30020, 30050},
                                             {30050, 30090, 30010, 30050},
                                             {30090, 30130, 30060, 30120},
                                             {30120, 30140, 30110, 30130},
                                             {30130, 30135, 30090, 30095},
                                             {30095, 30100, 30050, 30060}});
  BacktestRequest request = request_of(13);
  request.ir_start = "09:00";
  request.ir_end = "09:02";
  // Two closes beyond the level are needed before a return counts, so the close of 30120 at 09:03
  // alone is not enough.
  request.pullback_confirm_bars = 2;
  // The prefix may end inside the minute: "09:0" matches 09:00 to 09:09 and so takes in all seven
  // bars.
  const BarTraceResponse r =
      build_bar_trace(bars, bars, kNoSource, nullptr, request, "2024-03-05 09:0");
  const auto row = [&](uint32_t i, std::optional<double> upper, std::optional<double> lower,
                       std::string sell, std::vector<std::string> signals) {
    const OhlcBar& b = bars[i];
    return obs(i, "2024-03-05 09:0" + std::to_string(i),
               {num("高値", dec::to_f64_or_zero(b.high)), num("上側水準", upper),
                num("安値", dec::to_f64_or_zero(b.low)), num("下側水準", lower),
                num("終値", dec::to_f64_or_zero(b.close)), txt("買い", "ブレイク待ち"),
                txt("売り", std::move(sell))},
               std::move(signals));
  };
  // The levels appear at 09:03 here, while the break kind shows them from 09:02. Closes of 30120
  // and 30130 use up the two confirmations, so row 4 has one left and row 5 waits for the return,
  // which its close of 30095 makes. Row 6 is back at the start.
  expect_rows(r, {
                     row(0, std::nullopt, std::nullopt, "ブレイク待ち", {}),
                     row(1, std::nullopt, std::nullopt, "ブレイク待ち", {}),
                     row(2, std::nullopt, std::nullopt, "ブレイク待ち", {}),
                     row(3, 30100, 30000, "ブレイク待ち", {}),
                     row(4, 30100, 30000, "確認中（あと1本）", {}),
                     row(5, 30100, 30000, "再割り込み待ち", {"short"}),
                     row(6, 30100, 30000, "ブレイク待ち", {}),
                 });
}

// The peaks and bottoms of the PB fixture as the levels: the day rises above
// the peak of 30150 and closes there once, then falls back below it.
TEST(BarTrace, PbReturnRows) {
  // Two bars are added after the shared fixture, so the day has indices 5 to 9.
  const std::vector<OhlcBar> bars = concat(
      pb_bars(), bars_at(kDay, 9, 3, {{30000, 30160, 29995, 30155}, {30155, 30160, 30100, 30120}}));
  BacktestRequest request = request_of(15);
  request.pb_length = 2;
  request.pullback_confirm_bars = 1;
  const BarTraceResponse r =
      build_bar_trace(bars, std::nullopt, kNoSource, nullptr, request, "2024-03-05");
  ASSERT_EQ(r.rows.size(), 5u);
  for (size_t i = 0; i < r.rows.size(); ++i) {
    SCOPED_TRACE(i);
    const BarObservation& row = r.rows[i];
    // The five eve bars come first, so row i is bar i + 5.
    EXPECT_EQ(row.bar_index, i + 5);
    ASSERT_EQ(row.fields.size(), 7u);
    const char* labels[] = {"高値", "上側水準", "安値", "下側水準", "終値", "買い", "売り"};
    for (size_t f = 0; f < 7; ++f) EXPECT_EQ(row.fields[f].label, labels[f]);
    EXPECT_EQ(row.fields[4].value, dec::to_f64_or_zero(bars[i + 5].close));
  }
  // The close of 30155 is above the peak of 30150, and with one confirming bar that is enough. The
  // row still shows the state before it, so the change is seen in the next row.
  EXPECT_EQ(json::to_text(r.rows[0]),
            json::to_text(obs(5, "2024-03-05 09:00",
                              {num("高値", 30160), num("上側水準", 30150), num("安値", 30100),
                               num("下側水準", 30000), num("終値", 30155),
                               txt("買い", "ブレイク待ち"), txt("売り", "ブレイク待ち")})));
  // The sell side now waits for the return, and the close of 30100 falls back below 30150 and
  // gives the short. Later rows are checked above for index, labels and close alone.
  EXPECT_EQ(json::to_text(r.rows[1]),
            json::to_text(obs(6, "2024-03-05 09:01",
                              {num("高値", 30170), num("上側水準", 30150), num("安値", 30090),
                               num("下側水準", 30000), num("終値", 30100),
                               txt("買い", "ブレイク待ち"), txt("売り", "再割り込み待ち")},
                              {"short"})));
}

// ---------------------------------------------------------------------------
// The PB trend turn

TEST(BarTrace, PbTrendTurnRowsFromTheDecisionLog) {
  // Calls the row builder with a hand-written log, so states that real data seldom give together
  // can stand side by side.
  const std::vector<std::string> labels{"2024-11-04 15:00", "2024-11-05 09:00", "2024-11-05 09:15",
                                        "2024-11-05 09:30", "2024-11-05 09:45"};
  // An entry holds the parent index, the time packed as year to second, the trend before and
  // after, the decision code, and whether seconds were there. So 20241105090703 with 0.75, -0.25
  // and code 8 reads as 09:07:03, "実質上昇" to "トレンドレス", passed because the second cannot be fixed.
  const std::vector<PbTrendTurnTrace> log{
      {0, 20241104150210, 1, -1, 1, true},
      {1, 20241105090703, 0.75, -0.25, 8, true},
      {1, 20241105091259, -0.25, 1, 0, true},
      {3, 20241105093000, 1, 0.5, 7, false},
  };
  // Both ends are included: the range covers the parents at 09:30 and 09:45.
  const std::vector<SkippedRange> skipped{{"2024-11-05 09:30", "2024-11-05 09:45", 2}};
  const std::vector<BarObservation> rows = pb_trend_turn_rows(labels, "2024-11-05", log, skipped);
  const auto row = [](uint32_t i, std::string label, std::string event, std::string before,
                      std::string after, std::string seconds, std::string verdict,
                      std::string reason, std::vector<std::string> signals) {
    return obs(i, std::move(label),
               {txt("イベント", std::move(event)), txt("転換前", std::move(before)),
                txt("転換後", std::move(after)), txt("1秒足", std::move(seconds)),
                txt("判定", std::move(verdict)), txt("理由", std::move(reason))},
               std::move(signals));
  };
  // Parent 1 has two log entries and so two rows, in log order. Parents without an entry get one
  // quiet row, whose text depends on the skipped range: 09:15 had seconds and no candidate, 09:45
  // had none. Parent 3 lies in the range too, but its log entry supplies its only row.
  const std::vector<BarObservation> want{
      row(1, labels[1], "09:07:03", "実質上昇", "トレンドレス", "あり", "見送り",
          "秒が特定できない", {}),
      row(1, labels[1], "09:12:59", "トレンドレス", "上昇トレンド", "あり", "買い", "-", {"long"}),
      row(2, labels[2], "-", "-", "-", "あり", "なし", "転換候補なし", {}),
      row(3, labels[3], "09:30:00", "上昇トレンド", "実質上昇", "なし", "見送り", "1秒足が無い",
          {}),
      row(4, labels[4], "-", "-", "-", "なし", "見送り", "1秒足が無い", {}),
  };
  ASSERT_EQ(rows.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(json::to_text(rows[i]), json::to_text(want[i]));
  }
  // A sell decision.
  const std::vector<BarObservation> eve = pb_trend_turn_rows(labels, "2024-11-04", log, skipped);
  // The entry of parent 0 has code 1, the sell decision. The ranges and the other entries belong
  // to the next day and add no row here.
  ASSERT_EQ(eve.size(), 1u);
  EXPECT_EQ(eve[0].signals, std::vector<std::string>{"short"});
  EXPECT_EQ(eve[0].fields[4].text, "売り");
}

// Two days of synthetic minutes and seconds under 15-minute parents, the
// second traced: every
// decision of the detector's log appears as a row of its parent, in order,
// and every other parent of the day has its quiet row.
TEST(BarTrace, PbTrendTurnOverSyntheticSeconds) {
  synthetic::Options options;
  options.first = {2024, 11, 5};
  options.last = {2024, 11, 6};
  // The seed fixes the generated prices, and the checks for at least one signal depend on them:
  // another seed may give data without any.
  options.seed = 3;
  const std::vector<OhlcBar> minutes = synthetic::minute_bars(options);
  const std::vector<OhlcBar> seconds = synthetic::second_bars(options);
  const std::vector<OhlcBar> parents =
      zu225_vavivavu::engine::aggregator::aggregate_bars(minutes, 15);
  const Bars1sSource source = zu225_vavivavu::testing::bars_1s_image::source_of(seconds, 1);

  // These settings must stay in step with the direct detector call below: length 3, the mintick of
  // 5 from request_of, both "from" flags, and "with_effective" as target 1. Otherwise the two runs
  // would not be comparable.
  BacktestRequest request = request_of(16);
  request.timeframe_minutes = 15;
  request.pb_length = 3;
  request.pb_trend_turn_target = "with_effective";
  request.pb_trend_turn_from_effective = true;
  request.pb_trend_turn_from_trendless = true;
  const BarTraceResponse r =
      build_bar_trace(parents, minutes, kSource1sAvailable, &source, request, "2024-11-06");
  ASSERT_TRUE(r.supported);
  EXPECT_EQ(r.entry_signal, 16);
  EXPECT_EQ(r.entry_signal_label, "PBトレンド転換");

  // The same detector run, read back from its log.
  std::vector<turn::Bar1s> s1;
  // The detector takes a plain list of bars, so the source is read out one by one in its own
  // order.
  for (size_t i = 0; i < source.count; ++i) s1.push_back(source.read_bar(i));
  std::vector<PbTrendTurnTrace> log;
  const turn::PbTrendTurnResult result = turn::detect_pb_trend_turn_signals(
      parents, minutes, s1, 3, 5, {.from_effective = true, .from_trendless = true, .target = 1},
      &log);
  // A run without signals would leave the comparison of the counts with nothing to show.
  ASSERT_FALSE(result.signals.empty());
  std::vector<std::string> labels;
  // One label per parent, in the same order, so an index from a row or from the log can be used
  // directly here.
  for (const OhlcBar& p : parents) labels.push_back(turn::fmt_jst_minute(p));
  size_t day_bars = 0;
  for (const std::string& l : labels) day_bars += l.starts_with("2024-11-06") ? 1 : 0;

  // A cursor into the log that moves forward only. Rows with an event consume one entry each,
  // which checks the order as well as the content.
  size_t k = 0;
  size_t signals = 0;
  uint64_t last_index = 0;
  for (const BarObservation& row : r.rows) {
    ASSERT_EQ(row.fields.size(), 6u);
    EXPECT_TRUE(row.datetime_jst.starts_with("2024-11-06"));
    EXPECT_EQ(row.datetime_jst, labels.at(row.bar_index));
    // Equal indices are allowed, because several decisions can fall under one parent.
    EXPECT_GE(row.bar_index, last_index);
    last_index = row.bar_index;
    signals += row.signals.size();
    // A quiet row has "-" as its event and no log entry, so the cursor must not move for it.
    if (row.fields[0].text == "-") continue;
    while (k < log.size() && !labels[log[k].parent_index].starts_with("2024-11-06")) ++k;
    // The entries of the first day have just been passed over. A row with an event but no entry
    // left is a failure and must stop before the log is indexed.
    ASSERT_LT(k, log.size());
    EXPECT_EQ(row.bar_index, log[k].parent_index);
    EXPECT_EQ(row.fields[1].text, pb_trend_label(log[k].prev_trend));
    EXPECT_EQ(row.fields[2].text, pb_trend_label(log[k].new_trend));
    // The fifth field is the verdict, the first half of the pair; the reason is the second half.
    EXPECT_EQ(row.fields[4].text, pb_turn_decision_labels(log[k].code).first);
    ++k;
  }
  // More rows than parents are possible, since a parent with two decisions has two rows; fewer
  // would mean that a parent had been dropped.
  EXPECT_GE(r.rows.size(), day_bars);
  size_t day_signals = 0;
  for (const auto& s : result.signals) {
    // Signals are assigned to a day by the label of their parent bar, as the rows are.
    day_signals += labels[s.signal_bar_index].starts_with("2024-11-06") ? 1 : 0;
  }
  EXPECT_EQ(signals, day_signals);
  // Keeps the equality above from passing with zero on both sides, which could happen if the
  // signals all fell on the first day.
  EXPECT_GT(signals, 0u);
}

}  // namespace
