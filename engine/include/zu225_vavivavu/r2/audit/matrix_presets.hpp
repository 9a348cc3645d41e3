#pragma once
// The presets of the parity audit's matrix: strategy documents derived from
// the six built-in base documents, one dimension changed at a time.
//
// Generation is pure and deterministic: the same presets, in the same order,
// with byte-identical document texts on every call. Each preset is made from
// a fresh parse of its base document, so no edit leaks into the next one. The
// generators work only on built-in data; a broken invariant of that data is a
// programming error and ends the process with a message on standard error.

#include <cstdint>
#include <string>
#include <vector>

#include "zu225_vavivavu/models/backtest/entry_codes.hpp"

namespace zu225_vavivavu::r2::audit::matrix_presets {

/// Whether a preset counts toward the audit's green gate; every kind but
/// `GreenGate` carries a fixed reason.
struct GateClass {
  enum class Kind : uint8_t { GreenGate, Pending, Backlog, ProjectionResidual };
  Kind kind = Kind::GreenGate;
  std::string reason;

  bool operator==(const GateClass&) const = default;
};

/// "GreenGate", or the kind with its reason: "Pending(reason)".
std::string gate_name(const GateClass& gate);

struct GeneratedPreset {
  GateClass gate;
  /// Unique within a suite ("r4mat_hlband_tf5").
  std::string id;
  /// The base document's family ("hlband_breakout").
  std::string family;
  /// "family_tf", "filter_single", "filter_pair", "exit", "time" or "holiday".
  std::string dimension;
  /// The strategy document as compact JSON text.
  std::string spec_json;
  /// True for the "exit" presets: compared with the single-position
  /// projection rather than with every independent trade.
  bool projection_anchor = false;
  models::backtest::EntryKind entry_signal = models::backtest::EntryKind::HlbandBreakout;

  bool operator==(const GeneratedPreset&) const = default;
};

/// The 195 presets of the full matrix, dimension by dimension: "family_tf",
/// "filter_single", "filter_pair", "exit", "time", "holiday".
std::vector<GeneratedPreset> generate_all();
/// The 23 "exit" presets on the hlband_breakout document.
std::vector<GeneratedPreset> generate_exit();

}  // namespace zu225_vavivavu::r2::audit::matrix_presets
