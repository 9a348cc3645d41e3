/*
 * Decides whether a request may touch the market data and builds the refusal when it may not. The
 * require functions return nullopt for "go ahead"; the acquire functions return a variant holding
 * either the guard or the refusal. acquire_market_data_write builds on
 * acquire_market_data_write_to_return and adds the restart check, so the order is always data
 * update, other writer, restart.
 */
#include "server/data_guards.hpp"

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "data_loader/availability.hpp"
#include "zu225_vavivavu/platform/json.hpp"

namespace kovalin::server {

namespace json = zu225_vavivavu::platform::json;

namespace {

// The refusals, members in ascending key order: the order the page has
// always read them in.

struct CodedRefusal {
  std::string error;
  std::string message;
};

// Carries more than code and message: the page also learns the folder looked in and the files not
// found there.
struct DataUnavailableRefusal {
  std::string data_dir;
  std::string error = "data_unavailable";
  std::string instrument_id;
  std::string message;
  std::vector<std::string> missing_files;
};

}  // namespace
}  // namespace kovalin::server

namespace zu225_vavivavu::platform::json {

template <>
struct Record<kovalin::server::CodedRefusal> {
  using T = kovalin::server::CodedRefusal;
  static constexpr std::string_view name = "CodedRefusal";
  static constexpr auto fields =
      json::fields(required("error", &T::error), required("message", &T::message));
};

template <>
struct Record<kovalin::server::DataUnavailableRefusal> {
  using T = kovalin::server::DataUnavailableRefusal;
  static constexpr std::string_view name = "DataUnavailableRefusal";
  static constexpr auto fields =
      json::fields(required("data_dir", &T::data_dir), required("error", &T::error),
                   required("instrument_id", &T::instrument_id), required("message", &T::message),
                   required("missing_files", &T::missing_files));
};

}  // namespace zu225_vavivavu::platform::json

namespace kovalin::server {
namespace {

/// A refusal is logged with its code, the page shows its message.
ErrorResponse error_of(ErrorKind kind, std::string_view code, std::string_view message) {
  // The code is used twice, as the text of the Error and as the "error" member of the body, so the
  // two cannot differ.
  const CodedRefusal body{std::string(code), std::string(message)};
  return error_response(Error(kind, body.error), json::to_value(body));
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
    // Only the pointer is copied under the lock. The copy keeps the object alive, so it can be
    // read below even if the state is given a new one meanwhile.
    std::shared_lock lock(state.availability->lock);
    availability = state.availability->value;
  }
  if (availability && availability->ready) return std::nullopt;
  // Data loaded by hand count as ready.
  if (const auto cache = current_bars(state); cache && !cache->empty()) return std::nullopt;
  // Stands in when no availability has been stored yet: the refusal then goes out with default
  // members and no null pointer is followed. It has to be declared before the reference that may
  // bind to it.
  const data_loader::DataAvailability none;
  const data_loader::DataAvailability& a = availability ? *availability : none;
  DataUnavailableRefusal body;
  body.data_dir = a.data_dir;
  body.instrument_id = a.instrument_id;
  body.message =
      "相場データが配置されていないため、この操作は実行できません。"
      "データを置いた直後の場合は『データを再読み込み』ボタンを押してください。";
  body.missing_files = a.missing_files;
  return error_response(Error(ErrorKind::Unavailable, body.error), json::to_value(body));
}

std::variant<MarketDataWriteGuard, ErrorResponse> acquire_market_data_write_to_return(
    const LocalAppState& state) {
  // Tested before the flag is taken, so a refusal for a running update has no flag to give back.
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
  // The restart check applies only when the guard was obtained. If an update is running or another
  // writer holds the flag, that refusal goes out unchanged, even when writes are also refused
  // until restart.
  auto got = acquire_market_data_write_to_return(state);
  // The flag taken is given back when the refusal goes out.
  if (std::holds_alternative<MarketDataWriteGuard>(got) && writes_refused(state)) {
    return error_of(ErrorKind::Conflict, "restart_required",
                    "保存先を変更しました。アプリを再起動して新しい設定を反映してください。");
  }
  return got;
}

}  // namespace kovalin::server
