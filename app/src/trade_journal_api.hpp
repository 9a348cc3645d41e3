#pragma once
// Trade journals as the run endpoints see them: a code-17 run verifies the
// strategy against the entries of one journal, which are placed on the bars
// and attached to the request before the run.
//
// Log target: "kovalin::trade_journal_api".

#include <cstdint>
#include <expected>
#include <memory>
#include <string_view>

#include "local_state.hpp"
#include "server/error_response.hpp"
#include "zu225_vavivavu/models/backtest/request.hpp"
#include "zu225_vavivavu/platform/json.hpp"

namespace kovalin::trade_journal_api {

using zu225_vavivavu::models::backtest::BacktestRequest;
using zu225_vavivavu::models::backtest::JournalEntries;

/// The error text when a code-17 run names no journal.
inline constexpr std::string_view kNoJournalSelected = "売買記録が選択されていません";
/// The error text while the program cannot verify against journals.
inline constexpr std::string_view kVerificationUnavailable =
    "売買記録での検証はこのバージョンではまだ使えません。";

/// What attaching a journal to a run found.
struct JournalAttachSummary {
  /// The verification candidates now set on the request.
  std::shared_ptr<const JournalEntries> candidates;
  uint64_t row_count = 0;
  uint64_t candidate_count = 0;
  uint64_t out_of_period = 0;
  uint64_t other_direction = 0;
  uint64_t unusable = 0;
  /// The summary the backtest answer carries as `journal_verify`.
  zu225_vavivavu::platform::json::Value verify;
};

/// Places the rows of the journal `request.journal_id` names on the bars
/// (within `start_date`, `end_date` and `trade_direction`) and sets them as
/// the request's verification candidates. Without `journal_id`: 400
/// kNoJournalSelected. Takes the database lock, so the caller must not hold
/// it. Until journal verification is built into the program every request
/// with an id is answered 501 kVerificationUnavailable, and the request is
/// left unchanged.
std::expected<JournalAttachSummary, server::ErrorResponse> attach_journal_entries(
    const local_state::LocalAppState& state, BacktestRequest& request);

}  // namespace kovalin::trade_journal_api
