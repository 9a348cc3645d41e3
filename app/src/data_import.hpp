#pragma once
// Bringing new 1-minute bars into the store. The tail append rewrites only
// the ends of the bar files in place, records the batch and the provenance
// of every imported bar, and swaps the new tail into the shared state; every
// change it made is undone when a later step fails. The full merge takes
// what the tail append refuses: it adds the bars that lie before or after
// the stored ones and rewrites every bar file whole.
//
// Log target: "kovalin::data_import".

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "data_update.hpp"
#include "local_state.hpp"
#include "zu225_vavivavu/models/market_data.hpp"

namespace kovalin::data_import {

using local_state::LocalAppState;
using zu225_vavivavu::models::market_data::OhlcBar;

using data_update::kWarmupBoundary;

struct TailImportRequest {
  /// Ascending by time, UTC.
  std::vector<OhlcBar> bars;
  /// The batch id when not empty.
  std::string batch_label;
  /// The provenance written for the bars: "user" or "official".
  std::string source;
  /// Who started the import; only logged.
  std::string trigger;
  /// Skips the check for abnormal holes between the bars.
  bool allow_gap = false;
};

/// The result of an import, tail or full.
struct ImportOutcome {
  std::string batch_id;
  uint64_t inserted = 0;
  uint64_t updated = 0;
  /// Bars not stored because their time belongs to a protected source.
  uint64_t skipped_by_source = 0;
  /// Bars not stored because of their position.
  uint64_t skipped_by_range = 0;
  /// 1-minute bars held afterwards.
  uint64_t total_bars_after_merge = 0;
  /// Whether anything was written.
  bool changed = false;

  friend bool operator==(const ImportOutcome&, const ImportOutcome&) = default;
};

/// The new bars would leave an abnormal hole between `from` and `to` (UTC
/// seconds).
struct Gap {
  int64_t from = 0;
  int64_t to = 0;
  friend bool operator==(const Gap&, const Gap&) = default;
};
/// The bars cannot be added as a tail; nothing was changed. The callers then
/// use the full merge.
struct NotTail {
  std::string message;
  friend bool operator==(const NotTail&, const NotTail&) = default;
};
/// A write failed after changes had begun; `restored` tells whether every
/// change was undone. The full merge also fails so before any change, with
/// `restored` true.
struct Failed {
  std::string message;
  bool restored = false;
  friend bool operator==(const Failed&, const Failed&) = default;
};
using AppendTailError = std::variant<Gap, NotTail, Failed>;

/// The text shown to the user.
std::string message_of(const AppendTailError& error);

using data_update::source_may_replace;

/// Writes `request.bars` over the end of the held 1-minute series: they may
/// correct bars held less than ten minutes before its last one and continue
/// it. Refusals come before any change. The caller holds the market-data
/// write flag and no lock of the state; runs on a blocking worker.
std::expected<ImportOutcome, AppendTailError> append_tail(const LocalAppState& state,
                                                          TailImportRequest request);

struct MergeImportRequest {
  /// Ascending by time, UTC.
  std::vector<OhlcBar> bars;
  /// The batch id when not empty.
  std::string batch_label;
  /// The provenance written for the stored bars.
  std::string source;
  /// Who started the import; only logged.
  std::string trigger;
  /// "append" or "prepend": which side is taken when the bars lie both
  /// before and after the stored ones. Any other value counts as none.
  std::optional<std::string> direction;
};

/// The bars lie both before and after the stored ones and no usable
/// direction was given; nothing was changed.
struct BothSides {
  friend bool operator==(const BothSides&, const BothSides&) = default;
};
using ApplyImportError = std::variant<BothSides, Failed>;

/// The text shown to the user: a failure's message alone.
std::string message_of(const ApplyImportError& error);

/// Adds the bars of `request` that lie before the first or after the last
/// bar of the stored 1-minute file (a joined warm-up part is stripped first
/// when the new bars reach before the boundary), then rewrites the 1-minute
/// file, the sessions and every timeframe cache whole, records the batch and
/// the provenance, swaps the new data in and refreshes the metadata and the
/// availability. Bars inside the stored range are never changed. A failure
/// before the swap puts the 1-minute file and the database back. The caller
/// holds the market-data write flag and no lock of the state; runs on a
/// blocking worker.
std::expected<ImportOutcome, ApplyImportError> apply_import(const LocalAppState& state,
                                                            MergeImportRequest request);

}  // namespace kovalin::data_import
