/*
 * Turns a suite choice into the presets to run plus notes on what is left out, and sorts gates and
 * notes into report categories. Apart from LowCount1y, which has no presets, the suites start from
 * generate_m3mo() and then pick from, filter or annotate its plan. Smoke picks and known gate
 * reasons are matched by exact text, so an id or reason changed on one side must be changed on the
 * other too.
 */
#include "zu225_vavivavu/r2/audit/matrix_plan.hpp"

#include <array>
#include <initializer_list>
#include <iterator>
#include <utility>

#include "built_in_data.hpp"

namespace zu225_vavivavu::r2::audit::matrix_plan {

using built_in_data::broken_invariant;
using matrix_presets::gate_name;

namespace {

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

// A pick needs both parts to match: an id that exists under another dimension counts as missing.
struct SmokePick {
  std::string_view dimension;
  std::vector<std::string_view> ids;
};

const std::vector<SmokePick>& smoke_picks() {
  // Built once and kept for the life of the program, so the id lists can be passed on as spans.
  // The order here is the order of the suite's 22 presets.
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

// A name's position is the numeric value of its MatrixSuite, which the two functions below cast in
// both directions. Reordering either side alone would pair suites with wrong names.
constexpr std::array<std::string_view, 6> kSuiteNames = {
    "SmokeSmall", "M3mo", "M3moGreenGate", "LowCount1y", "ReleaseCandidate", "FullManual"};

// Holds each non-empty key that gate_bucket_key() can return; a new bucket has to be added here as
// well.
constexpr std::array<std::string_view, 9> kGateBuckets = {
    "pending_multicond", "pending_entry_time", "pending_holiday",
    "pending_priceline", "pending_other",      "backlog_aggregation",
    "backlog_ir_window", "backlog_other",      "projection_residual"};

struct KnownReason {
  GateClass::Kind kind;
  std::string_view reason;
  std::string_view bucket;
};

// The reason must equal the gate's text to the last character. A reworded one still gets a bucket,
// but falls back to pending_other or backlog_other.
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

// The first text is a dimension name that note_belongs_to() understands, the second the dimension
// that presets carry. Timeframe and family share family_tf, since those presets vary both at once.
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
  // A value outside the table gives an empty name instead of reading past the array.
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
  // Specific reasons come first and the kind alone decides afterwards. A Pending gate with an
  // unlisted reason ends as pending_other, while a green gate gets an empty key, meaning no
  // bucket.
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

// Matches by substring, and one note can belong to several dimensions: "IR break (ir_breakout,
// signal 3) timeframe 120/240m" counts for both timeframe and family. An unknown dimension matches
// nothing.
bool note_belongs_to(std::string_view dimension, std::string_view subject) {
  std::string lower(subject);
  for (char& c : lower) {
    // Lowers ASCII letters only; the bytes of Japanese UTF-8 text lie outside A to Z and pass
    // through unchanged.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  const std::string_view s = lower;
  if (dimension == "timeframe") return contains_any(s, {"timeframe", "120/240", "120-240"});
  if (dimension == "family") {
    // The filter test keeps filter notes out of family even when they also contain a word such as
    // "break" or "return".
    return contains_any(s, {"return", "break", "ir ", "candle"}) && !contains_any(s, {"filter"});
  }
  if (dimension == "filter") return contains_any(s, {"filter", "condition", "vwap"});
  if (dimension == "filter_pair") return contains_any(s, {"pair"});
  if (dimension == "exit") return contains_any(s, {"exit"});
  if (dimension == "time") return contains_any(s, {"entry_time", "time filter"});
  if (dimension == "holiday") return contains_any(s, {"holiday"});
  return false;
}

// Builds a new plan on each call, so generate_suite() can erase from it or add to it without
// touching a shared copy.
MatrixPlan generate_m3mo() {
  MatrixPlan plan;
  plan.presets = matrix_presets::generate_all();
  plan.excluded.assign(std::begin(kM3moNotes), std::end(kM3moNotes));
  return plan;
}

std::vector<GeneratedPreset> generate_smoke_small(const MatrixPlan& plan,
                                                  std::string_view dimension,
                                                  std::span<const std::string_view> ids) {
  std::vector<GeneratedPreset> out;
  // The result follows the order of ids, not that of the plan, and an id given twice yields two
  // copies.
  for (std::string_view id : ids) {
    const GeneratedPreset* found = nullptr;
    for (const GeneratedPreset& p : plan.presets) {
      if (p.dimension == dimension && p.id == id) {
        found = &p;
        break;
      }
    }
    // A missing pick is an error rather than a skip, so the smoke suite cannot shrink unnoticed.
    // The code relies on broken_invariant() not returning, because found is dereferenced right
    // after.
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
        // The presets are copies made from m3mo, so moving them out leaves the plan intact for its
        // notes below.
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
      // Keeps the order of the remaining presets. The dropped ones get no note of their own;
      // excluded stays as generate_m3mo() filled it.
      std::erase_if(plan.presets, [](const GeneratedPreset& p) {
        return p.gate.kind != GateClass::Kind::GreenGate;
      });
      return plan;
    }
    case MatrixSuite::LowCount1y: {
      // Carries a note and no presets, so a run over this plan starts no worker.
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
  // Reached only by a value outside the enum, which yields an empty plan.
  return {};
}

}  // namespace zu225_vavivavu::r2::audit::matrix_plan
