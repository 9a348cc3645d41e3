/*
 * Builds the JSON text of six base strategy documents from one shared layout and offers edits that
 * change a parsed document member by member. The texts are rendered once and the family table then
 * refers to them, so neither may change later. Edits walk down a document by key, creating what is
 * absent on the way and ending the process when a path meets a scalar or an array. The entry-time
 * and indicator edits first give the document a filters object, since the base documents carry
 * null there.
 */
#include "zu225_vavivavu/r2/audit/documents.hpp"

#include <array>
#include <initializer_list>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>

#include "built_in_data.hpp"

#include "zu225_vavivavu/models/condition_words.hpp"
#include "zu225_vavivavu/platform/json.hpp"

namespace zu225_vavivavu::r2::audit::documents {

namespace json = platform::json;
using built_in_data::broken_invariant;
using models::backtest::EntryKind;

namespace {

// ---------------------------------------------------------------------------
// Base documents. Ids, texts and strategy hashes of the presets depend on every
// byte here: the documents are written as text, in the layout they have always
// had, not built as values.

// What sets one base document apart; JSON members are written as their text.
struct BaseDocument {
  // This text and the next three, like signal, land between quotes that the layout already has and
  // are not escaped, so a quote or backslash in one would break the document.
  std::string_view strategy_id;
  std::string_view name;
  std::string_view created_at;
  std::string_view created_by;
  bool intrabar_precision = true;
  std::string_view signal;
  std::string_view params = R"({"hl_band_length": 7})";
  bool use_reverse_signal = false;
  // The word null is spliced in unquoted as a JSON value; an empty text here would leave the
  // member without a value and the document unparsable.
  std::string_view pullback = "null";
  std::string_view ir = "null";
  std::string_view candle_break = "null";
  std::string_view target_profit = R"({"enabled": true, "value": 300.0})";
  std::string_view stop_loss = R"({"enabled": false, "value": 0.0})";
};

constexpr std::string_view kStopAt200 = R"({"enabled": true, "value": 200.0})";
constexpr std::string_view kPullback = R"({"confirm_bars": 3, "offset": 0.0})";

// In the order of kFamilies.
constexpr BaseDocument kBaseDocuments[] = {
    {.strategy_id = "01J8N2K8R7TDH8KWMVDFE3T0CD",
     .name = "preset-tp-sl",
     .created_at = "2026-05-16T10:00:00+09:00",
     .created_by = "phase4-p4-1-parity-fixture",
     .signal = "hlband_breakout",
     .use_reverse_signal = true,
     .stop_loss = kStopAt200},
    {.strategy_id = "01J8N2K8R7TDH8KWMVDFE3T0PB",
     .name = "preset-pb",
     .created_at = "2026-05-22T11:00:00+09:00",
     .created_by = "peakbottom-entry-pb1-parity-fixture",
     .intrabar_precision = false,
     .signal = "hlband_close_break",
     .use_reverse_signal = true},
    {.strategy_id = "01JR8N2K8R7TDH8KWMVDFIR5M0",
     .name = "preset-ir-5m",
     .created_at = "2026-06-02T14:00:00+09:00",
     .created_by = "r4-phase2e-ir-5m-fixture",
     .signal = "ir_breakout",
     .use_reverse_signal = true,
     .ir = R"({"start": "09:00", "end": "09:30"})",
     .stop_loss = kStopAt200},
    {.strategy_id = "01JR8N2K8R7TDH8KWMVDFCB5M0",
     .name = "preset-candle-break-5m",
     .created_at = "2026-06-02T15:00:00+09:00",
     .created_by = "r4-phase2f-cb-5m-fixture",
     .signal = "candle_break",
     .candle_break = R"({"mode": 1, "include_doji": false, "reverse": false})",
     .target_profit = R"({"enabled": true, "value": 100.0})",
     .stop_loss = R"({"enabled": true, "value": 100.0})"},
    {.strategy_id = "01J8N2K8R7TDH8KWMVDFE3T0PP",
     .name = "preset-pullback-pb",
     .created_at = "2026-05-24T11:00:00+09:00",
     .created_by = "r3-5-3-pb-pullback-parity-fixture",
     .signal = "signal_bar_pullback",
     .pullback = kPullback},
    {.strategy_id = "01J8N2K8R7TDH8KWMVDFE3T0PI",
     .name = "preset-pullback-ir",
     .created_at = "2026-05-24T11:00:00+09:00",
     .created_by = "r3-5-2-ir-pullback-parity-fixture",
     .signal = "ir_pullback",
     .params = R"({"hl_band_length": 7, "ir_start": "09:00", "ir_end": "09:30"})",
     .pullback = kPullback,
     .ir = R"({"start": "09:00", "end": "09:30", "intrabar": false})"},
};

// The layout every base document shares; each "@name@" is the member of
// BaseDocument of that name.
constexpr std::string_view kDocumentLayout = R"({
  "schema_version": "1.0.0",
  "strategy_id": "@strategy_id@",
  "revision": 1,
  "name": "@name@",
  "description": null,
  "created_at": "@created_at@",
  "created_by": "@created_by@",
  "engine_version": "v2-2026.05",
  "instrument": {"symbol": "DE225D_MINI", "tick_size": 5.0, "lot_size": 1},
  "timeframe_minutes": 5,
  "intrabar_precision": @intrabar_precision@,
  "entry": {
    "signal": "@signal@",
    "params": @params@,
    "execution": "intrabar",
    "expiry_bars": 5,
    "trade_direction": "both",
    "use_reverse_signal": @use_reverse_signal@,
    "exit_on_entry_bar": true,
    "pullback": @pullback@,
    "ir": @ir@,
    "candle_break": @candle_break@
  },
  "exit": {
    "target_profit": @target_profit@,
    "stop_loss": @stop_loss@,
    "signal_bar_stop": {"enabled": false, "offset": 0.0},
    "trailing": {"enabled": false, "start": 0.0, "offset": 0.0},
    "time_expire_bars": null,
    "time_of_day_exit": null,
    "session_exit": {"day": false, "night": false, "conditional": false,
                     "judge_timing": "session_end", "condition_type": "above",
                     "condition_value1": 0.0, "condition_value2": 0.0,
                     "execution": "session_end"},
    "exit_hl_band_length": null
  },
  "filters": null,
  "split": null,
  "session": {"timezone": "Asia/Tokyo", "calendar": "tv_rules_de225d",
              "session_boundaries_source": "embedded"},
  "runtime_hints": null
})";

