#pragma once
// Bringing new 1-minute bars into the store. The tail append rewrites only
// the ends of the bar files in place, records the batch and the provenance
// of every imported bar, and swaps the new tail into the shared state; until
// its database change commits, every change it made is undone when a later
// step fails or the process ends. The full merge takes
// what the tail append refuses: it adds the bars that lie before or after
// the stored ones and rewrites every bar file whole.
//
// Log target: "kovalin::data_import".

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "data_update.hpp"
#include "local_state.hpp"
#include "store/market_write.hpp"
#include "zu225_vavivavu/models/market_data.hpp"
#include "zu225_vavivavu/platform/result.hpp"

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

/// The stored source of each of the given times that has one (a time
/// without one counts as "official").
using SourceLookup =
    std::function<std::unordered_map<int64_t, std::string>(std::span<const int64_t>)>;
/// The first abnormal hole from `last` (the held end) through `later` (the
/// new times after it), if any.
using GapCheck = std::function<std::optional<Gap>(int64_t last, std::span<const int64_t> later)>;

/// How the tail append takes a list of bars over a held series.
struct TailPlan {
  /// The held index the first new bar goes to.
  size_t from = 0;
  uint64_t inserted = 0;
  /// Held bars replaced.
  uint64_t updated = 0;
  /// False when every new bar repeats the held bar at its place.
  bool changed = false;
  friend bool operator==(const TailPlan&, const TailPlan&) = default;
};

/// The tail append's decision for `bars` (ascending) of `source` over
/// `held`: NotTail or the hole `gap_check` finds (when given) refuse them.
/// `sources` is asked only for the held times the bars would replace.
std::expected<TailPlan, AppendTailError> plan_tail(std::span<const OhlcBar> held,
                                                   std::span<const OhlcBar> bars,
                                                   std::string_view source,
                                                   const GapCheck& gap_check,
                                                   const SourceLookup& sources);

/// The hole append_tail() refuses `bars` (ascending, user data) for over
/// `held`, judged by the same rule and the loaded data's normal shape;
/// nothing when the bars leave none or are no tail. Writes nothing.
std::optional<Gap> tail_hole(const LocalAppState& state, std::span<const OhlcBar> held,
                             std::span<const OhlcBar> bars);

/// Writes `request.bars` over the end of the held 1-minute series: they may
/// correct bars held less than ten minutes before its last one and continue
/// it. Refusals come before any change. The 1-minute file, the sessions, the
/// metadata, the batch and the provenance change in one market-data write,
/// all or nothing through a crash; the timeframe files and their stamps
/// follow. `hook` is called after each step: "undo kept", "tail written",
/// "sessions staged", "meta staged", the write's own steps, "timeframes
/// written" and "stamped". The caller holds the market-data write flag and no
/// lock of the state; runs on a blocking worker.
std::expected<ImportOutcome, AppendTailError> append_tail(
    const LocalAppState& state, TailImportRequest request,
    const store::market_write::StepHook& hook = {});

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
/// A bar to be added lies a step from its neighbour (`from` to `to`, UTC
/// seconds) that is not a whole number of minutes; nothing was changed.
struct OffMinute {
  int64_t from = 0;
  int64_t to = 0;
  friend bool operator==(const OffMinute&, const OffMinute&) = default;
};
using ApplyImportError = std::variant<BothSides, Failed, OffMinute>;

/// The text shown to the user: a failure's message alone; an off-minute bar
/// in the words of the tail append's disorder.
std::string message_of(const ApplyImportError& error);
/// The common kind of the error, for a caller that only answers it: a failed
/// write is Internal, the rest are the input's.
zu225_vavivavu::platform::result::ErrorKind kind_of(const ApplyImportError& error);

/// The bars the full merge takes.
struct MergePlan {
  /// The new bars outside the stored range, on the side taken; in order.
  std::vector<OhlcBar> kept;
  /// The others.
  uint64_t skipped_by_range = 0;
  friend bool operator==(const MergePlan&, const MergePlan&) = default;
};

/// The full merge's choice among `bars` (ascending) against `stored`:
/// those before its first or after its last bar, one side only by
/// `direction` ("append" or "prepend") when there are both; BothSides or
/// OffMinute refuse them.
std::expected<MergePlan, ApplyImportError> plan_merge(std::span<const OhlcBar> stored,
                                                      std::span<const OhlcBar> bars,
                                                      std::string_view direction);

/// What an import of `bars` of `source` over `stored` takes: the tail
/// append's plan when it accepts them (`tail` set), else the full merge's.
/// A hole the tail append would refuse is not judged here.
struct ImportPlan {
  std::optional<TailPlan> tail;
  MergePlan merge;
};
std::expected<ImportPlan, ApplyImportError> plan_import(std::span<const OhlcBar> stored,
                                                        std::span<const OhlcBar> bars,
                                                        std::string_view direction,
                                                        std::string_view source,
                                                        const SourceLookup& sources);

/// Adds the bars of `request` that lie before the first or after the last
/// bar of the stored 1-minute file (a joined warm-up part is stripped first
/// when the new bars reach before the boundary), then rewrites the 1-minute
/// file, the sessions and every timeframe cache whole, records the batch and
/// the provenance, swaps the new data in and refreshes the metadata and the
/// availability. Bars inside the stored range are never changed. The files
/// and the database change in one market-data write: a failure or a crash
/// before its commit leaves both as they were. The caller
/// holds the market-data write flag and no lock of the state; runs on a
/// blocking worker.
std::expected<ImportOutcome, ApplyImportError> apply_import(const LocalAppState& state,
                                                            MergeImportRequest request);
/// The same, calling `hook` at every step of the write (tests stop there).
std::expected<ImportOutcome, ApplyImportError> apply_import(
    const LocalAppState& state, MergeImportRequest request,
    const store::market_write::StepHook& hook);

}  // namespace kovalin::data_import
