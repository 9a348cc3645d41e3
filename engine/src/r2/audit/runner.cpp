/*
 * Runs strategy presets through the R4 tick driver and through the V2 backtest, compares the two
 * trade lists and reports the differences. run_scenario_audit picks a fixed suite and its anchor;
 * run_suite then calls audit_preset for each preset and sums the results into one report. A preset
 * that cannot be read or run becomes a failed result of its own, and the rest of the suite goes
 * on. All presets of a run share one source of 1 second bars, built once before the loop.
 */
#include "zu225_vavivavu/r2/audit/runner.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>

#include "zu225_vavivavu/engine/backtest_v2.hpp"
#include "zu225_vavivavu/platform/json.hpp"
#include "zu225_vavivavu/platform/siphash.hpp"
#include "zu225_vavivavu/r2/audit/documents.hpp"
#include "zu225_vavivavu/r2/live/r4_live_driver.hpp"
#include "zu225_vavivavu/r2/replay_driver.hpp"

namespace zu225_vavivavu::r2::audit::runner {

namespace json = platform::json;
using models::backtest::code_of;
using models::backtest::entry_kind_of;
using models::backtest::EntryKind;

namespace {

// ---------------------------------------------------------------------------
// Fixed suites

using documents::Value;

// Matches the full family name and returns an empty view when there is none.
std::string_view base_document(std::string_view family) {
  for (const documents::AuditFamily& f : documents::audit_families()) {
    if (f.name == family) return f.base_document;
  }
  return {};
}

Value parsed_base(std::string_view family) {
  // The base documents are program data; a family without one is caught by
  // the suite tests, and the audit would report its text as unreadable.
  auto v = json::parse(base_document(family));
  return v ? std::move(*v) : Value();
}

// Returns the member of v under key, creating what is missing on the way. A v that is not an
// object is replaced by an empty one, which drops its old value, and a new member starts as null.
// The reference points into v, so it must be used before v is changed again.
Value& object_member(Value& v, std::string_view key) {
  if (!v.is_object()) v = json::Object{};
  json::Object& o = *v.as_object();
  auto it = o.find(key);
  if (it == o.end()) it = o.emplace(std::string(key), Value()).first;
  return it->second;
}

void set_reverse(Value& doc, bool on) {
  // The inner call finds or creates "entry", the outer one the flag inside it, so the write works
  // on a document that has neither.
  object_member(object_member(doc, "entry"), "use_reverse_signal") = Value(on);
}

void set_exit_member(Value& doc, std::string_view key, Value value) {
  object_member(object_member(doc, "exit"), key) = std::move(value);
}

SuitePreset suite_preset(std::string label, std::string_view family, uint8_t entry_signal,
                         const Value& doc) {
  return {std::move(label), std::string(family), entry_signal, documents::to_json(doc)};
}

// Session exit edits of the exit suite: day and night, at the session end.
void session_exit_day_night(Value& doc, bool conditional, std::string_view condition,
                            double value1, std::string_view execution) {
  // The members not named here, such as judge_timing and value2, keep the defaults of the edit
  // type.
  documents::set_session_exit(doc, {.day = true,
                                    .night = true,
                                    .conditional = conditional,
                                    .condition_type = condition,
                                    .value1 = value1,
                                    .execution = execution});
}

// Decides a condition in advance: ordinary prices are below a million, so "below" holds and
// "above" does not. The suite labels "cond true" and "cond never" rest on this.
constexpr double kFarAway = 1000000.0;

}  // namespace

std::string_view anchor_name(Anchor anchor) {
  return anchor == Anchor::Projection ? "projection" : "zenken";
}

// Hashes the raw text, so a change of spacing or member order gives another hash even if the
// strategy means the same.
std::string spec_hash(std::string_view text) {
  std::string bytes(text);
  // The extra byte is part of the hashed input. It cannot occur in valid UTF-8, and leaving it out
  // would change every hash.
  bytes.push_back(static_cast<char>(0xff));
  const uint64_t h = platform::siphash::siphash13_zero_keys(bytes);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "siphash64:";
  // Takes four bits at a time from the top, which always gives 16 digits with leading zeros: the
  // value 0x1f prints as fourteen zeros and "1f". The counter must be signed, since the loop ends
  // when it reaches -4.
  for (int shift = 60; shift >= 0; shift -= 4) out.push_back(kHex[(h >> shift) & 0xf]);
  return out;
}

// Builds a driver for this one run, feeds it the 1 second bars and returns a copy of its trades,
// as the driver ends with the call. A driver that cannot be built gives its error instead, and no
// bars are run.
platform::result::Result<std::vector<R4Trade>> r4_trades(const StrategySpec& spec,
                                                         std::span<const OhlcBar> bars_1m,
                                                         std::span<const Bar1s> bars_1s,
                                                         std::span<const SessionBoundaryRow> sessions,
                                                         std::string run_label) {
  auto driver = live::r4_live_driver::R4LiveDriver::new_with_1s(spec, bars_1m, std::nullopt,
                                                                sessions, std::move(run_label));
  if (!driver) return platform::result::fail(std::move(driver.error()));
  driver->run(bars_1s);
  return driver->engine.trades;
}

// Runs the backtest side for the chosen anchor and sorts its trades against those of the R4
// driver. Both branches fill the same result, so audit_preset need not know which comparison was
// made. A strategy that cannot be turned into a backtest request fails before either one starts.
platform::result::Result<AnchorClassification> classify_for_anchor(
    Anchor anchor, const StrategySpec& spec, std::span<const OhlcBar> bars_1m,
    std::span<const SessionBoundaryRow> sessions, const Bars1sSource& source_1s,
    std::span<const R4Trade> r4) {
  auto request = spec.to_backtest_request();
  if (!request) {
    return platform::result::fail("to_backtest_request: " +
                                  replay_driver::debug_text(request.error()));
  }
  namespace v2 = engine::backtest_v2;
  const std::optional<std::span<const OhlcBar>> minutes{bars_1m};
  const std::optional<std::span<const SessionBoundaryRow>> rows{sessions};
  // The 1 minute bars serve both as the bars to test and as the minute series. The context points
  // to source_1s and is built from locals of this call, so it must not be kept beyond it.
  const v2::BacktestRunContext context{.bars = bars_1m,
                                       .request = *request,
                                       .bars_1m = minutes,
                                       .session_rows = rows,
                                       .source_1s = &source_1s};
  AnchorClassification out;
  if (anchor == Anchor::Projection) {
    const models::backtest::BacktestResult result = v2::run_backtest_v2_inner(context, false);
    // Projection compares the trades of the full backtest run. Past the request, this branch has
    // no failure to report, unlike the other one.
    trade_diff::TradeClassProj c = trade_diff::classify_trades_proj(result.trades, r4);
    out.unexpected = std::move(c.unexpected);
    out.v2_trade_count = result.trades.size();
    out.gap_open = c.gap_open;
    out.reason_coincidence = c.reason_coincidence;
    out.v2_only = c.v2_only;
    out.r4_only = c.r4_only;
    // This classifier counts exact matches apart from the two tolerated kinds, so they are added
    // up here: 10 exact, 2 gap_open and 1 reason_coincidence give 13 matched. The other classifier
    // supplies its matched count itself.
    out.matched = c.exact + c.gap_open + c.reason_coincidence;
    return out;
  }
  // The other anchor compares with independently built trades, and building them can fail; the
  // error goes back to the caller as it is.
  auto trades = v2::build_v2_independent_trades_for_layer_b_test_support(context);
  if (!trades) return platform::result::fail(std::move(trades.error()));
  trade_diff::TradeClass c = trade_diff::classify_trades(*trades, r4);
  out.unexpected = std::move(c.unexpected);
  out.v2_trade_count = trades->size();
  out.gap_open = c.gap_open;
  out.reason_coincidence = c.reason_coincidence;
  out.v2_only = c.v2_only;
  out.r4_only = c.r4_only;
  out.matched = c.matched;
  return out;
}

// Makes the result of a preset that could not be compared. The trade counts keep their defaults,
// and the messages take the place of the differences.
report::PresetResult fail_result(std::string label, std::string family, uint8_t entry_signal,
                                 std::string strategy_hash, std::vector<std::string> messages) {
  report::PresetResult r;
  r.preset_label = std::move(label);
  r.family = std::move(family);
  r.entry_signal = entry_signal;
  r.status = "FAIL";
  // At least one, even without messages, because run_suite counts a preset with zero unexpected as
  // passed. The size must be read before messages is moved below.
  r.unexpected_count = std::max<uint64_t>(messages.size(), 1);
  r.r4_subset_of_zenken = false;
  r.strategy_hash = std::move(strategy_hash);
  r.first_unexpected_examples = std::move(messages);
  return r;
}

// The text tells which stage failed. None gives an empty prefix.
std::string_view run_failure_prefix(RunFailure kind) {
  switch (kind) {
    case RunFailure::None:
      break;
    case RunFailure::SpecParse:
      return "spec parse error: ";
    case RunFailure::TickDriver:
      return "R4LiveDriver error: ";
    case RunFailure::BacktestAnchor:
      return "V2 anchor error: ";
  }
  return {};
}

// Audits one preset in stages: read the strategy, run the R4 driver, run the backtest and
// classify. The first stage that fails ends the audit with a failed result and its RunFailure
// kind. The source may be null, in which case source_error must hold the reason.
PresetOutcome audit_preset(const SuitePreset& preset, Anchor anchor, const AuditData& data,
                           const Bars1sSource* source, std::string_view source_error,
                           uint64_t examples_cap) {
  // Taken from the text before it is parsed, so a strategy that cannot be read still carries its
  // hash.
  const std::string hash = spec_hash(preset.spec_json);
  const auto failed = [&](RunFailure kind, std::string_view detail) {
    return PresetOutcome{fail_result(preset.label, preset.family, preset.entry_signal, hash,
                                     {std::string(run_failure_prefix(kind)) + std::string(detail)}),
                         kind};
  };
  const auto spec = models::strategy_json::read_strategy_spec(preset.spec_json);
  if (!spec) return failed(RunFailure::SpecParse, spec.error().text());
  const auto r4 =
      r4_trades(*spec, data.bars_1m, data.bars_1s, data.sessions, "audit_" + preset.family);
  if (!r4) return failed(RunFailure::TickDriver, r4.error());
  // Checked only after the R4 run, so an error in the strategy or the driver is reported ahead of
  // an unusable source.
  if (source == nullptr) return failed(RunFailure::BacktestAnchor, source_error);
  const auto c = classify_for_anchor(anchor, *spec, data.bars_1m, data.sessions, *source, *r4);
  if (!c) return failed(RunFailure::BacktestAnchor, c.error());

  report::PresetResult r;
  r.preset_label = preset.label;
  r.family = preset.family;
  r.entry_signal = preset.entry_signal;
  r.status = c->unexpected.empty() ? "PASS" : "FAIL";
  r.unexpected_count = c->unexpected.size();
  // Holds when no trade is on the R4 side only. It is worked out the same way for both anchors.
  r.r4_subset_of_zenken = c->r4_only == 0;
  // Filled by position, as is known_diff_counts below, so the order must follow the members of
  // each struct.
  r.counts = {c->v2_trade_count, r4->size(), c->matched, c->r4_only, c->v2_only};
  // Trades found only in V2 count as a known difference under both anchors. Trades found only in
  // R4 do so under Projection alone and are entered as 0 otherwise.
  r.known_diff_counts = {c->gap_open, c->reason_coincidence, c->v2_only,
                         anchor == Anchor::Projection ? c->r4_only : 0};
  r.strategy_hash = hash;
  // The cap limits the stored texts and not the count: with a cap of 20 and 35 differences, 20 are
  // kept and unexpected_count stays 35.
  const auto kept = static_cast<size_t>(std::min<uint64_t>(examples_cap, c->unexpected.size()));
  r.first_unexpected_examples.assign(c->unexpected.begin(),
                                     c->unexpected.begin() + static_cast<ptrdiff_t>(kept));
  return {std::move(r), RunFailure::None};
}

report::ScenarioReport run_suite_audit(std::span<const SuitePreset> presets,
                                       std::string_view scenario, Anchor anchor,
                                       const AuditData& data, const AuditRange& range,
                                       uint64_t examples_cap) {
  // For callers that need the report alone; the failure kinds of the presets are dropped.
  return run_suite(presets, scenario, anchor, data, range, examples_cap).report;
}

// Audits the presets in order and returns the report together with one failure kind per preset.
// failures and preset_results grow in step, so the same index in both means the same preset.
SuiteRun run_suite(std::span<const SuitePreset> presets, std::string_view scenario, Anchor anchor,
                   const AuditData& data, const AuditRange& range, uint64_t examples_cap) {
  // A steady clock, so a change of the system time during the run cannot distort the elapsed time.
  const auto started = std::chrono::steady_clock::now();
  // Bars that cannot make a source fail every preset on its backtest side,
  // with the source's own text, rather than the run.
  const platform::result::Result<Bars1sSource> source = Bars1sSource::from_bars(
      std::vector<Bar1s>(data.bars_1s.begin(), data.bars_1s.end()));
  // Copied out once, as every preset of the run gets the same text. It is empty when the source is
  // good.
  const std::string source_error = source ? std::string() : source.error().message;

  SuiteRun run;
  report::ScenarioReport& out = run.report;
  for (const SuitePreset& p : presets) {
    PresetOutcome one =
        audit_preset(p, anchor, data, source ? &*source : nullptr, source_error, examples_cap);
    // A failed preset's one line is its error; a run one's, its kept
    // differences.
    for (const std::string& e : one.result.first_unexpected_examples) {
      out.examples.push_back("[" + p.label + "] " + e);
    }
    out.preset_results.push_back(std::move(one.result));
    run.failures.push_back(one.failure);
  }

  // A failed preset adds its count of at least one here, so a run in which a preset could not be
  // audited ends as FAIL.
  for (const report::PresetResult& r : out.preset_results) {
    out.total_unexpected += r.unexpected_count;
    out.known_diff_counts.add(r.known_diff_counts);
    if (r.unexpected_count == 0) ++out.pass_count;
  }
  // Each preset keeps up to the cap on its own, so the joined list can be longer and is cut again.
  // The earlier presets keep their lines first.
  if (out.examples.size() > examples_cap) out.examples.resize(static_cast<size_t>(examples_cap));

  out.schema_version = "r4-audit-1";
  out.status = out.total_unexpected > 0 ? "FAIL" : "PASS";
  out.scenario = std::string(scenario);
  out.period = range.period;
  out.from = range.from;
  out.to = range.to;
  // The report's note on gap_open looks for the exact word "real_1s", so the two must change
  // together.
  out.data_source = data.synthetic ? "synthetic_1s" : "real_1s";
  out.anchor = std::string(anchor_name(anchor));
  out.preset_count = out.preset_results.size();
  out.fail_count = out.preset_count - out.pass_count;
  out.examples_capped_at = examples_cap;
  // Compares with the total and not with the length of the list, because the presets have already
  // cut their own examples. With a cap of 5 and one preset with 8 differences the list holds just
  // 5, yet something was left out.
  out.truncated = examples_cap < out.total_unexpected;
  out.elapsed_ms = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                             std::chrono::steady_clock::now() - started)
                                             .count());
  return run;
}