// Finds the text for one layout marker by comparing names in turn; the two flags become the bare
// words true and false. A new member of BaseDocument needs a row here as well as a marker in the
// layout, and a marker without a row ends the process.
std::string_view member_text(const BaseDocument& d, std::string_view name) {
  const std::pair<std::string_view, std::string_view> members[] = {
      {"strategy_id", d.strategy_id},
      {"name", d.name},
      {"created_at", d.created_at},
      {"created_by", d.created_by},
      {"intrabar_precision", d.intrabar_precision ? "true" : "false"},
      {"signal", d.signal},
      {"params", d.params},
      {"use_reverse_signal", d.use_reverse_signal ? "true" : "false"},
      {"pullback", d.pullback},
      {"ir", d.ir},
      {"candle_break", d.candle_break},
      {"target_profit", d.target_profit},
      {"stop_loss", d.stop_loss},
  };
  for (const auto& [key, text] : members) {
    if (key == name) return text;
  }
  broken_invariant("base document layout names no member " + std::string(name));
}

// Copies the layout piece by piece, putting a member's text in place of each marker. For the first
// document the first piece ends with the opening quote of strategy_id, the id follows, and the
// rest goes on from the closing quote.
std::string document_text(const BaseDocument& d) {
  std::string out;
  std::string_view rest = kDocumentLayout;
  // Positions count from the start of what is left, so the search begins anew after each cut.
  // Inserted texts go straight to the output and are not searched, so an '@' inside one would stay
  // as it is.
  for (size_t at = rest.find('@'); at != std::string_view::npos; at = rest.find('@')) {
    const size_t end = rest.find('@', at + 1);
    if (end == std::string_view::npos) broken_invariant("base document layout has an open '@'");
    out += rest.substr(0, at);
    // The length leaves out both '@' signs: for "@ir@" found at 0, the end is at 3 and 3 - 0 - 1
    // gives the two letters.
    out += member_text(d, rest.substr(at + 1, end - at - 1));
    rest.remove_prefix(end + 1);
  }
  out += rest;
  return out;
}

constexpr std::array<uint32_t, 6> kAllTimeframes = {1, 5, 7, 60, 120, 240};
// The opening-range window lies inside a 120 or 240-minute parent bar, so the
// opening-range families stop at 60 minutes.
constexpr std::array<uint32_t, 4> kIrTimeframes = {1, 5, 7, 60};

// Written once, on first use, and only read after; the families' views point
// into these texts.
const std::array<std::string, 6>& base_texts() {
  static const std::array<std::string, 6> texts = [] {
    std::array<std::string, 6> out;
    // The array's size bounds this loop, so kBaseDocuments must have at least as many entries, and
    // entry i becomes text i.
    for (size_t i = 0; i < out.size(); ++i) out[i] = document_text(kBaseDocuments[i]);
    return out;
  }();
  return texts;
}

