#include "server/data_update_api.hpp"

#include <filesystem>
#include <mutex>
#include <optional>
#include <utility>

#include "data_update.hpp"
#include "local_db/sql.hpp"
#include "blocking_pool.hpp"
#include "server/status.hpp"
#include "warmup_join.hpp"
#include "zu225_vavivavu/platform/text.hpp"

namespace kovalin::server {

namespace {

namespace fs = std::filesystem;
namespace text = zu225_vavivavu::platform::text;

constexpr std::string_view kUnknown = "unknown";
constexpr std::string_view kBatchPrefix = "provider_update_";

constexpr std::string_view kNewestPackBatch =
    "SELECT id FROM data_batches WHERE source = 'official' AND id LIKE 'provider_update_%' "
    "ORDER BY imported_at DESC LIMIT 1";
constexpr std::string_view kNewestOfficialEnd =
    "SELECT MAX(end_datetime) FROM data_batches WHERE source = 'official'";

/// Column 0 of the first row as text; nothing for no row, NULL, a value of
/// another kind or any error.
std::optional<std::string> first_text(local_db::Connection& conn, std::string_view sql) {
  auto stmt = local_db::sql::prepare(conn, sql);
  if (!stmt) return std::nullopt;
  auto row = stmt->step();
  if (!row || !*row) return std::nullopt;
  auto value = stmt->optional_text(0);
  if (!value) return std::nullopt;
  return std::move(*value);
}

/// The version the newest official batch tells: the data version in the
/// id of an applied pack, else the month its end time falls in.
std::optional<std::string> batch_candidate(const local_state::LocalAppState& state) {
  std::optional<std::string> pack_id;
  std::optional<std::string> newest_end;
  {
    local_state::DbLock db(*state.db);
    if (!db.failed()) {
      pack_id = first_text(db.conn(), kNewestPackBatch);
      newest_end = first_text(db.conn(), kNewestOfficialEnd);
    }
  }
  if (pack_id && pack_id->starts_with(kBatchPrefix) && pack_id->size() > kBatchPrefix.size()) {
    return pack_id->substr(kBatchPrefix.size());
  }
  if (newest_end && newest_end->size() >= 7 &&
      is_yyyy_mm(std::string_view(*newest_end).substr(0, 7))) {
    return newest_end->substr(0, 7);
  }
  return std::nullopt;
}

json::Value text_or_empty(const std::optional<std::string>& t) {
  return json::Value(t ? *t : std::string());
}

json::Value package_value(const data_update::PackageInfo& p) {
  // The digests stay in the folder: the page only shows what would come.
  json::Array files;
  for (const data_update::PackageFile& f : p.files) {
    json::Object file;
    file.emplace("name", json::Value(f.name));
    file.emplace("size", json::Value(f.size));
    files.emplace_back(std::move(file));
  }
  json::Object o;
  o.emplace("version", json::Value(p.version));
  o.emplace("from", json::Value(p.from));
  o.emplace("to", json::Value(p.to));
  o.emplace("files", json::Value(std::move(files)));
  return json::Value(std::move(o));
}

Response update_check_local(const local_state::LocalAppState& state) {
  auto manifest = data_update::load_manifest_local(resolve_feed_dir(state.instrument_dir));
  if (!manifest) return tag_err(500, manifest.error());
  const data_update::UpdateCheckResult check =
      data_update::check_updates(*manifest, current_official_data_version(state));
  json::Array pending;
  for (const data_update::PackageInfo& p : check.packages) pending.push_back(package_value(p));
  json::Object o;
  o.emplace("mode", json::Value("local_feed"));
  o.emplace("current_version", json::Value(check.current_version));
  o.emplace("latest_version", json::Value(check.latest_version));
  o.emplace("update_available", json::Value(check.update_available));
  o.emplace("pending_count", json::Value(static_cast<uint64_t>(check.packages.size())));
  o.emplace("pending_packages", json::Value(std::move(pending)));
  return json_response(200, json::Value(std::move(o)));
}

}  // namespace

bool is_yyyy_mm(std::string_view t) {
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  return t.size() == 7 && digit(t[0]) && digit(t[1]) && digit(t[2]) && digit(t[3]) && t[4] == '-' &&
         digit(t[5]) && digit(t[6]);
}

std::string current_official_data_version(const local_state::LocalAppState& state) {
  const std::optional<std::string> batch = batch_candidate(state);
  std::string stored;
  {
    std::lock_guard lock(state.meta->lock);
    stored = state.meta->value.data_version;
  }
  std::optional<std::string> meta;
  if (const std::string_view trimmed = text::trim_white_space(stored); is_yyyy_mm(trimmed)) {
    meta = std::string(trimmed);
  }
  if (batch && meta && is_yyyy_mm(*batch)) return std::max(*batch, *meta);
  if (batch) return *batch;
  if (meta) return *meta;
  return stored;
}

Response update_check_handler_remote(const local_state::LocalAppState& state,
                                     const updater::Trust& trust) {
  auto info = updater::fetch_latest_info_pub(trust);
  if (!info) return tag_err(503, "latest.json 取得失敗: " + updater::message_of(info.error()));
  warmup_join::spawn_fetch_if_needed(blocking_pool::executor(), state, info->warmup_url,
                                     info->warmup_sha256);
  const std::string current = current_official_data_version(state);
  const auto given = [](const std::optional<std::string>& t) { return t && !t->empty(); };
  const bool available = given(info->data_version) && given(info->data_url) &&
                         given(info->data_sha256) &&
                         (current == kUnknown || updater::is_newer(*info->data_version, current));
  json::Object o;
  o.emplace("mode", json::Value("remote"));
  o.emplace("current_version", json::Value(current));
  o.emplace("latest_version", text_or_empty(info->data_version));
  o.emplace("update_available", json::Value(available));
  o.emplace("data_url", text_or_empty(info->data_url));
  o.emplace("data_sha256", text_or_empty(info->data_sha256));
  o.emplace("data_size_bytes",
            info->data_size_bytes ? json::Value(*info->data_size_bytes) : json::Value(nullptr));
  o.emplace("data_release_notes", info->data_release_notes ? json::Value(*info->data_release_notes)
                                                           : json::Value(nullptr));
  return json_response(200, json::Value(std::move(o)));
}

Reply update_check_handler(const local_state::LocalAppState& state, const updater::Trust& trust) {
  if (use_local_feed()) return update_check_local(state);
  return run_blocking([state, trust] { return update_check_handler_remote(state, trust); });
}

Response update_pending_handler(const local_state::LocalAppState& state) {
  json::Object o;
  // Only what the page shows; where the pack lies and its digest stay here.
  if (auto pending = data_update::load_pending_update(state.app_state_dir)) {
    json::Object p;
    p.emplace("data_version", json::Value(pending->data_version));
    p.emplace("status", json::Value(pending->status));
    p.emplace("error_message",
              pending->error_message ? json::Value(*pending->error_message) : json::Value(nullptr));
    o.emplace("pending", json::Value(std::move(p)));
  } else {
    o.emplace("pending", json::Value(nullptr));
  }
  return json_response(200, json::Value(std::move(o)));
}

Response update_last_apply_result_handler(const local_state::LocalAppState& state) {
  std::optional<data_update::LastApplyResult> last;
  {
    std::lock_guard lock(state.last_apply_result->lock);
    last = state.last_apply_result->value;
  }
  json::Object o;
  o.emplace("last_apply_result", last ? json::to_value(*last) : json::Value(nullptr));
  return json_response(200, json::Value(std::move(o)));
}

Response update_cancel_pending_handler(const local_state::LocalAppState& state) {
  if (auto cleared = data_update::clear_pending(state.app_state_dir); !cleared) {
    return tag_err(500, "pending clear 失敗: " + updater::message_of(cleared.error()));
  }
  json::Object o;
  o.emplace("status", json::Value("cleared"));
  return json_response(200, json::Value(std::move(o)));
}

void add_data_update_routes(Router& router, const local_state::LocalAppState& state) {
  router.add(Method::Get, "/api/data/update/check", Group::B,
             [state](Request&) -> Reply { return update_check_handler(state); });
  router.add(Method::Get, "/api/data/update/pending", Group::B,
             [state](Request&) -> Reply { return update_pending_handler(state); });
  router.add(Method::Get, "/api/data/update/last-apply-result", Group::B,
             [state](Request&) -> Reply { return update_last_apply_result_handler(state); });
  router.add(Method::Post, "/api/data/update/cancel-pending", Group::B,
             [state](Request&) -> Reply { return update_cancel_pending_handler(state); });
}

}  // namespace kovalin::server