// ---------------------------------------------------------------------------
// Fixed suites. Each row names what sets its document apart from the base
// document; everything else is the base's.

std::vector<SuitePreset> exit_suite() {
  constexpr std::string_view kFamily = "hlband_breakout";
  struct Row {
    std::string_view label;
    // A plain function pointer, so the edits must be lambdas without captures. That is what lets
    // the table be constexpr.
    void (*edit)(Value&);
  };
  // Members a row does not touch keep the base's value; "exit trailing", for example, leaves the
  // reverse setting alone. A row that needs a certain exit off has to switch it off itself, as the
  // suite does not clear the exits first.
  static constexpr Row kRows[] = {
      {"exit target+stop+reverse",
       [](Value& d) {
         documents::set_target(d, true, 300.0);
         documents::set_stop(d, true, 200.0);
         set_reverse(d, true);
       }},
      {"exit target only",
       [](Value& d) {
         documents::set_target(d, true, 300.0);
         documents::set_stop(d, false, 0.0);
         set_reverse(d, false);
       }},
      {"exit trailing",
       [](Value& d) {
         documents::set_target(d, true, 600.0);
         documents::set_stop(d, false, 0.0);
         documents::set_signal_bar_stop(d, true, 10.0);
         documents::set_trailing(d, true, 200.0, 100.0);
       }},
      {"exit time_expire",
       [](Value& d) {
         documents::set_target(d, true, 300.0);
         documents::set_stop(d, true, 200.0);
         set_exit_member(d, "time_expire_bars", Value(uint64_t{5}));
       }},
      {"exit time_of_day",
       [](Value& d) {
         documents::set_target(d, true, 300.0);
         documents::set_stop(d, true, 200.0);
         set_exit_member(d, "time_of_day_exit", Value("11:00"));
       }},
      {"exit session_end (cond false)",
       [](Value& d) {
         documents::set_target(d, true, 300.0);
         documents::set_stop(d, true, 200.0);
         session_exit_day_night(d, false, "above", 0.0, "session_end");
       }},
      {"exit session_end (cond true)",
       [](Value& d) {
         documents::set_target(d, true, 300.0);
         documents::set_stop(d, true, 200.0);
         // Together with the next two rows this varies one thing at a time: the condition that
         // holds, the one that does not, and the one that holds but leaves at the next session's
         // open.
         session_exit_day_night(d, true, "below", kFarAway, "session_end");
       }},
      {"exit session_end (cond never)",
       [](Value& d) {
         documents::set_target(d, true, 300.0);
         documents::set_stop(d, true, 200.0);
         session_exit_day_night(d, true, "above", kFarAway, "session_end");
       }},
      {"exit session next_open",
       [](Value& d) {
         documents::set_target(d, true, 300.0);
         documents::set_stop(d, true, 200.0);
         session_exit_day_night(d, true, "below", kFarAway, "next_session_open");
       }},
      {"exit data_end (session simple)",
       [](Value& d) {
         documents::set_target(d, false, 0.0);
         documents::set_stop(d, false, 0.0);
         set_reverse(d, false);
         // Only day is set and the rest stays at the defaults of the edit type. Target, stop and
         // reverse are switched off above, so they cannot close the trade first.
         documents::set_session_exit(d, {.day = true});
       }},
  };
  std::vector<SuitePreset> out;
  for (const Row& row : kRows) {
    Value doc = parsed_base(kFamily);
    row.edit(doc);
    out.push_back(
        suite_preset(std::string(row.label), kFamily, code_of(EntryKind::HlbandBreakout), doc));
  }
  return out;
}