// Joins each family to its text by position, so a change of order in kBaseDocuments has to be made
// here too; the first column matches the signal of the document in that place. Fetching the texts
// inside the initialiser makes them complete before this table and keeps them alive until after it
// is destroyed.
const std::array<AuditFamily, 6>& families() {
  static const std::array<AuditFamily, 6> all = [] {
    const std::array<std::string, 6>& t = base_texts();
    return std::array<AuditFamily, 6>{{
        {"hlband_breakout", "hlband", EntryKind::HlbandBreakout, kAllTimeframes, t[0]},
        {"hlband_close_break", "pbbreak", EntryKind::HlbandCloseBreak, kAllTimeframes, t[1]},
        {"ir_breakout", "irbreak", EntryKind::IrBreakout, kIrTimeframes, t[2]},
        {"candle_break", "candle", EntryKind::CandleBreak, kAllTimeframes, t[3]},
        {"signal_bar_pullback", "pbreturn", EntryKind::SignalBarPullback, kAllTimeframes, t[4]},
        {"ir_pullback", "irreturn", EntryKind::IrPullback, kIrTimeframes, t[5]},
    }};
  }();
  return all;
}

// The member `key` of the object `v`, which a null first becomes.
Value& member(Value& v, std::string_view key) {
  if (v.is_null()) v = json::Object{};
  json::Object* o = v.as_object();
  // The key in the message is the one looked for, not the one that holds the wrong value: the path
  // revision, x stops at x because revision is a number.
  if (o == nullptr) broken_invariant("document path runs into a non-object at " + std::string(key));
  auto it = o->find(key);
  // A new member starts as null, which the next step of a path turns into an object in its turn.
  if (it == o->end()) it = o->emplace(std::string(key), Value()).first;
  return it->second;
}

Value& filters_value(Value& doc) {
  ensure_filters_object(doc);
  return member(doc, "filters");
}

}  // namespace

// Follows the keys from the document's root and overwrites the last one whole, so siblings stay
// but anything inside the old value is lost. An empty path replaces `doc` itself.
void set_path(Value& doc, std::initializer_list<std::string_view> path, Value value) {
  Value* at = &doc;
  for (std::string_view key : path) at = &member(*at, key);
  *at = std::move(value);
}

std::span<const AuditFamily> audit_families() {
  return families();
}

// ---------------------------------------------------------------------------
// Document edits

Value params_for(std::string_view kind) {
  using models::condition_words::IndicatorKind;
  json::Object p;
  auto put = [&p](std::string_view key, uint64_t v) { p.emplace(std::string(key), Value(v)); };
  // An indicator outside the vocabulary gets the common first period, as a
  // preset over an unknown kind always did.
  switch (models::condition_words::indicator_kind_of(kind).value_or(IndicatorKind::Ir)) {
    case IndicatorKind::Rsi:
      put("period1", 14);
      break;
    case IndicatorKind::Sma:
    case IndicatorKind::Ema:
      put("period1", 20);
      break;
    case IndicatorKind::Rci:
      put("period1", 9);
      break;
    case IndicatorKind::Macd:
      put("period1", 12);
      put("period2", 26);
      put("signal_period", 9);
      break;
    case IndicatorKind::Stc:
      put("period1", 14);
      put("period2", 3);
      put("slowing", 3);
      break;
    case IndicatorKind::Vwap:
      p.emplace("vwap_reset", Value("session"));
      break;
    case IndicatorKind::PbTrend:
      put("period1", 7);
      break;
    // Names outside the vocabulary end up here through value_or, so they yield an object with just
    // period1 = 14.
    case IndicatorKind::Ir:
      put("period1", 14);
      break;
  }
  return Value(std::move(p));
}

// Writes all eleven members of a condition, using null for what the caller leaves open, so
// conditions differ in their values and not in which keys they have. Whether the condition or the
// params suit the indicator is not checked here.
Value cond(std::string_view kind, Value params, std::string_view condition,
           std::optional<double> threshold, bool direction_aware,
           std::optional<uint32_t> timeframe) {
  json::Object c;
  c.emplace("indicator", Value(kind));
  c.emplace("params", std::move(params));
  c.emplace("condition", Value(condition));
  // Presence decides, not the number: a threshold of 0.0 is written as a number, and only an
  // absent one becomes null.
  c.emplace("threshold", threshold ? Value(*threshold) : Value());
  c.emplace("threshold2", Value());
  c.emplace("sell_condition", Value());
  c.emplace("direction_aware", Value(direction_aware));
  c.emplace("cross_lookback", Value());
  c.emplace("timeframe", timeframe ? Value(uint64_t{*timeframe}) : Value());
  c.emplace("cross_from", Value());
  c.emplace("cross_within", Value());
  return Value(std::move(c));
}

