/*
 * Serves the HTTP routes of the automatic import: a run asked for by hand, the status, the
 * settings, the ledger of imported files and a hold on replay. Reading a request yields either a
 * value or a finished error reply, which the handler returns as it is. The run is passed to
 * run_heavy, while the other handlers produce their answer within the call. The settings and
 * ledger handlers take the database lock themselves, so a caller must not already hold it.
 */
#include "server/auto_import_api.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app_logging.hpp"
#include "local_db/imported_files.hpp"
#include "server/db_lock.hpp"
#include "server/data_guards.hpp"
#include "server/heavy_runs.hpp"
#include "zu225_vavivavu/models/import_rules.hpp"
#include "zu225_vavivavu/platform/json.hpp"
#include "zu225_vavivavu/platform/text.hpp"

namespace kovalin::server {

namespace {

namespace fs = std::filesystem;
namespace text = zu225_vavivavu::platform::text;
using zu225_vavivavu::models::import_rules::parse_hhmm;

constexpr std::string_view kManualTrigger = "manual";

/// What an exception that ended a pass says.
std::string failure_text(const std::exception_ptr& error) {
  // The pointer must not be null, since rethrowing a null one is undefined; the run handler passes
  // current_exception() from inside its catch.
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    // A thrown value that is not a std::exception carries no text to show.
    return "unknown panic payload";
  }
}

/// The first failed check of a time field, or nothing.
std::optional<std::string> time_problem(std::string_view label, std::string_view value,
                                        bool enabled) {
  const std::string_view t = text::trim_white_space(value);
  if (!t.empty()) {
    // A filled-in time is checked even when its switch is off, so a malformed one is never stored.
    // A blank one is refused only when the switch is on.
    if (!parse_hhmm(t)) return fmt::format("{} の形が違います（HH:MM）: {}", label, t);
    return std::nullopt;
  }
  if (enabled) return fmt::format("{} に時刻を入れてください", label);
  return std::nullopt;
}

/// The ledger's rows as values: their members sorted, as the page has read
/// them.
struct FilesAnswer {
  std::vector<json::Value> files;
};

}  // namespace
}  // namespace kovalin::server

namespace zu225_vavivavu::platform::json {

// Specialised before json::to_text(answer) below needs it, which is why the server namespace is
// closed and opened again around it.
template <>
struct Record<kovalin::server::FilesAnswer> {
  using T = kovalin::server::FilesAnswer;
  static constexpr std::string_view name = "FilesAnswer";
  static constexpr auto fields = json::fields(required("files", &T::files));
};

}  // namespace zu225_vavivavu::platform::json

namespace kovalin::server {

Reply auto_import_run_handler(const local_state::LocalAppState& state, const Request& request,
                              ImportPass pass) {
  auto query = read_query<AutoImportRunQuery>(request);
  if (!query) return std::move(query.error());
  // Checked before run_heavy, so a refused request begins no heavy run.
  if (auto busy = require_data_update_idle(state)) return json_response(*busy);
  std::optional<std::string> allow_gap_sha;
  if (query->allow_gap_sha) {
    // Digests are written in lower case, so the given one is brought to that form: " AB12 "
    // becomes "ab12". A blank value counts as none given.
    std::string sha(text::trim_white_space(*query->allow_gap_sha));
    // The cast to unsigned char matters: tolower is undefined for a negative char, which a
    // non-ASCII byte can be.
    for (char& c : sha) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (!sha.empty()) allow_gap_sha = std::move(sha);
  }
  // The work owns copies of all it uses and refers to nothing in the request, which may be gone
  // when it runs.
  return run_heavy(
      [state, allow_gap_sha = std::move(allow_gap_sha), pass = std::move(pass)]() -> Response {
        try {
          return json_response(200, json::to_value(pass(state, kManualTrigger, allow_gap_sha)));
        } catch (...) {
          // Taken once, so that the log and the answer describe the same exception.
          const std::exception_ptr error = std::current_exception();
          app_logging::report_panic(error);
          return error_answer(ErrorKind::Internal, "自動取込の実行に失敗: " + failure_text(error));
        }
      });
}

Response auto_import_status_handler(const local_state::LocalAppState& state) {
  return json_response(200, auto_import::status(state));
}

Response auto_import_settings_get_handler(const local_state::LocalAppState& state) {
  auto db = lock_db(*state.db);
  if (!db) return std::move(db.error());
  return json_response(200, json::to_value(auto_import::load_settings((*db)->conn())));
}

Response auto_import_settings_put_handler(const local_state::LocalAppState& state,
                                          const Request& request) {
  auto body = read_json<auto_import::AutoImportSettings>(request);
  if (!body) return std::move(body.error());
  const auto_import::AutoImportSettings& sent = *body;

  // The system would cut the folder's name at a NUL and watch another one.
  if (sent.dir.find('\0') != std::string::npos) {
    return error_answer(ErrorKind::InvalidInput, "dir に NUL 文字は使えません");
  }
  // A blank folder is accepted and skips the check below. With the error code overload, a folder
  // that cannot be examined counts as not found instead of throwing.
  const std::string dir(text::trim_white_space(sent.dir));
  std::error_code ec;
  if (!dir.empty() && !fs::is_directory(fs::path(dir), ec)) {
    return error_answer(ErrorKind::InvalidInput, "フォルダが見つかりません: " + sent.dir);
  }
  if (auto problem = time_problem("指定時刻1", sent.time1, sent.time1_enabled)) {
    return error_answer(ErrorKind::InvalidInput, *problem);
  }
  if (auto problem = time_problem("指定時刻2", sent.time2, sent.time2_enabled)) {
    return error_answer(ErrorKind::InvalidInput, *problem);
  }

  // Reached only when every check has passed. The trimmed copy is both saved and sent back, so the
  // page sees the values as stored.
  auto_import::AutoImportSettings stored = sent;
  stored.dir = dir;
  stored.name_prefix = std::string(text::trim_white_space(sent.name_prefix));
  stored.time1 = std::string(text::trim_white_space(sent.time1));
  stored.time2 = std::string(text::trim_white_space(sent.time2));
  {
    // Locked only after the folder check, so a slow file system does not keep others from the
    // database; the scope ends the lock before the answer is built.
    auto db = lock_db(*state.db);
    if (!db) return std::move(db.error());
    if (auto saved = auto_import::save_settings((*db)->conn(), stored); !saved) {
      return error_answer(ErrorKind::Internal, "設定の保存に失敗: " + saved.error());
    }
  }
  return json_response(200, json::to_value(stored));
}

// Never fails: a missing, empty, non-numeric or overflowing value gives the default, and a number
// is clamped. "+25" is read as 25, "0" becomes 1, and "-5" or "++5" gives the default.
uint64_t files_limit(const std::optional<std::string>& value) {
  if (!value) return kDefaultFilesLimit;
  std::string_view digits = *value;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return kDefaultFilesLimit;
  uint64_t n = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return kDefaultFilesLimit;
    const auto d = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, so n * 10 + d cannot wrap. With n = 1844674407370955161, a next
    // digit of 5 just fits, while 6 gives the default, not the maximum.
    if (n > (UINT64_MAX - d) / 10) return kDefaultFilesLimit;
    n = n * 10 + d;
  }
  return std::clamp<uint64_t>(n, 1, kMaxFilesLimit);
}