std::vector<SuitePreset> family_suite() {
  struct Row {
    std::string_view label;
    std::string_view family;
    uint8_t entry_signal;
    double target;
    // Empty switches the stop off, whatever the base document says.
    std::optional<double> stop;
  };
  // The suite's own signal numbers, which differ from the matrix's for the
  // two breaks.
  static constexpr Row kRows[] = {
      {"HL band break", "hlband_breakout", 1, 300.0, 200.0},
      {"PB break", "hlband_close_break", 3, 300.0, std::nullopt},
      {"IR break", "ir_breakout", 5, 300.0, 200.0},
      {"candle break", "candle_break", 6, 100.0, 100.0},
      {"PB return", "signal_bar_pullback", 15, 300.0, std::nullopt},
      {"IR return", "ir_pullback", 13, 300.0, std::nullopt},
  };
  std::vector<SuitePreset> out;
  for (const Row& row : kRows) {
    Value doc = parsed_base(row.family);
    documents::set_target(doc, true, row.target);
    // For "PB break" this passes false and 0.0, for "HL band break" true and 200.
    documents::set_stop(doc, row.stop.has_value(), row.stop.value_or(0.0));
    out.push_back(suite_preset(std::string(row.label), row.family, row.entry_signal, doc));
  }
  return out;
}