// Returns a filters object already there untouched, so edits made one after another add up. Null
// and any other non-object are replaced by a fresh object instead of ending the process. The
// reference points into `doc` and lasts only while its filters value is left in place.
json::Object& ensure_filters_object(Value& doc) {
  Value& filters = member(doc, "filters");
  if (!filters.is_object()) {
    json::Object fresh;
    for (std::string_view key : {"entry_time", "holiday", "indicator_filters", "candle_filters"}) {
      fresh.emplace(std::string(key), Value());
    }
    filters = Value(std::move(fresh));
  }
  return *filters.as_object();
}

// Replaces the whole indicator filter, so a second call drops the conditions of the first; the
// other filters stay. An empty list gives an empty conditions array, not null.
void set_indicator_filters(Value& doc, std::vector<Value> conditions) {
  json::Object f;
  f.emplace("logic", Value("and"));
  f.emplace("conditions", Value(json::Array(std::make_move_iterator(conditions.begin()),
                                            std::make_move_iterator(conditions.end()))));
  set_path(filters_value(doc), {"indicator_filters"}, Value(std::move(f)));
}

// Windows are written in the order given, without sorting, merging or checking that from comes
// before to; none at all gives an empty ranges array. An earlier entry_time is replaced.
void set_entry_time(Value& doc, std::string_view mode, std::span<const TimeWindow> windows) {
  json::Array ranges;
  for (const TimeWindow& w : windows) {
    json::Object r;
    r.emplace("from", Value(w.from));
    r.emplace("to", Value(w.to));
    ranges.emplace_back(std::move(r));
  }
  json::Object et;
  et.emplace("mode", Value(mode));
  et.emplace("ranges", Value(std::move(ranges)));
  set_path(filters_value(doc), {"entry_time"}, Value(std::move(et)));
}

void set_target(Value& doc, bool enabled, double value) {
  set_path(doc, {"exit", "target_profit", "enabled"}, Value(enabled));
  set_path(doc, {"exit", "target_profit", "value"}, Value(value));
}

void set_stop(Value& doc, bool enabled, double value) {
  set_path(doc, {"exit", "stop_loss", "enabled"}, Value(enabled));
  set_path(doc, {"exit", "stop_loss", "value"}, Value(value));
}

void set_signal_bar_stop(Value& doc, bool enabled, double offset) {
  set_path(doc, {"exit", "signal_bar_stop", "enabled"}, Value(enabled));
  set_path(doc, {"exit", "signal_bar_stop", "offset"}, Value(offset));
}

void set_trailing(Value& doc, bool enabled, double start, double offset) {
  set_path(doc, {"exit", "trailing", "enabled"}, Value(enabled));
  set_path(doc, {"exit", "trailing", "start"}, Value(start));
  set_path(doc, {"exit", "trailing", "offset"}, Value(offset));
}

// Overwrites all eight members the layout has here, so nothing of an earlier session setting
// shines through an edit that leaves fields at their defaults.
void set_session_exit(Value& doc, const SessionExitEdit& edit) {
  Value& se = member(member(doc, "exit"), "session_exit");
  set_path(se, {"day"}, Value(edit.day));
  set_path(se, {"night"}, Value(edit.night));
  set_path(se, {"conditional"}, Value(edit.conditional));
  set_path(se, {"judge_timing"}, Value(edit.judge_timing));
  set_path(se, {"condition_type"}, Value(edit.condition_type));
  set_path(se, {"condition_value1"}, Value(edit.value1));
  set_path(se, {"condition_value2"}, Value(edit.value2));
  set_path(se, {"execution"}, Value(edit.execution));
}

// Turns the exits off one by one and leaves exit_hl_band_length as it is. An exit set before this
// call is lost, so the wanted ones have to be set after it.
void clear_all_exits(Value& doc) {
  set_target(doc, false, 0.0);
  set_stop(doc, false, 0.0);
  set_signal_bar_stop(doc, false, 0.0);
  set_trailing(doc, false, 0.0, 0.0);
  // These two carry no enabled flag, so null stands for off.
  set_path(doc, {"exit", "time_expire_bars"}, Value());
  set_path(doc, {"exit", "time_of_day_exit"}, Value());
  // An edit with nothing filled in: the result is whatever the defaults of SessionExitEdit say.
  set_session_exit(doc, {});
}

std::string to_json(const Value& value) {
  // The writer prints every value a tree can hold; nothing here can fail.
  return json::to_text(value);
}

}  // namespace zu225_vavivavu::r2::audit::documents
