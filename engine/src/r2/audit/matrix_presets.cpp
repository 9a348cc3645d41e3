/*
 * Builds the matrix of generated audit presets, each a base strategy document with one aspect
 * edited, serialised to JSON under a readable id. generate_all walks the dimensions in a fixed
 * order: family and timeframe, single filters, filter pairs, exits, entry times and holidays. Each
 * step parses a fresh copy of its base document, edits it through the helpers of documents.hpp and
 * hands it to make_preset, so no edit carries over from one preset to the next. All steps but the
 * family and timeframe one start from the first audit family.
 */
#include "zu225_vavivavu/r2/audit/matrix_presets.hpp"

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "built_in_data.hpp"
#include "zu225_vavivavu/models/condition_words.hpp"
#include "zu225_vavivavu/platform/json.hpp"
#include "zu225_vavivavu/r2/audit/documents.hpp"

namespace zu225_vavivavu::r2::audit::matrix_presets {

namespace json = platform::json;
using built_in_data::broken_invariant;
// The presets are written in the base documents' words (documents.hpp),
// every one of them; matrix.hpp names each for `matrix::`.
using namespace documents;

namespace {

// The lookup is by position, so the first entry of audit_families must stay the family that
// hlband_id names in its fixed text. Reordering that list would put another family's document
// under the hlband ids.
const AuditFamily& hlband_family() {
  return audit_families()[0];
}

// ---------------------------------------------------------------------------
// Tables of the dimensions

struct SingleFilterCase {
  // Goes into the preset id after "_f_". The pair presets use the same prefix, so it must differ
  // from every "label_label" combination as well as from the other rows.
  std::string_view case_id;
  // One word picks three things: the indicator written to the condition, its params from
  // params_for and its threshold from default_threshold.
  std::string_view kind;
  std::string_view condition;
  bool direction_aware = false;
  // Empty hands cond no timeframe at all; the mtf rows give 15.
  std::optional<uint32_t> timeframe;
};

// The rows carry no threshold, since append_filter_single derives it from kind and condition. For
// example mtfrsi_above and rsi_above differ only in id and timeframe, and both get 50.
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

// One side of a filter pair. Its condition is fixed by pair_condition, so an item only says which
// indicator it is and on which timeframe it runs.
struct PairFilterItem {
  std::string_view label;
  // Items of one base are an indicator and its multi-timeframe form, which the
  // pairs leave out.
  std::string_view base;
  std::string_view kind;
  std::optional<uint32_t> timeframe;
};

// Fourteen items give 91 unordered pairs. Six of them join an indicator with its own 15 minute
// form and are left out, so 85 presets remain. The item order also fixes the order of the two
// labels in an id.
const PairFilterItem kPairFilterItems[] = {
    {"rsi", "rsi", "rsi", std::nullopt},    {"sma", "sma", "sma", std::nullopt},
    {"ema", "ema", "ema", std::nullopt},    {"rci", "rci", "rci", std::nullopt},
    {"macd", "macd", "macd", std::nullopt}, {"stc", "stc", "stc", std::nullopt},
    {"vwap", "vwap", "vwap", std::nullopt}, {"pbtrend", "pbtrend", "pb_trend", std::nullopt},
    {"mtfrsi", "rsi", "rsi", 15},           {"mtfsma", "sma", "sma", 15},
    {"mtfema", "ema", "ema", 15},           {"mtfrci", "rci", "rci", 15},
    {"mtfmacd", "macd", "macd", 15},        {"mtfstc", "stc", "stc", 15},
};

// An engaged optional means that generate_exit writes this exit; an empty one leaves it as
// clear_all_exits left it. Several may be engaged at once, as in tp_sl_trailing.
struct ExitCase {
  std::string_view case_id;
  // Adds "_rev" to the id, which is what keeps a reverse case apart from the plain case of the
  // same case_id.
  bool reverse = false;
  std::optional<double> target;
  std::optional<double> stop;
  std::optional<std::pair<double, double>> trailing;  // start, offset
  std::optional<double> signal_bar_stop;
  std::optional<uint64_t> time_expire_bars;
  std::optional<std::string_view> time_of_day;
  std::optional<SessionExitEdit> session_exit;
};

// Builds an edit from positional arguments in a constant expression. The text members are views,
// so the callers must pass text that outlives the edit; the constants below pass literals.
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

// Far beyond the price level of about 28000 that the filter thresholds use. A value below a
// million satisfies "below" kFar and fails "above" kFar, so these conditions are decided in
// advance and do not depend on the bars.
constexpr double kFar = 1000000.0;
constexpr SessionExitEdit kSeDay =
    session_exit_edit(true, false, false, "session_end", "above", 0.0, 0.0, "session_end");
constexpr SessionExitEdit kSeNight =
    session_exit_edit(false, true, false, "session_end", "above", 0.0, 0.0, "session_end");
constexpr SessionExitEdit kSeCondAbove =
    session_exit_edit(true, true, true, "session_end", "above", kFar, 0.0, "session_end");
constexpr SessionExitEdit kSeCondBelow =
    session_exit_edit(true, true, true, "session_end", "below", kFar, 0.0, "session_end");
// The only edit that uses both values: the range runs from minus a million to a million, so it is
// wide enough to hold for ordinary prices.
constexpr SessionExitEdit kSeCondRange =
    session_exit_edit(true, true, true, "session_end", "range", -kFar, kFar, "session_end");
// Differs from kSeCondAbove only in the execution word, so the two cases separate the judgement
// from the moment of the exit. kSeNextOpenBelow pairs with kSeCondBelow in the same way.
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
  // Starts each case from defaults, lets the edit fill in what it tests, then appends it. The
  // order of the add calls below is the order of the exit presets.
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
  // Returns an edit that holds its own copy of the session settings, so it does not depend on the
  // lifetime of the argument.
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
  // The empty edit is the case itself: with all exits cleared and none written, a trade has no
  // configured exit to close it.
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
  // Reuses both edits, so it gets target 300, stop 200 and trailing 200 with offset 100, and
  // follows any change made to them.
  add("tp_sl_trailing", true, [&](ExitCase& c) {
    tp_sl(c);
    trailing(c);
  });
  return out;
}

struct TimeCase {
  std::string_view case_id;
  // Passed unchanged to set_entry_time; empty only for "none", where that call is skipped.
  std::string_view mode;
  std::vector<TimeWindow> windows;  // none for "none": nothing is written
};

// A function static, because the window vectors cannot be constexpr data. It is built on the first
// call and later calls return the same list.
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

// ---------------------------------------------------------------------------
// Building presets

double default_threshold(std::string_view kind) {
  using models::condition_words::IndicatorKind;
  // A word that is not a known indicator is treated as rsi and gets 50. For example "pb_trend"
  // gives 0.5, "vwap" 28000 and "macd" 0. The thresholds in the runner's filter suite are the same
  // per kind.
  switch (models::condition_words::indicator_kind_of(kind).value_or(IndicatorKind::Rsi)) {
    case IndicatorKind::PbTrend:
      return 0.5;
    case IndicatorKind::Vwap:
    case IndicatorKind::Sma:
    case IndicatorKind::Ema:
      return 28000.0;
    case IndicatorKind::Macd:
    case IndicatorKind::Rci:
      return 0.0;
    case IndicatorKind::Rsi:
    case IndicatorKind::Stc:
    case IndicatorKind::Ir:
      return 50.0;
  }
  // Reached only if the enum holds a value outside the listed kinds. With no default label in the
  // switch, a compiler can still warn when a new kind is added.
  return 50.0;
}

// Parses anew on each call, so the caller owns the document and may edit it freely.
Value parse_base(const AuditFamily& family) {
  auto parsed = json::parse(family.base_document);
  // This call must not return, because the next line dereferences the parse result.
  if (!parsed) broken_invariant("base fixture must be valid JSON");
  return std::move(*parsed);
}

// Serialises the document as it stands, so all edits must be done before the call. The family name
// and entry signal come from the family record and are not read back from the document.
GeneratedPreset make_preset(const AuditFamily& family, std::string id, std::string_view dimension,
                            const Value& doc) {
  GeneratedPreset p;
  p.id = std::move(id);
  p.family = std::string(family.name);
  p.dimension = std::string(dimension);
  p.spec_json = to_json(doc);
  // Only exit presets are compared by the projection anchor. The test is on the dimension's text,
  // so the word passed by generate_exit must keep this spelling.
  p.projection_anchor = dimension == "exit";
  p.entry_signal = family.entry_signal;
  return p;
}

// The "tf5" is fixed text and is not taken from the document. The suffix brings its own
// underscore: "_time_one" gives "r4mat_hlband_tf5_time_one".
std::string hlband_id(std::string_view suffix) {
  return "r4mat_hlband_tf5" + std::string(suffix);
}

void append_family_tf(std::vector<GeneratedPreset>& out) {
  for (const AuditFamily& family : audit_families()) {
    for (uint32_t tf : family.timeframes) {
      Value doc = parse_base(family);
      // The timeframe is widened to 64 bits before it becomes a JSON value. It is the only member
      // this dimension changes.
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
    const auto word = models::condition_words::condition_kind_of(c.condition);
    // Above and Below compare with a line and not with a number, so they get no threshold. Any
    // other word, including one that is not recognised, takes the default of its kind, such as 50
    // for rsi with above_value.
    const bool line_condition =
        word == models::condition_words::IndicatorConditionKind::Above ||
        word == models::condition_words::IndicatorConditionKind::Below;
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

// Both sides of a pair use above_value with the kind's default threshold, so the pairs vary the
// indicators and nothing else.
Value pair_condition(const PairFilterItem& item) {
  return cond(item.kind, params_for(item.kind), "above_value", default_threshold(item.kind), false,
              item.timeframe);
}

void append_filter_pair(std::vector<GeneratedPreset>& out) {
  const size_t n = std::size(kPairFilterItems);
  for (size_t i = 0; i < n; ++i) {
    // Starting after i yields each pair once and never pairs an item with itself: rsi with sma is
    // built, sma with rsi is not.
    for (size_t j = i + 1; j < n; ++j) {
      const PairFilterItem& a = kPairFilterItems[i];
      const PairFilterItem& b = kPairFilterItems[j];
      // Item 0 (rsi) and item 8 (mtfrsi) share the base "rsi", for example, and are skipped here.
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
    // For "none" the document stays as the base has it, which gives the other time cases a preset
    // to compare with.
    if (c.case_id != "none") set_entry_time(doc, c.mode, c.windows);
    out.push_back(
        make_preset(hlband_family(), hlband_id("_time_" + std::string(c.case_id)), "time", doc));
  }
}

void append_holiday(std::vector<GeneratedPreset>& out) {
  // The id and the written mode differ on purpose of the table: the case "include" writes the mode
  // "only".
  const std::pair<std::string_view, std::string_view> cases[] = {{"exclude", "exclude"},
                                                                 {"include", "only"}};
  for (const auto& [case_id, mode] : cases) {
    Value doc = parse_base(hlband_family());
    json::Object holiday;
    holiday.emplace("mode", Value(mode));
    // Replaces a holiday entry the base may have and keeps the other filters.
    ensure_filters_object(doc)["holiday"] = Value(std::move(holiday));
    out.push_back(
        make_preset(hlband_family(), hlband_id("_hol_" + std::string(case_id)), "holiday", doc));
  }
}

}  // namespace

// GreenGate is the one kind without a reason. The others put theirs in brackets, so Pending with
// the reason "x" reads "Pending(x)".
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

std::vector<GeneratedPreset> generate_exit() {
  std::vector<GeneratedPreset> out;
  for (const ExitCase& c : exit_cases()) {
    Value doc = parse_base(hlband_family());
    // Must come before the setters below, which would otherwise be wiped. It also keeps the base
    // document's own exits out of the case.
    clear_all_exits(doc);
    // Written for false too, so the base document's own setting never shows through.
    set_path(doc, {"entry", "use_reverse_signal"}, Value(c.reverse));
    if (c.target) set_target(doc, true, *c.target);
    if (c.stop) set_stop(doc, true, *c.stop);
    if (c.trailing) set_trailing(doc, true, c.trailing->first, c.trailing->second);
    if (c.signal_bar_stop) set_signal_bar_stop(doc, true, *c.signal_bar_stop);
    if (c.time_expire_bars) set_path(doc, {"exit", "time_expire_bars"}, Value(*c.time_expire_bars));
    if (c.time_of_day) set_path(doc, {"exit", "time_of_day_exit"}, Value(*c.time_of_day));
    if (c.session_exit) {
      set_session_exit(doc, *c.session_exit);
    }
    std::string id = hlband_id("_x_" + std::string(c.case_id));
    if (c.reverse) id += "_rev";
    out.push_back(make_preset(hlband_family(), std::move(id), "exit", doc));
  }
  return out;
}

// The order of these calls is the order of the presets in the result. The steps after
// append_family_tf add 44, 85, 23, 9 and 2 presets, 163 in all.
std::vector<GeneratedPreset> generate_all() {
  std::vector<GeneratedPreset> out;
  append_family_tf(out);
  append_filter_single(out);
  append_filter_pair(out);
  for (GeneratedPreset& p : generate_exit()) out.push_back(std::move(p));
  append_time(out);
  append_holiday(out);
  return out;
}

}  // namespace zu225_vavivavu::r2::audit::matrix_presets
