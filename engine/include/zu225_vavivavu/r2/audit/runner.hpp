#pragma once
// The audit runner: replays strategy documents second by second with the
// tick driver, runs the batch backtest on the same bars, classifies the two
// trade lists and reports one PresetResult per document.
//
// A document that does not read, a tick driver that refuses it and a backtest
// side that fails are failures of that preset, never of the run: a suite run
// always gives a report. Sequential on the calling thread.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zu225_vavivavu/engine/bars_1s.hpp"
#include "zu225_vavivavu/models/backtest/entry_codes.hpp"
#include "zu225_vavivavu/models/market_data.hpp"
#include "zu225_vavivavu/models/strategy_json.hpp"
#include "zu225_vavivavu/platform/result.hpp"
#include "zu225_vavivavu/r2/audit/report.hpp"
#include "zu225_vavivavu/r2/audit/trade_diff.hpp"

namespace zu225_vavivavu::r2::audit::runner {

using engine::bars_1s::Bar1s;
using engine::bars_1s::Bars1sSource;
using models::market_data::OhlcBar;
using models::market_data::SessionBoundaryRow;
using models::strategy_json::StrategySpec;
using trade_diff::R4Trade;

/// One audited document.
struct SuitePreset {
  std::string label;
  /// The document's `entry.signal` text.
  std::string family;
  /// The number the report gives the preset, as its suite states it. The
  /// matrix states the document's entry code; the family suite numbers its
  /// presets its own way (its PB break is 3 and its IR break 5), so this is
  /// a label of the report and nothing decides by it as an entry kind.
  uint8_t entry_signal = 0;
  /// The strategy document as JSON text.
  std::string spec_json;

  bool operator==(const SuitePreset&) const = default;
};

/// Which backtest trades the tick driver's trades are compared with.
enum class Anchor : uint8_t {
  /// Every independent trade, overlapping ones included.
  Zenken,
  /// The single-position projection.
  Projection,
};

/// "zenken" or "projection".
std::string_view anchor_name(Anchor anchor);

struct AnchorClassification {
  std::vector<std::string> unexpected;
  uint64_t v2_trade_count = 0;
  uint64_t gap_open = 0;
  uint64_t reason_coincidence = 0;
  uint64_t v2_only = 0;
  uint64_t r4_only = 0;
  /// Zenken: the matched count; projection: the accepted pairs.
  uint64_t matched = 0;

  bool operator==(const AnchorClassification&) const = default;
};

/// The inputs every preset of a run shares. Spans must outlive the run.
struct AuditData {
  /// In time order.
  std::span<const OhlcBar> bars_1m;
  /// In time order, real Japan-time seconds.
  std::span<const Bar1s> bars_1s;
  std::span<const SessionBoundaryRow> sessions;
  /// Reported as data source "synthetic_1s" when set, else "real_1s".
  bool synthetic = false;
};

/// The labels of the audited range.
struct AuditRange {
  std::string period;
  std::string from;
  std::string to;
};

/// "siphash64:" and the 16 lower-case hexadecimal digits of SipHash-1-3 with
/// both keys 0 over the text's bytes and one byte 0xFF.
std::string spec_hash(std::string_view text);

/// The tick driver's trades over `bars_1s` as ticks, or the driver's
/// construction error.
platform::result::Result<std::vector<R4Trade>> r4_trades(const StrategySpec& spec,
                                                         std::span<const OhlcBar> bars_1m,
                                                         std::span<const Bar1s> bars_1s,
                                                         std::span<const SessionBoundaryRow> sessions,
                                                         std::string run_label);

/// The backtest's trades under `anchor`, classified against `r4`.
platform::result::Result<AnchorClassification> classify_for_anchor(
    Anchor anchor, const StrategySpec& spec, std::span<const OhlcBar> bars_1m,
    std::span<const SessionBoundaryRow> sessions, const Bars1sSource& source_1s,
    std::span<const R4Trade> r4);

/// A failing result: `unexpected_count` the number of messages but at least
/// 1, every count 0, the messages as its examples.
report::PresetResult fail_result(std::string label, std::string family, uint8_t entry_signal,
                                 std::string strategy_hash, std::vector<std::string> messages);

/// Why a preset failed to run, so that a caller counting failures by their
/// cause need not read the message.
enum class RunFailure : uint8_t {
  /// The preset ran (whatever differences it found).
  None,
  /// The document did not read as a strategy document.
  SpecParse,
  /// The tick driver refused the document.
  TickDriver,
  /// The backtest side failed, or the bars made no 1-second source.
  BacktestAnchor,
};

/// The text a failure of `kind` opens its message with: "spec parse error: ",
/// "R4LiveDriver error: " or "V2 anchor error: "; empty for `None`.
std::string_view run_failure_prefix(RunFailure kind);

/// One audited preset and, when it failed to run, why. The kind is kept
/// beside the result: the result is the record the reports store, and its
/// message already tells a reader.
struct PresetOutcome {
  report::PresetResult result;
  RunFailure failure = RunFailure::None;
};

/// One preset through both engines. `source` is a 1-second source of
/// `data.bars_1s`, or null when the bars made none; the preset then fails on
/// its backtest side with `source_error`. At most `examples_cap` differences
/// are kept. A preset that fails to run gets fail_result() of one message,
/// its kind's prefix and the error.
PresetOutcome audit_preset(const SuitePreset& preset, Anchor anchor, const AuditData& data,
                           const Bars1sSource* source, std::string_view source_error,
                           uint64_t examples_cap);

/// A suite run with the failure kind of each of its preset results, in order.
struct SuiteRun {
  report::ScenarioReport report;
  std::vector<RunFailure> failures;
};
/// run_suite_audit() with the failure kinds.
SuiteRun run_suite(std::span<const SuitePreset> presets, std::string_view scenario, Anchor anchor,
                   const AuditData& data, const AuditRange& range, uint64_t examples_cap);

/// Audits `presets` in order. `examples_cap` bounds the report's example
/// lines and each preset's own list.
report::ScenarioReport run_suite_audit(std::span<const SuitePreset> presets,
                                       std::string_view scenario, Anchor anchor,
                                       const AuditData& data, const AuditRange& range,
                                       uint64_t examples_cap);

// The three fixed suites, each document built from a built-in base document
// of the audit matrix on a 5-minute timeframe with HL-band length 7.

/// Ten exit variants of the hlband_breakout document (projection anchor).
std::vector<SuitePreset> exit_suite();
/// The six entry families (zenken anchor).
std::vector<SuitePreset> family_suite();
/// Fifteen single indicator filters on the hlband_breakout document (zenken
/// anchor).
std::vector<SuitePreset> filter_suite();

report::ScenarioReport run_exit_audit(const AuditData& data, const AuditRange& range,
                                      uint64_t examples_cap);
report::ScenarioReport run_family_audit(const AuditData& data, const AuditRange& range,
                                        uint64_t examples_cap);
report::ScenarioReport run_filter_audit(const AuditData& data, const AuditRange& range,
                                        uint64_t examples_cap);

/// "exit", "family" or "filter"; any other name fails with
/// "未対応 scenario: {name}(family | filter | exit のみ)".
platform::result::Result<report::ScenarioReport> run_scenario_audit(std::string_view scenario,
                                                                    const AuditData& data,
                                                                    const AuditRange& range,
                                                                    uint64_t examples_cap);

}  // namespace zu225_vavivavu::r2::audit::runner