std::vector<SuitePreset> filter_suite() {
  constexpr std::string_view kFamily = "hlband_breakout";
  struct Row {
    std::string_view label;
    std::string_view kind;
    std::string_view condition;
    // Given per row and passed for each condition, so this suite holds no condition that compares
    // with a line alone.
    double threshold;
    bool direction_aware;
    std::optional<uint32_t> timeframe;
    // Params other than the kind's defaults: pb_trend's period1.
    std::optional<uint64_t> period1;
  };
  static constexpr Row kRows[] = {
      {"filter RSI", "rsi", "above_value", 50.0, false, std::nullopt, std::nullopt},
      {"filter SMA", "sma", "above_value", 28000.0, false, std::nullopt, std::nullopt},
      {"filter EMA", "ema", "above_value", 28000.0, false, std::nullopt, std::nullopt},
      {"filter RCI", "rci", "above_value", 0.0, false, std::nullopt, std::nullopt},
      {"filter MACD", "macd", "above_value", 0.0, false, std::nullopt, std::nullopt},
      {"filter STC", "stc", "above_value", 50.0, false, std::nullopt, std::nullopt},
      {"filter VWAP", "vwap", "above_value", 28000.0, false, std::nullopt, std::nullopt},
      {"filter MTF RSI", "rsi", "above_value", 50.0, false, 15, std::nullopt},
      {"filter MTF SMA", "sma", "above_value", 28000.0, false, 15, std::nullopt},
      {"filter MTF EMA", "ema", "above_value", 28000.0, false, 15, std::nullopt},
      {"filter MTF RCI", "rci", "above_value", 0.0, false, 15, std::nullopt},
      {"filter MTF MACD", "macd", "above_value", 0.0, false, 15, std::nullopt},
      {"filter MTF STC", "stc", "above_value", 50.0, false, 15, std::nullopt},
      {"filter PB trend", "pb_trend", "above_value", 0.5, true, std::nullopt, 7},
      {"filter MTF PB trend", "pb_trend", "line4_above_value", 0.5, true, 15, 3},
  };
  std::vector<SuitePreset> out;
  for (const Row& row : kRows) {
    Value doc = parsed_base(kFamily);
    Value params = documents::params_for(row.kind);
    // Overwrites one param and keeps the other defaults. params_for must return an object for such
    // a kind, because the pointer is dereferenced without a test; only the two pb_trend rows get
    // here, with 7 and 3.
    if (row.period1) (*params.as_object())["period1"] = Value(*row.period1);
    std::vector<Value> conditions;
    conditions.push_back(documents::cond(row.kind, std::move(params), row.condition, row.threshold,
                                      row.direction_aware, row.timeframe));
    documents::set_indicator_filters(doc, std::move(conditions));
    out.push_back(
        suite_preset(std::string(row.label), kFamily, code_of(EntryKind::HlbandBreakout), doc));
  }
  return out;
}