Response auto_import_files_handler(const local_state::LocalAppState& state,
                                   const Request& request) {
  auto query = read_query<AutoImportFilesQuery>(request);
  if (!query) return std::move(query.error());
  const uint64_t limit = files_limit(query->limit);
  FilesAnswer answer;
  // The ledger is a convenience view: a database that cannot be read shows
  // an empty one rather than an error.
  if (auto db = lock_db(*state.db)) {
    auto listed = local_db::list_imported_files((*db)->conn(), static_cast<int64_t>(limit));
    if (listed) {
      for (const local_db::ImportedFile& f : *listed) answer.files.push_back(json::to_value(f));
    }
  }
  // The status is 200 even when the lock or the listing failed, so a client cannot tell that case
  // from an empty ledger.
  return json_response(200, json::to_text(answer));
}

Reply auto_import_hold_handler(const local_state::LocalAppState& state, const Request& request) {
  auto body = read_json<AutoImportHoldRequest>(request);
  if (!body) return std::move(body.error());
  state.auto_import->hold_replay(body->seconds);
  return ok_answer();
}

// Each lambda keeps its own copy of the state, because the routes outlive this call. The explicit
// Reply return type converts the plain Response that some handlers give.
void add_auto_import_routes(Router& router, const local_state::LocalAppState& state) {
  router.add(Method::Post, "/api/data/auto-import/run", Group::B,
             [state](Request& req) { return auto_import_run_handler(state, req); });
  router.add(Method::Get, "/api/data/auto-import/status", Group::B,
             [state](Request&) -> Reply { return auto_import_status_handler(state); });
  router.add(Method::Get, "/api/data/auto-import/settings", Group::B,
             [state](Request&) -> Reply { return auto_import_settings_get_handler(state); });
  router.add(
      Method::Put, "/api/data/auto-import/settings", Group::B,
      [state](Request& req) -> Reply { return auto_import_settings_put_handler(state, req); });
  router.add(Method::Get, "/api/data/auto-import/files", Group::B,
             [state](Request& req) -> Reply { return auto_import_files_handler(state, req); });
  router.add(Method::Post, "/api/data/auto-import/hold", Group::B,
             [state](Request& req) { return auto_import_hold_handler(state, req); });
}

}  // namespace kovalin::server

// The codecs of the records the header declares (json::Compiled).
namespace zu225_vavivavu::platform::json {

// Explicit instantiation places the code of these codecs in this translation unit; read_json and
// read_query above use the three records.
template struct Compiled<kovalin::server::AutoImportHoldRequest>;
template struct Compiled<kovalin::server::AutoImportRunQuery>;
template struct Compiled<kovalin::server::AutoImportFilesQuery>;

}  // namespace zu225_vavivavu::platform::json
