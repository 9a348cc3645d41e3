#include "trade_journal_api.hpp"

#include <string>

namespace kovalin::trade_journal_api {

namespace json = zu225_vavivavu::platform::json;

namespace {

using Attached = std::expected<JournalAttachSummary, server::ErrorResponse>;

/// Built in place: moving the answer through std::unexpected makes g++ 12
/// see the JSON value as maybe uninitialised.
Attached refusal(uint16_t status, std::string_view text) {
  Attached out(std::unexpect);
  json::Object body;
  body.emplace("error", json::Value(std::string(text)));
  out.error().status = status;
  out.error().body = json::Value(std::move(body));
  return out;
}

}  // namespace

Attached attach_journal_entries(const local_state::LocalAppState& /*state*/,
                                BacktestRequest& request) {
  if (!request.journal_id) return refusal(400, kNoJournalSelected);
  // Placing journal rows on the bars is not part of this program yet; saying
  // so beats a verification run over no candidates that looks like a result.
  return refusal(501, kVerificationUnavailable);
}

}  // namespace kovalin::trade_journal_api
