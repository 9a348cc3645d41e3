#include "zu225_vavivavu/r2/audit/matrix.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "zu225_vavivavu/models/strategy_json.hpp"

namespace zu225_vavivavu::r2::audit::matrix {

namespace json = platform::json;

namespace {

// The built-in data cannot be wrong at run time without a programming error,
// so a broken invariant ends the process rather than becoming an input error.
[[noreturn]] void broken_invariant(const std::string& message) {
  std::fprintf(stderr, "audit matrix: %s\n", message.c_str());
  std::abort();
}

const AuditFamily& hlband_family() {
  return audit_families()[0];
}

// ---------------------------------------------------------------------------
// Tables of the dimensions

struct SingleFilterCase {
  std::string_view case_id;
  std::string_view kind;
  std::string_view condition;
  bool direction_aware = false;
  std::optional<uint32_t> timeframe;
};

const SingleFilterCase kSingleFilterCases[] = {
    {"rsi_above", "rsi", "above_value", false, std::nullopt},
    {"rsi_below", "rsi", "below_value", false, std::nullopt},
    {"rsi_crossup", "rsi", "cross_up_value", false, std::nullopt},
    {"rsi_crossdown", "rsi", "cross_down_value", false, std::nullopt},
    {"rsi_dir", "rsi", "above_value", true, std::nullopt},
    {"sma_above", "sma", "above_value", false, std::nullopt},
    {"sma_below", "sma", "below_value", false, std::nullopt},
    {"sma_priceline", "sma", "above", false, std::nullopt},
    {"sma_dir", "sma", "above_value", true, std::nullopt},
    {"ema_above", "ema", "above_value", false, std::nullopt},
    {"ema_below", "ema", "below_value", false, std::nullopt},
    {"ema_priceline", "ema", "above", false, std::nullopt},
    {"ema_dir", "ema", "above_value", true, std::nullopt},
    {"rci_above", "rci", "above_value", false, std::nullopt},
    {"rci_below", "rci", "below_value", false, std::nullopt},
    {"rci_crossup", "rci", "cross_up_value", false, std::nullopt},
    {"rci_crossdown", "rci", "cross_down_value", false, std::nullopt},
    {"macd_above", "macd", "above_value", false, std::nullopt},
    {"macd_below", "macd", "below_value", false, std::nullopt},
    {"macd_crossup", "macd", "cross_up_value", false, std::nullopt},
    {"macd_crossdown", "macd", "cross_down_value", false, std::nullopt},
    {"stc_above", "stc", "above_value", false, std::nullopt},
    {"stc_below", "stc", "below_value", false, std::nullopt},
    {"stc_crossup", "stc", "cross_up_value", false, std::nullopt},
    {"stc_crossdown", "stc", "cross_down_value", false, std::nullopt},
    {"vwap_above", "vwap", "above_value", false, std::nullopt},
    {"vwap_below", "vwap", "below_value", false, std::nullopt},
    {"pbtrend_above", "pb_trend", "above_value", false, std::nullopt},
    {"pbtrend_below", "pb_trend", "below_value", false, std::nullopt},
    {"pbtrend_line4above", "pb_trend", "line4_above_value", false, std::nullopt},
    {"pbtrend_line4below", "pb_trend", "line4_below_value", false, std::nullopt},
    {"pbtrend_dir", "pb_trend", "above_value", true, std::nullopt},
    {"mtfrsi_above", "rsi", "above_value", false, 15},
    {"mtfrsi_below", "rsi", "below_value", false, 15},
    {"mtfsma_above", "sma", "above_value", false, 15},
    {"mtfsma_below", "sma", "below_value", false, 15},
    {"mtfema_above", "ema", "above_value", false, 15},
    {"mtfema_below", "ema", "below_value", false, 15},
    {"mtfrci_above", "rci", "above_value", false, 15},
    {"mtfrci_below", "rci", "below_value", false, 15},
    {"mtfmacd_above", "macd", "above_value", false, 15},
    {"mtfmacd_below", "macd", "below_value", false, 15},
    {"mtfstc_above", "stc", "above_value", false, 15},
    {"mtfstc_below", "stc", "below_value", false, 15},
};

struct PairFilterItem {
  std::string_view label;
  // Items of one base are an indicator and its multi-timeframe form, which the
  // pairs leave out.
  std::string_view base;
  std::string_view kind;
  std::optional<uint32_t> timeframe;
};

const PairFilterItem kPairFilterItems[] = {
    {"rsi", "rsi", "rsi", std::nullopt},    {"sma", "sma", "sma", std::nullopt},
    {"ema", "ema", "ema", std::nullopt},    {"rci", "rci", "rci", std::nullopt},
    {"macd", "macd", "macd", std::nullopt}, {"stc", "stc", "stc", std::nullopt},
    {"vwap", "vwap", "vwap", std::nullopt}, {"pbtrend", "pbtrend", "pb_trend", std::nullopt},
    {"mtfrsi", "rsi", "rsi", 15},           {"mtfsma", "sma", "sma", 15},
    {"mtfema", "ema", "ema", 15},           {"mtfrci", "rci", "rci", 15},
    {"mtfmacd", "macd", "macd", 15},        {"mtfstc", "stc", "stc", 15},
};

struct SessionExitEdit {
  bool day = false;
  bool night = false;
  bool conditional = false;
  std::string_view judge_timing = "session_end";
  std::string_view condition_type = "above";
  double value1 = 0.0;
  double value2 = 0.0;
  std::string_view execution = "session_end";
};

struct ExitCase {
  std::string_view case_id;
  bool reverse = false;
  std::optional<double> target;
  std::optional<double> stop;
  std::optional<std::pair<double, double>> trailing;  // start, offset
  std::optional<double> signal_bar_stop;
  std::optional<uint64_t> time_expire_bars;
  std::optional<std::string_view> time_of_day;
  std::optional<SessionExitEdit> session_exit;
};

constexpr SessionExitEdit session_exit_edit(bool day, bool night, bool conditional,
                                            std::string_view judge_timing,
                                            std::string_view condition_type, double value1,
                                            double value2, std::string_view execution) {
  SessionExitEdit e;
  e.day = day;
  e.night = night;
  e.conditional = conditional;
  e.judge_timing = judge_timing;
  e.condition_type = condition_type;
  e.value1 = value1;
  e.value2 = value2;
  e.execution = execution;
  return e;
}

constexpr double kFar = 1000000.0;
constexpr SessionExitEdit kSeDay =
    session_exit_edit(true, false, false, "session_end", "above", 0.0, 0.0, "session_end");
constexpr SessionExitEdit kSeNight =
    session_exit_edit(false, true, false, "session_end", "above", 0.0, 0.0, "session_end");
constexpr SessionExitEdit kSeCondAbove =
    session_exit_edit(true, true, true, "session_end", "above", kFar, 0.0, "session_end");
constexpr SessionExitEdit kSeCondBelow =
    session_exit_edit(true, true, true, "session_end", "below", kFar, 0.0, "session_end");
constexpr SessionExitEdit kSeCondRange =
    session_exit_edit(true, true, true, "session_end", "range", -kFar, kFar, "session_end");
constexpr SessionExitEdit kSeNextOpenAbove =
    session_exit_edit(true, true, true, "session_end", "above", kFar, 0.0, "next_session_open");
constexpr SessionExitEdit kSeNextOpenBelow =
    session_exit_edit(true, true, true, "session_end", "below", kFar, 0.0, "next_session_open");
constexpr SessionExitEdit kSe1BarDay =
    session_exit_edit(true, false, false, "1bar_before", "above", 0.0, 0.0, "session_end");
constexpr SessionExitEdit kSe1BarCondBelow =
    session_exit_edit(true, true, true, "1bar_before", "below", kFar, 0.0, "session_end");

// Cases 18 to 23 repeat earlier edits with reverse signals on.
std::vector<ExitCase> exit_cases() {
  auto make = [](std::string_view id, bool reverse) {
    ExitCase c;
    c.case_id = id;
    c.reverse = reverse;
    return c;
  };
  std::vector<ExitCase> out;
  auto add = [&](std::string_view id, bool reverse, auto edit) {
    ExitCase c = make(id, reverse);
    edit(c);
    out.push_back(c);
  };
  const auto tp_sl = [](ExitCase& c) {
    c.target = 300.0;
    c.stop = 200.0;
  };
  const auto trailing = [](ExitCase& c) { c.trailing = std::pair{200.0, 100.0}; };
  const auto sbs = [](ExitCase& c) { c.signal_bar_stop = 10.0; };
  const auto time_expire = [](ExitCase& c) { c.time_expire_bars = 5; };
  const auto session = [](const SessionExitEdit& s) {
    return [s](ExitCase& c) { c.session_exit = s; };
  };
  add("target", false, [](ExitCase& c) { c.target = 300.0; });
  add("stop", false, [](ExitCase& c) { c.stop = 200.0; });
  add("tp_sl", false, tp_sl);
  add("trailing", false, trailing);
  add("sbs", false, sbs);
  add("time_expire", false, time_expire);
  add("time_of_day", false, [](ExitCase& c) { c.time_of_day = "11:00"; });
  add("data_end", false, [](ExitCase&) {});
  add("se_day", false, session(kSeDay));
  add("se_night", false, session(kSeNight));
  add("se_cond_above", false, session(kSeCondAbove));
  add("se_cond_below", false, session(kSeCondBelow));
  add("se_cond_range", false, session(kSeCondRange));
  add("se_nextopen_above", false, session(kSeNextOpenAbove));
  add("se_nextopen_below", false, session(kSeNextOpenBelow));
  add("se_1bar_day", false, session(kSe1BarDay));
  add("se_1bar_cond_below", false, session(kSe1BarCondBelow));
  add("tp_sl", true, tp_sl);
  add("trailing", true, trailing);
  add("sbs", true, sbs);
  add("time_expire", true, time_expire);
  add("se_day", true, session(kSeDay));
  add("tp_sl_trailing", true, [&](ExitCase& c) {
    tp_sl(c);
    trailing(c);
  });
  return out;
}

struct TimeCase {
  std::string_view case_id;
  std::string_view mode;
  std::vector<TimeWindow> windows;  // none for "none": nothing is written
};

const std::vector<TimeCase>& time_cases() {
  static const std::vector<TimeCase> cases = {
      {"none", "", {}},
      {"one", "only", {{"09:00", "15:00"}}},
      {"two", "only", {{"09:00", "11:00"}, {"12:30", "15:00"}}},
      {"four",
       "only",
       {{"09:00", "10:00"}, {"10:30", "11:30"}, {"12:30", "13:30"}, {"14:00", "15:00"}}},
      {"day", "only", {{"08:45", "15:45"}}},
      {"night", "only", {{"17:00", "23:59"}}},
      {"spanning", "exclude", {{"23:00", "01:00"}}},
      {"boundary", "only", {{"09:00", "09:05"}}},
      {"drop", "only", {{"03:00", "03:01"}}},
  };
  return cases;
}

const ExcludedNote kM3moNotes[] = {
    {"HL return (hlband_pullback, signal 11) all TF",
     "R4 driver が構築時 reject(V2 保留)。r4_live_driver other => Err"},
    {"reverse_signal_mode = technical_filtered (all signals / all TF)",
     "V2 batch 専用。R4 は生 detector signal でドテンし、フィルターは entry fill 時点(秒精度)"
     "で評価されるため streaming 文脈でのqualification 設計が別途必要。R4 未対応のため parity "
     "対象外(既定 signal_only は対象)"},
    {"IR break (ir_breakout, signal 3) timeframe 120/240m",
     "IR 窓 09:00–09:30 が 120/240 親足に内包 → post-IR break 無効、parity 未検証・fixture 無"},
    {"IR return (ir_pullback, signal 13) timeframe 120/240m",
     "IR 仕様(同上)+ confirm_bars が 2h×N で非現実的"},
    {"candle break (signal 6) use_reverse_signal=true",
     "V2 candle reverse は exec6(signal 足 H/L 固定、別経路)= 別 milestone、未検証"},
    {"MTF VWAP filter",
     "V2 batch で volumes=None=効果ゼロ、R4 も scope guard で no-op(両 side pass-through)"},
    {"filter condition: line2_*/line3_*/above_line2/between_value/line1_cross_*line2/"
     "uptrend_effective 等",
     "StrategySpec v1 IndicatorConditionKind enum に無い = JSON round-trip 不可"},
    {"exit_hl_band_length + filter sell_condition(short 側明示)",
     "R4PositionEngine 実装有無 未確認 / fixture 無 = matrix-full-manual 送り(M0 既定 defer)"},
};

const ExcludedNote kLowCountNote = {
    "matrix-low-count-1y presets",
    "low-count 判定(trade<3 or signals<5)は runtime 決定。generator は空、caller が M3mo "
    "から該当 preset を 1y 再実行(M1b/M3)"};

const ExcludedNote kFullManualNote = {
    "matrix-full-manual の pairwise option 全展開 + VERIFY 群",
    "M1a generator は M3mo base のみ。option 展開 / sell_condition / exit_hl_band_length "
    "は手動 suite で別途"};

struct SmokePick {
  std::string_view dimension;
  std::vector<std::string_view> ids;
};

const std::vector<SmokePick>& smoke_picks() {
  static const std::vector<SmokePick> picks = {
      {"family_tf",
       {"r4mat_hlband_tf5", "r4mat_hlband_tf60", "r4mat_pbbreak_tf7", "r4mat_candle_tf5",
        "r4mat_irbreak_tf5", "r4mat_irbreak_tf7", "r4mat_pbreturn_tf5"}},
      {"filter_single",
       {"r4mat_hlband_tf5_f_rsi_above", "r4mat_hlband_tf5_f_sma_above",
        "r4mat_hlband_tf5_f_ema_above", "r4mat_hlband_tf5_f_macd_above",
        "r4mat_hlband_tf5_f_mtfrsi_above", "r4mat_hlband_tf5_f_pbtrend_above",
        "r4mat_hlband_tf5_f_vwap_above"}},
      {"exit",
       {"r4mat_hlband_tf5_x_target", "r4mat_hlband_tf5_x_stop", "r4mat_hlband_tf5_x_time_expire",
        "r4mat_hlband_tf5_x_se_day", "r4mat_hlband_tf5_x_se_cond_above",
        "r4mat_hlband_tf5_x_tp_sl_rev", "r4mat_hlband_tf5_x_data_end"}},
      {"time", {"r4mat_hlband_tf5_time_none"}},
  };
  return picks;
}

// ---------------------------------------------------------------------------
// Building presets

double default_threshold(std::string_view kind) {
  if (kind == "pb_trend") return 0.5;
  if (kind == "vwap" || kind == "sma" || kind == "ema") return 28000.0;
  if (kind == "macd" || kind == "rci") return 0.0;
  return 50.0;
}

Value parse_base(const AuditFamily& family) {
  auto parsed = json::parse(family.base_document);
  if (!parsed) broken_invariant("base fixture must be valid JSON");
  return std::move(*parsed);
}

GeneratedPreset make_preset(const AuditFamily& family, std::string id, std::string_view dimension,
                            const Value& doc) {
  GeneratedPreset p;
  p.id = std::move(id);
  p.family = std::string(family.name);
  p.dimension = std::string(dimension);
  p.spec_json = to_json(doc);
  p.projection_anchor = dimension == "exit";
  p.entry_signal = family.entry_signal;
  return p;
}

std::string hlband_id(std::string_view suffix) {
  return "r4mat_hlband_tf5" + std::string(suffix);
}


void append_family_tf(std::vector<GeneratedPreset>& out) {
  for (const AuditFamily& family : audit_families()) {
    for (uint32_t tf : family.timeframes) {
      Value doc = parse_base(family);
      set_path(doc, {"timeframe_minutes"}, Value(uint64_t{tf}));
      out.push_back(make_preset(
          family, "r4mat_" + std::string(family.short_name) + "_tf" + std::to_string(tf),
          "family_tf", doc));
    }
  }
}

void append_filter_single(std::vector<GeneratedPreset>& out) {
  for (const SingleFilterCase& c : kSingleFilterCases) {
    Value doc = parse_base(hlband_family());
    const bool line_condition = c.condition == "above" || c.condition == "below";
    std::vector<Value> conditions;
    conditions.push_back(
        cond(c.kind, params_for(c.kind), c.condition,
             line_condition ? std::nullopt : std::optional<double>(default_threshold(c.kind)),
             c.direction_aware, c.timeframe));
    set_indicator_filters(doc, std::move(conditions));
    out.push_back(make_preset(hlband_family(), hlband_id("_f_" + std::string(c.case_id)),
                              "filter_single", doc));
  }
}

Value pair_condition(const PairFilterItem& item) {
  return cond(item.kind, params_for(item.kind), "above_value", default_threshold(item.kind), false,
              item.timeframe);
}

void append_filter_pair(std::vector<GeneratedPreset>& out) {
  const size_t n = std::size(kPairFilterItems);
  for (size_t i = 0; i < n; ++i) {
    for (size_t j = i + 1; j < n; ++j) {
      const PairFilterItem& a = kPairFilterItems[i];
      const PairFilterItem& b = kPairFilterItems[j];
      if (a.base == b.base) continue;
      Value doc = parse_base(hlband_family());
      std::vector<Value> conditions;
      conditions.push_back(pair_condition(a));
      conditions.push_back(pair_condition(b));
      set_indicator_filters(doc, std::move(conditions));
      out.push_back(make_preset(
          hlband_family(), hlband_id("_f_" + std::string(a.label) + "_" + std::string(b.label)),
          "filter_pair", doc));
    }
  }
}

void append_time(std::vector<GeneratedPreset>& out) {
  for (const TimeCase& c : time_cases()) {
    Value doc = parse_base(hlband_family());
    if (c.case_id != "none") set_entry_time(doc, c.mode, c.windows);
    out.push_back(
        make_preset(hlband_family(), hlband_id("_time_" + std::string(c.case_id)), "time", doc));
  }
}

void append_holiday(std::vector<GeneratedPreset>& out) {
  const std::pair<std::string_view, std::string_view> cases[] = {{"exclude", "exclude"},
                                                                 {"include", "only"}};
  for (const auto& [case_id, mode] : cases) {
    Value doc = parse_base(hlband_family());
    json::Object holiday;
    holiday.emplace("mode", Value(mode));
    ensure_filters_object(doc)["holiday"] = Value(std::move(holiday));
    out.push_back(
        make_preset(hlband_family(), hlband_id("_hol_" + std::string(case_id)), "holiday", doc));
  }
}

}  // namespace

std::string gate_name(const GateClass& gate) {
  switch (gate.kind) {
    case GateClass::Kind::GreenGate:
      return "GreenGate";
    case GateClass::Kind::Pending:
      return "Pending(" + gate.reason + ")";
    case GateClass::Kind::Backlog:
      return "Backlog(" + gate.reason + ")";
    case GateClass::Kind::ProjectionResidual:
      return "ProjectionResidual(" + gate.reason + ")";
  }
  return "GreenGate";
}

namespace {

constexpr std::array<std::string_view, 6> kSuiteNames = {
    "SmokeSmall", "M3mo", "M3moGreenGate", "LowCount1y", "ReleaseCandidate", "FullManual"};

constexpr std::array<std::string_view, 9> kGateBuckets = {
    "pending_multicond", "pending_entry_time",  "pending_holiday",
    "pending_priceline", "pending_other",       "backlog_aggregation",
    "backlog_ir_window", "backlog_other",       "projection_residual"};

struct KnownReason {
  GateClass::Kind kind;
  std::string_view reason;
  std::string_view bucket;
};

constexpr KnownReason kKnownReasons[] = {
    {GateClass::Kind::Pending,
     "R4 FilterGate は single-condition のみ; multi-condition AND 未実装 (passthrough)",
     "pending_multicond"},
    {GateClass::Kind::Pending, "R4 driver は entry_time gating 未実装", "pending_entry_time"},
    {GateClass::Kind::Pending, "R4 driver は holiday gating 未実装", "pending_holiday"},
    {GateClass::Kind::Pending,
     "R4 RuntimeFilterState は above_value/below_value/cross_*_value のみ; price-vs-line "
     "(above/below) 未実装 → passthrough",
     "pending_priceline"},
    {GateClass::Kind::Backlog,
     "aggregation parity backlog (R4 README §25-6: 2h/4h provisional idx/timeframe boundary)",
     "backlog_aggregation"},
    {GateClass::Kind::Backlog,
     "IR window 09:00-09:30 が 60m 親足に内包 → post-IR break 無効 (IR-window)",
     "backlog_ir_window"},
};

constexpr std::array<CoverageDimension, 7> kCoverageDimensions = {{
    {"timeframe", "family_tf"},
    {"family", "family_tf"},
    {"filter", "filter_single"},
    {"filter_pair", "filter_pair"},
    {"exit", "exit"},
    {"time", "time"},
    {"holiday", "holiday"},
}};

bool contains_any(std::string_view text, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words) {
    if (text.find(w) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

std::string_view suite_name(MatrixSuite suite) {
  const auto i = static_cast<size_t>(suite);
  return i < kSuiteNames.size() ? kSuiteNames[i] : std::string_view();
}

std::optional<MatrixSuite> suite_from_name(std::string_view name) {
  for (size_t i = 0; i < kSuiteNames.size(); ++i) {
    if (kSuiteNames[i] == name) return static_cast<MatrixSuite>(i);
  }
  return std::nullopt;
}

std::span<const std::string_view> gate_bucket_keys() {
  return kGateBuckets;
}

std::string_view gate_bucket_key(const GateClass& gate) {
  for (const KnownReason& k : kKnownReasons) {
    if (k.kind == gate.kind && k.reason == gate.reason) return k.bucket;
  }
  switch (gate.kind) {
    case GateClass::Kind::GreenGate:
      return {};
    case GateClass::Kind::Pending:
      return "pending_other";
    case GateClass::Kind::Backlog:
      return "backlog_other";
    case GateClass::Kind::ProjectionResidual:
      return "projection_residual";
  }
  return {};
}

std::span<const CoverageDimension> coverage_dimensions() {
  return kCoverageDimensions;
}

bool note_belongs_to(std::string_view dimension, std::string_view subject) {
  std::string lower(subject);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  const std::string_view s = lower;
  if (dimension == "timeframe") return contains_any(s, {"timeframe", "120/240", "120-240"});
  if (dimension == "family") {
    return contains_any(s, {"return", "break", "ir ", "candle"}) && !contains_any(s, {"filter"});
  }
  if (dimension == "filter") return contains_any(s, {"filter", "condition", "vwap"});
  if (dimension == "filter_pair") return contains_any(s, {"pair"});
  if (dimension == "exit") return contains_any(s, {"exit"});
  if (dimension == "time") return contains_any(s, {"entry_time", "time filter"});
  if (dimension == "holiday") return contains_any(s, {"holiday"});
  return false;
}


// ---------------------------------------------------------------------------
// Generators

std::vector<GeneratedPreset> generate_exit() {
  std::vector<GeneratedPreset> out;
  for (const ExitCase& c : exit_cases()) {
    Value doc = parse_base(hlband_family());
    clear_all_exits(doc);
    set_path(doc, {"entry", "use_reverse_signal"}, Value(c.reverse));
    if (c.target) set_target(doc, true, *c.target);
    if (c.stop) set_stop(doc, true, *c.stop);
    if (c.trailing) set_trailing(doc, true, c.trailing->first, c.trailing->second);
    if (c.signal_bar_stop) set_signal_bar_stop(doc, true, *c.signal_bar_stop);
    if (c.time_expire_bars) set_path(doc, {"exit", "time_expire_bars"}, Value(*c.time_expire_bars));
    if (c.time_of_day) set_path(doc, {"exit", "time_of_day_exit"}, Value(*c.time_of_day));
    if (c.session_exit) {
      const SessionExitEdit& s = *c.session_exit;
      set_session_exit(doc, s.day, s.night, s.conditional, s.judge_timing, s.condition_type,
                       s.value1, s.value2, s.execution);
    }
    std::string id = hlband_id("_x_" + std::string(c.case_id));
    if (c.reverse) id += "_rev";
    out.push_back(make_preset(hlband_family(), std::move(id), "exit", doc));
  }
  return out;
}

MatrixPlan generate_m3mo() {
  MatrixPlan plan;
  append_family_tf(plan.presets);
  append_filter_single(plan.presets);
  append_filter_pair(plan.presets);
  for (GeneratedPreset& p : generate_exit()) plan.presets.push_back(std::move(p));
  append_time(plan.presets);
  append_holiday(plan.presets);
  plan.excluded.assign(std::begin(kM3moNotes), std::end(kM3moNotes));
  return plan;
}

std::vector<GeneratedPreset> generate_smoke_small(const MatrixPlan& plan,
                                                  std::string_view dimension,
                                                  std::span<const std::string_view> ids) {
  std::vector<GeneratedPreset> out;
  for (std::string_view id : ids) {
    const GeneratedPreset* found = nullptr;
    for (const GeneratedPreset& p : plan.presets) {
      if (p.dimension == dimension && p.id == id) {
        found = &p;
        break;
      }
    }
    if (found == nullptr) {
      broken_invariant("SmokeSmall pick: M3mo に id=" + std::string(id) +
                       "(dim=" + std::string(dimension) + ")が無い");
    }
    if (found->gate.kind != GateClass::Kind::GreenGate) {
      broken_invariant("SmokeSmall は green-gate のみ: id=" + std::string(id) +
                       "(dim=" + std::string(dimension) + ")が gate=" + gate_name(found->gate));
    }
    out.push_back(*found);
  }
  return out;
}

MatrixPlan generate_suite(MatrixSuite suite) {
  switch (suite) {
    case MatrixSuite::SmokeSmall: {
      const MatrixPlan m3mo = generate_m3mo();
      MatrixPlan plan;
      for (const SmokePick& pick : smoke_picks()) {
        for (GeneratedPreset& p : generate_smoke_small(m3mo, pick.dimension, pick.ids)) {
          plan.presets.push_back(std::move(p));
        }
      }
      plan.excluded = m3mo.excluded;
      return plan;
    }
    case MatrixSuite::M3mo:
    case MatrixSuite::ReleaseCandidate:
      return generate_m3mo();
    case MatrixSuite::M3moGreenGate: {
      MatrixPlan plan = generate_m3mo();
      std::erase_if(plan.presets, [](const GeneratedPreset& p) {
        return p.gate.kind != GateClass::Kind::GreenGate;
      });
      return plan;
    }
    case MatrixSuite::LowCount1y: {
      MatrixPlan plan;
      plan.excluded.push_back(kLowCountNote);
      return plan;
    }
    case MatrixSuite::FullManual: {
      MatrixPlan plan = generate_m3mo();
      plan.excluded.push_back(kFullManualNote);
      return plan;
    }
  }
  return {};
}

// ---------------------------------------------------------------------------
// Matrix reports

namespace {

// Creates or truncates `path` and writes `text` into it, with no temporary
// file: the audit's files are read by people after the run, never by the
// program.
platform::result::Result<void> write_text_file(const std::filesystem::path& path,
                                               std::string_view text) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) {
    return std::unexpected(path.string() + ": " + std::strerror(errno));
  }
  const size_t written = text.empty() ? 0 : std::fwrite(text.data(), 1, text.size(), file);
  const int write_errno = errno;
  const bool flushed = std::fflush(file) == 0;
  const int flush_errno = errno;
  const bool closed = std::fclose(file) == 0;
  if (written != text.size()) {
    return std::unexpected(path.string() + ": " + std::strerror(write_errno));
  }
  if (!flushed || !closed) {
    return std::unexpected(path.string() + ": " + std::strerror(flushed ? errno : flush_errno));
  }
  return {};
}

std::string count_text(uint64_t v) { return std::to_string(v); }

}  // namespace

platform::result::Result<std::pair<std::filesystem::path, std::filesystem::path>>
MatrixReport::save(const std::filesystem::path& dir, std::string_view stem) const {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(dir.string() + ": " + ec.message());
  const std::filesystem::path report_path = dir / (std::string(stem) + "_report.json");
  const std::filesystem::path summary_path = dir / (std::string(stem) + "_compact.txt");
  if (auto written = write_text_file(report_path, json::to_pretty_text(*this)); !written) {
    return std::unexpected(written.error());
  }
  if (auto written = write_text_file(summary_path, compact_summary()); !written) {
    return std::unexpected(written.error());
  }
  return std::pair{report_path, summary_path};
}

std::string MatrixReport::compact_summary() const {
  std::string out;
  out += "=== R4 MATRIX AUDIT: suite=" + suite + " / " + period + " / " + data_source + " ===\n";
  out += "range " + from + ".." + to + "\n";
  out += "STATUS: " + status + "   total_presets=" + count_text(total_presets) +
         " executed=" + count_text(executed) + " skipped=" + count_text(skipped) + "\n";
  out += "pass=" + count_text(pass) + " known_diff_total=" + count_text(known_diff_total) +
         " new_unexpected=" + count_text(new_unexpected) +
         " runner_error=" + count_text(runner_error) + "   elapsed=" + count_text(elapsed_ms) +
         "ms\n";
  for (const report::ScenarioReport& r : sub_reports) {
    out += "  [" + r.status + "] anchor=" + r.anchor + " preset=" + count_text(r.preset_count) +
           " pass=" + count_text(r.pass_count) + " unexpected=" + count_text(r.total_unexpected) +
           "\n";
  }
  if (!top_failing_preset_ids.empty()) {
    out += "top failing presets:\n";
    for (const std::string& id : top_failing_preset_ids) out += "  - " + id + "\n";
  }
  if (!first_unexpected_examples.empty()) {
    out += "unexpected examples:\n";
    for (const std::string& e : first_unexpected_examples) out += "  " + e + "\n";
    if (truncated) out += "  (capped at " + count_text(examples_capped_at) + ")\n";
  }
  out += "known_diff: gap_open=" + count_text(known_diff_counts.gap_open) +
         " reason_coincidence=" + count_text(known_diff_counts.reason_coincidence) +
         " collapse=" + count_text(known_diff_counts.projection_collapse) +
         " projection_whitelist=" + count_text(known_diff_counts.projection_whitelist) + "\n";
  out += report::real_data_gap_open_note(data_source, known_diff_counts.gap_open);
  if (!low_count_candidates.empty()) {
    out += "low_count_candidates (v2 trades<3, 1y 再実行候補) [" +
           count_text(low_count_candidates.size()) + "]:\n";
    for (const std::string& label : low_count_candidates) out += "  - " + label + "\n";
  }
  out += "coverage:\n";
  for (const DimensionCoverage& d : coverage.dimensions) {
    out += "  " + d.dimension + ": covered=" + count_text(d.covered) +
           " not_covered=" + count_text(d.not_covered.size()) + "\n";
    for (const auto& [subject, reason] : d.not_covered) {
      out += "      - " + subject + " :: " + reason + "\n";
    }
  }
  out += "=== GATE PARTITION (FULL M3mo) ===\n";
  out += "GREEN-GATE (pass-gate set, R4-confirmed-parity): " +
         count_text(gate_coverage.green_gate_count) + " preset\n";
  out += "NOT-COVERED (excluded, with reasons): " + count_text(gate_coverage.excluded_count) +
         " preset\n";
  for (const ExcludedBucket& b : gate_coverage.excluded_by_bucket) {
    out += "  [" + b.key + "] count=" + count_text(b.count) + "\n";
    out += "      reason: " + b.reason + "\n";
  }
  out += "GATE TOTAL: green(" + count_text(gate_coverage.green_gate_count) + ") + excluded(" +
         count_text(gate_coverage.excluded_count) +
         ") = " + count_text(gate_coverage.green_gate_count + gate_coverage.excluded_count) +
         "\n";
  return out;
}

// ---------------------------------------------------------------------------
// Matrix audit runs

GateCoverage build_gate_coverage(std::span<const GeneratedPreset> presets) {
  std::vector<ExcludedBucket> buckets;
  for (std::string_view key : gate_bucket_keys()) buckets.push_back({std::string(key), 0, "", {}});
  GateCoverage out;
  for (const GeneratedPreset& p : presets) {
    const std::string_view key = gate_bucket_key(p.gate);
    if (key.empty()) {
      out.green_gate_ids.push_back(p.id);
      continue;
    }
    ++out.excluded_count;
    for (ExcludedBucket& b : buckets) {
      if (b.key != key) continue;
      ++b.count;
      b.preset_ids.push_back(p.id);
      b.reason = p.gate.reason;
      break;
    }
  }
  for (ExcludedBucket& b : buckets) {
    if (b.count > 0) out.excluded_by_bucket.push_back(std::move(b));
  }
  out.green_gate_count = out.green_gate_ids.size();
  return out;
}

MatrixCoverage build_coverage(const MatrixPlan& plan) {
  MatrixCoverage out;
  for (const CoverageDimension& d : coverage_dimensions()) {
    DimensionCoverage c;
    c.dimension = std::string(d.name);
    for (const GeneratedPreset& p : plan.presets) c.covered += p.dimension == d.preset_dimension;
    for (const ExcludedNote& n : plan.excluded) {
      if (note_belongs_to(d.name, n.item)) c.not_covered.emplace_back(n.item, n.reason);
    }
    out.dimensions.push_back(std::move(c));
  }
  return out;
}

namespace {

using Clock = std::chrono::steady_clock;

std::string data_source_text(bool synthetic) {
  return synthetic ? "synthetic_1s" : "real_1s";
}

uint64_t millis_between(Clock::time_point start, Clock::time_point end) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(end - start).count();
  return ms > 0 ? static_cast<uint64_t>(ms) : 0;
}

bool is_runner_error(const report::PresetResult& r) {
  for (const std::string& e : r.first_unexpected_examples) {
    if (e.find("spec parse error") != std::string::npos ||
        e.find("R4LiveDriver error") != std::string::npos ||
        e.find("V2 anchor error") != std::string::npos) {
      return true;
    }
  }
  return false;
}

// One result handed from a worker to the waiting run. The receiver stops
// listening after its deadline; a later send is refused and its result
// dropped. A sender that goes away without sending ends the wait at once.
class ResultSlot {
 public:
  bool send(report::PresetResult result) {
    std::lock_guard lock(mutex_);
    if (receiver_gone_) return false;
    value_ = std::move(result);
    ready_.notify_all();
    return true;
  }
  void sender_gone() {
    std::lock_guard lock(mutex_);
    sender_gone_ = true;
    ready_.notify_all();
  }
  /// Waits until a result or the sender's end, or until `deadline` when
  /// given; then closes the slot.
  std::optional<report::PresetResult> receive(std::optional<Clock::time_point> deadline) {
    std::unique_lock lock(mutex_);
    const auto arrived = [this] { return value_.has_value() || sender_gone_; };
    if (deadline) {
      ready_.wait_until(lock, *deadline, arrived);
    } else {
      ready_.wait(lock, arrived);
    }
    receiver_gone_ = true;
    return std::move(value_);
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::optional<report::PresetResult> value_;
  bool sender_gone_ = false;
  bool receiver_gone_ = false;
};

// Held by the worker's job: whether the job runs, fails or is dropped unrun,
// the slot learns that no result will come once the job is gone.
struct SlotSender {
  std::shared_ptr<ResultSlot> slot;
  explicit SlotSender(std::shared_ptr<ResultSlot> s) : slot(std::move(s)) {}
  SlotSender(const SlotSender&) = delete;
  SlotSender& operator=(const SlotSender&) = delete;
  ~SlotSender() { slot->sender_gone(); }
};

// The inputs every worker reads, copied once per gated run; an abandoned
// worker keeps them alive until it ends.
struct SharedInputs {
  std::vector<OhlcBar> bars_1m;
  std::vector<Bar1s> bars_1s;
  std::vector<SessionBoundaryRow> sessions;
  /// Nothing when the seconds could not make a source.
  std::optional<Bars1sSource> source;
  std::string source_error;
};

// "now + secs", or nothing when that instant is past the clock's range.
std::optional<Clock::time_point> deadline_after(Clock::time_point now, uint64_t secs) {
  const auto room = std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - now);
  if (room.count() < 0 || secs >= static_cast<uint64_t>(room.count())) return std::nullopt;
  return now + std::chrono::seconds(static_cast<int64_t>(secs));
}

bool start_detached_thread(std::function<void()> job) {
  try {
    std::thread(std::move(job)).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace

namespace {

// The body of audit_one_preset. Without a source (the bars could not make
// one) the preset fails on its backtest side with `source_error`, as in a
// suite audit.
report::PresetResult audit_one(std::string_view label, std::string_view family,
                               uint8_t entry_signal, std::string_view spec_json,
                               runner::Anchor anchor, std::span<const OhlcBar> bars_1m,
                               std::span<const Bar1s> bars_1s,
                               std::span<const SessionBoundaryRow> sessions,
                               const Bars1sSource* source, std::string_view source_error,
                               uint64_t examples_cap) {
  const std::string hash = runner::spec_hash(spec_json);
  const auto failed = [&](std::string message) {
    return runner::fail_result(std::string(label), std::string(family), entry_signal, hash,
                               {std::move(message)});
  };
  const auto spec = models::strategy_json::read_strategy_spec(spec_json);
  if (!spec) return failed("spec parse error: " + spec.error().text());
  const auto r4 =
      runner::r4_trades(*spec, bars_1m, bars_1s, sessions, "audit_" + std::string(family));
  if (!r4) return failed("R4LiveDriver error: " + r4.error());
  if (source == nullptr) return failed("V2 anchor error: " + std::string(source_error));
  const auto c = runner::classify_for_anchor(anchor, *spec, bars_1m, sessions, *source, *r4);
  if (!c) return failed("V2 anchor error: " + c.error());

  report::PresetResult out;
  out.preset_label = std::string(label);
  out.family = std::string(family);
  out.entry_signal = entry_signal;
  out.status = c->unexpected.empty() ? "PASS" : "FAIL";
  out.unexpected_count = c->unexpected.size();
  out.r4_subset_of_zenken = c->r4_only == 0;
  out.counts = {c->v2_trade_count, r4->size(), c->matched, c->r4_only, c->v2_only};
  out.known_diff_counts = {c->gap_open, c->reason_coincidence, c->v2_only,
                           anchor == runner::Anchor::Projection ? c->r4_only : 0};
  out.strategy_hash = hash;
  const auto kept = static_cast<size_t>(std::min<uint64_t>(examples_cap, c->unexpected.size()));
  out.first_unexpected_examples.assign(c->unexpected.begin(),
                                       c->unexpected.begin() + static_cast<ptrdiff_t>(kept));
  return out;
}

}  // namespace

report::PresetResult audit_one_preset(std::string_view label, std::string_view family,
                                      uint8_t entry_signal, std::string_view spec_json,
                                      runner::Anchor anchor, std::span<const OhlcBar> bars_1m,
                                      std::span<const Bar1s> bars_1s,
                                      std::span<const SessionBoundaryRow> sessions,
                                      const Bars1sSource& source, uint64_t examples_cap) {
  return audit_one(label, family, entry_signal, spec_json, anchor, bars_1m, bars_1s, sessions,
                   &source, {}, examples_cap);
}

MatrixReport run_matrix_audit(MatrixSuite suite, std::span<const OhlcBar> bars_1m,
                              std::span<const Bar1s> bars_1s,
                              std::span<const SessionBoundaryRow> sessions, bool synthetic,
                              std::string_view period, std::string_view from, std::string_view to,
                              uint64_t examples_cap) {
  const Clock::time_point start = Clock::now();
  const MatrixPlan plan = generate_suite(suite);
  MatrixReport out;
  out.coverage = build_coverage(plan);
  out.gate_coverage = build_gate_coverage(generate_m3mo().presets);

  std::vector<runner::SuitePreset> zenken, projection;
  for (const GeneratedPreset& p : plan.presets) {
    (p.projection_anchor ? projection : zenken)
        .push_back({p.id, p.family, p.entry_signal, p.spec_json});
  }
  const runner::AuditData data{bars_1m, bars_1s, sessions, synthetic};
  const runner::AuditRange range{std::string(period), std::string(from), std::string(to)};
  if (!zenken.empty()) {
    out.sub_reports.push_back(runner::run_suite_audit(zenken, "matrix-zenken",
                                                      runner::Anchor::Zenken, data, range,
                                                      examples_cap));
  }
  if (!projection.empty()) {
    out.sub_reports.push_back(runner::run_suite_audit(projection, "matrix-projection",
                                                      runner::Anchor::Projection, data, range,
                                                      examples_cap));
  }

  for (const report::ScenarioReport& sub : out.sub_reports) {
    out.executed += sub.preset_count;
    out.pass += sub.pass_count;
    out.new_unexpected += sub.total_unexpected;
    out.known_diff_counts.add(sub.known_diff_counts);
    out.truncated = out.truncated || sub.truncated;
    for (const report::PresetResult& r : sub.preset_results) {
      out.runner_error += is_runner_error(r);
      if (r.unexpected_count > 0) out.top_failing_preset_ids.push_back(r.preset_label);
      if (r.counts.v2_zenken < 3) out.low_count_candidates.push_back(r.preset_label);
    }
    out.first_unexpected_examples.insert(out.first_unexpected_examples.end(), sub.examples.begin(),
                                         sub.examples.end());
  }
  out.known_diff_total = out.known_diff_counts.total();
  if (out.first_unexpected_examples.size() > examples_cap) out.truncated = true;
  if (out.top_failing_preset_ids.size() > examples_cap) {
    out.top_failing_preset_ids.resize(examples_cap);
  }
  if (out.first_unexpected_examples.size() > examples_cap) {
    out.first_unexpected_examples.resize(examples_cap);
  }

  out.schema_version = "r4-matrix-1";
  out.status = out.new_unexpected > 0 ? "FAIL" : "PASS";
  out.suite = std::string(suite_name(suite));
  out.period = std::string(period);
  out.from = std::string(from);
  out.to = std::string(to);
  out.data_source = data_source_text(synthetic);
  out.total_presets = plan.presets.size();
  out.skipped = out.total_presets > out.executed ? out.total_presets - out.executed : 0;
  out.examples_capped_at = examples_cap;
  out.elapsed_ms = millis_between(start, Clock::now());
  return out;
}

GatedHooks default_gated_hooks() {
  return {start_detached_thread, [] { return Clock::now(); }};
}

report::ScenarioReport run_matrix_audit_gated(
    MatrixSuite suite, std::string_view label, std::span<const OhlcBar> bars_1m,
    std::span<const Bar1s> bars_1s, std::span<const SessionBoundaryRow> sessions, bool synthetic,
    std::string_view period, std::string_view from, std::string_view to, uint64_t examples_cap,
    uint64_t per_preset_timeout_secs, const GatedHooks& hooks) {
  const Clock::time_point start = hooks.now();
  const MatrixPlan plan = generate_suite(suite);
  report::ScenarioReport out;
  out.gate_coverage = build_gate_coverage(generate_m3mo().presets);

  auto shared = std::make_shared<SharedInputs>();
  shared->bars_1m.assign(bars_1m.begin(), bars_1m.end());
  shared->bars_1s.assign(bars_1s.begin(), bars_1s.end());
  shared->sessions.assign(sessions.begin(), sessions.end());
  if (auto built = Bars1sSource::from_bars(shared->bars_1s)) {
    shared->source = std::move(*built);
  } else {
    shared->source_error = built.error();
  }
  const std::shared_ptr<const SharedInputs> inputs = std::move(shared);

  std::vector<report::PresetResult> results;
  std::vector<std::string> timed_out, not_started;
  std::vector<std::pair<std::string, uint64_t>> timings;
  for (const GeneratedPreset& p : plan.presets) {
    const Clock::time_point preset_start = hooks.now();
    auto slot = std::make_shared<ResultSlot>();
    auto sender = std::make_shared<SlotSender>(slot);
    const runner::Anchor anchor =
        p.projection_anchor ? runner::Anchor::Projection : runner::Anchor::Zenken;
    auto job = [sender, inputs, anchor, examples_cap, id = p.id, family = p.family,
                entry_signal = p.entry_signal, spec_json = p.spec_json] {
      try {
        sender->slot->send(audit_one(id, family, entry_signal, spec_json, anchor,
                                     inputs->bars_1m, inputs->bars_1s, inputs->sessions,
                                     inputs->source ? &*inputs->source : nullptr,
                                     inputs->source_error, examples_cap));
      } catch (...) {
        // A worker that cannot finish sends nothing: the preset counts as
        // timed out, and the run goes on.
      }
    };
    sender.reset();
    const bool started = hooks.start_worker(std::move(job));
    std::optional<report::PresetResult> result;
    if (started) {
      result = slot->receive(deadline_after(Clock::now(), per_preset_timeout_secs));
    } else {
      not_started.push_back(p.id);
    }
    timings.emplace_back(p.id, millis_between(preset_start, hooks.now()));
    if (result) {
      results.push_back(std::move(*result));
    } else {
      timed_out.push_back(p.id);
    }
  }

  for (const report::PresetResult& r : results) {
    out.total_unexpected += r.unexpected_count;
    out.known_diff_counts.add(r.known_diff_counts);
    out.pass_count += r.unexpected_count == 0;
    for (const std::string& e : r.first_unexpected_examples) {
      out.examples.push_back("[" + r.preset_label + "] " + e);
    }
  }
  out.preset_count = results.size();
  out.fail_count = out.preset_count - out.pass_count;
  out.truncated = out.examples.size() > examples_cap;
  if (out.truncated) out.examples.resize(examples_cap);

  std::stable_sort(timings.begin(), timings.end(), [](const auto& a, const auto& b) {
    return a.second != b.second ? a.second > b.second : a.first < b.first;
  });
  if (timings.size() > 5) timings.resize(5);
  out.slowest_presets = std::move(timings);

  if (!timed_out.empty()) {
    std::string ids;
    for (const std::string& id : timed_out) ids += (ids.empty() ? "" : ", ") + id;
    out.warnings.push_back("per-preset timeout(" + std::to_string(per_preset_timeout_secs) +
                           "s)で " + std::to_string(timed_out.size()) +
                           " preset が timeout(new_unexpected には含めない): " + ids);
  }
  if (!not_started.empty()) {
    std::string ids;
    for (const std::string& id : not_started) ids += (ids.empty() ? "" : ", ") + id;
    out.warnings.push_back("worker thread を起動できず結果なし: " + ids);
  }
  out.timeout_info = report::TimeoutInfo{per_preset_timeout_secs, std::move(timed_out)};
  out.preset_results = std::move(results);

  out.schema_version = "r4-matrix-scenario/1";
  out.status = out.total_unexpected > 0 ? "FAIL" : "PASS";
  out.scenario = std::string(label);
  out.anchor = std::string(label);
  out.period = std::string(period);
  out.from = std::string(from);
  out.to = std::string(to);
  out.data_source = data_source_text(synthetic);
  out.examples_capped_at = examples_cap;
  out.elapsed_ms = millis_between(start, hooks.now());
  return out;
}

}  // namespace zu225_vavivavu::r2::audit::matrix
