#include "trade_journal_api.hpp"

#include <string>

namespace kovalin::trade_journal_api {

namespace json = zu225_vavivavu::platform::json;

namespace {

server::ErrorResponse error_answer(uint16_t status, std::string_view text) {
  json::Object body;
  body.emplace("error", json::Value(std::string(text)));
  return server::ErrorResponse{status, json::Value(std::move(body))};
}

}  // namespace

std::expected<JournalAttachSummary, server::ErrorResponse> attach_journal_entries(
    const local_state::LocalAppState& /*state*/, BacktestRequest& request) {
  if (!request.journal_id) return std::unexpected(error_answer(400, kNoJournalSelected));
  // Placing journal rows on the bars is not part of this program yet; saying
  // so beats a verification run over no candidates that looks like a result.
  return std::unexpected(error_answer(501, kVerificationUnavailable));
}

}  // namespace kovalin::trade_journal_api