report::ScenarioReport run_exit_audit(const AuditData& data, const AuditRange& range,
                                      uint64_t examples_cap) {
  // The exit suite is the one compared by projection. The suite is a temporary that lives until
  // this statement ends, so the span over it stays valid for the whole run.
  return run_suite_audit(exit_suite(), "exit", Anchor::Projection, data, range, examples_cap);
}

report::ScenarioReport run_family_audit(const AuditData& data, const AuditRange& range,
                                        uint64_t examples_cap) {
  return run_suite_audit(family_suite(), "family", Anchor::Zenken, data, range, examples_cap);
}

report::ScenarioReport run_filter_audit(const AuditData& data, const AuditRange& range,
                                        uint64_t examples_cap) {
  return run_suite_audit(filter_suite(), "filter", Anchor::Zenken, data, range, examples_cap);
}

// Picks the suite by its exact name. An unknown name is the only failure reported here; errors of
// single presets are part of the report.
platform::result::Result<report::ScenarioReport> run_scenario_audit(std::string_view scenario,
                                                                    const AuditData& data,
                                                                    const AuditRange& range,
                                                                    uint64_t examples_cap) {
  if (scenario == "exit") return run_exit_audit(data, range, examples_cap);
  if (scenario == "family") return run_family_audit(data, range, examples_cap);
  if (scenario == "filter") return run_filter_audit(data, range, examples_cap);
  // The message lists the accepted names, so a new scenario has to be added both above and in this
  // text.
  return platform::result::fail("未対応 scenario: " + std::string(scenario) +
                                "(family | filter | exit のみ)");
}

}  // namespace zu225_vavivavu::r2::audit::runner
