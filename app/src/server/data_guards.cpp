/*
 * Turns the state of the market data into refusals that a handler can send as they are. The two
 * require functions give nothing when the work may go on; the two acquire functions give either
 * the guard or the refusal. A write is checked in a fixed order: a running data update, then
 * another writer, then writes refused until restart, and only acquire_market_data_write makes the
 * last check.
 */
#include "server/data_guards.hpp"

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include "data_loader/availability.hpp"
#include "zu225_vavivavu/platform/json.hpp"

namespace kovalin::server {

namespace json = zu225_vavivavu::platform::json;

namespace {

/// A refusal is logged with its code, the page shows its message.
ErrorResponse error_of(ErrorKind kind, std::string_view code, std::string_view message) {
  json::Object body;
  body.emplace("error", json::Value(code));
  body.emplace("message", json::Value(message));
  return error_response(Error(kind, std::string(code)), json::Value(std::move(body)));
}

}  // namespace

std::optional<ErrorResponse> require_data_update_idle(const LocalAppState& state) {
  if (!state.data_update_in_progress->load()) return std::nullopt;
  return error_of(ErrorKind::Unavailable, "data_update_in_progress",
                  "配布データを更新中です。完了までお待ちください。");
}

std::optional<ErrorResponse> require_data_ready(const LocalAppState& state) {
  std::shared_ptr<const data_loader::DataAvailability> availability;
  {
    // Only the handle is copied under the lock; it keeps this snapshot alive for the reads below
    // even if another one is swapped in.
    std::shared_lock lock(state.availability->lock);
    availability = state.availability->value;
  }
  if (availability && availability->ready) return std::nullopt;
  // Data loaded by hand count as ready.
  if (const auto cache = current_bars(state); cache && !cache->empty()) return std::nullopt;
  // A default object stands in when no availability is recorded, so the answer has the same keys
  // either way.
  const data_loader::DataAvailability none;
  const data_loader::DataAvailability& a = availability ? *availability : none;
  json::Array missing;
  for (const std::string& name : a.missing_files) missing.emplace_back(name);
  json::Object body;
  body.emplace("data_dir", json::Value(a.data_dir));
  body.emplace("error", json::Value("data_unavailable"));
  body.emplace("instrument_id", json::Value(a.instrument_id));
  body.emplace(
      "message",
      json::Value("相場データが配置されていないため、この操作は実行できません。"
                  "データを置いた直後の場合は『データを再読み込み』ボタンを押してください。"));
  body.emplace("missing_files", json::Value(std::move(missing)));
  return error_response(Error(ErrorKind::Unavailable, "data_unavailable"),
                        json::Value(std::move(body)));
}

std::variant<MarketDataWriteGuard, ErrorResponse> acquire_market_data_write_to_return(
    const LocalAppState& state) {
  if (auto busy = require_data_update_idle(state)) return std::move(*busy);
  auto guard = take_write_flag(state);
  if (!guard) {
    return error_of(ErrorKind::Conflict, "import_in_progress",
                    "データの取り込み中です。完了までお待ちください。");
  }
  return std::move(*guard);
}

std::variant<MarketDataWriteGuard, ErrorResponse> acquire_market_data_write(
    const LocalAppState& state) {
  // Writes being refused is asked only with the flag in hand: a holder that turns writes off
  // before giving the flag back is then noticed, which an earlier check could miss.
  auto got = acquire_market_data_write_to_return(state);
  // The flag taken is given back when the refusal goes out.
  if (std::holds_alternative<MarketDataWriteGuard>(got) && writes_refused(state)) {
    return error_of(ErrorKind::Conflict, "restart_required",
                    "保存先を変更しました。アプリを再起動して新しい設定を反映してください。");
  }
  return got;
}

}  // namespace kovalin::server
