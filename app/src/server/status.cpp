/*
 * Answers the page's status questions from state already in memory and relays rule codes to a
 * remote service. The two proxy handlers check their input first, then hand a prepared request to
 * the blocking pool, where forward reads the service settings, sends it and shapes the answer.
 * Upstream replies that hold JSON keep their meaning, while a failed call or an unreadable body
 * ends in one fixed message. The last two functions read the environment and the disk to choose a
 * local update feed.
 */
#include "server/status.hpp"

#include <charconv>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "app_logging.hpp"
#include "data_loader/availability.hpp"
#include "local_db/store.hpp"
#include "platform/https_client.hpp"
#include "server/db_lock.hpp"
#include "server/router.hpp"
#include "updater.hpp"
#include "zu225_vavivavu/platform/json.hpp"

#ifndef KOVALIN_SOURCE_DIR
// Without a build-supplied folder, the development feed path is taken relative to the working
// directory.
#define KOVALIN_SOURCE_DIR "."
#endif

namespace kovalin::server {

namespace fs = std::filesystem;
using local_state::LocalAppState;
namespace https_client = platform::https_client;

namespace {

/// What the page and the launcher read to know the local server is up.
struct Health {
  // health() sends a default-constructed record, so these initial values are the answer itself.
  std::string mode = "local";
  std::string status = "ok";
  std::string version = "2.1.0";
};

}  // namespace
}  // namespace kovalin::server

namespace zu225_vavivavu::platform::json {

template <>
struct Record<kovalin::server::Health> {
  using T = kovalin::server::Health;
  static constexpr std::string_view name = "Health";
  static constexpr auto fields = json::fields(
      required("mode", &T::mode), required("status", &T::status), required("version", &T::version));
};

}  // namespace zu225_vavivavu::platform::json

namespace kovalin::server {

namespace {

constexpr std::string_view kLogTarget = "kovalin::server";
constexpr std::string_view kServiceDown =
    "サーバーに接続できません。インターネット接続を確認してください。";
constexpr std::string_view kCreateFailed = "ルールコードの保存に失敗しました";
constexpr std::string_view kGetFailed = "コードが確認できませんでした。コードをご確認ください。";

struct RuleService {
  std::string base_url = std::string(kDefaultRuleCodeBaseUrl);
  std::chrono::milliseconds timeout = kDefaultRuleCodeTimeout;
};

/// The service's settings; the defaults for what is absent, unusable, or when
/// the database cannot be reached.
RuleService rule_service(const LocalAppState& state) {
  RuleService out;
  if (!state.db) return out;
  auto db = lock_db(*state.db);
  if (!db) return out;
  if (auto v = local_db::get_setting((*db)->conn(), kRuleCodeBaseUrlKey); v && *v) {
    std::string url = **v;
    while (!url.empty() && url.back() == '/') url.pop_back();
    if (url.starts_with("https://") || url.starts_with("http://")) out.base_url = std::move(url);
  }
  if (auto v = local_db::get_setting((*db)->conn(), kRuleCodeTimeoutMsKey); v && *v) {
    const std::string& t = **v;
    int64_t ms = 0;
    auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), ms);
    // The whole text must be a positive number: "5000" is taken, while "5000ms" stops before the
    // end, "0" fails the last test and an overflowing value sets ec.
    if (ec == std::errc() && ptr == t.data() + t.size() && ms > 0) {
      out.timeout = std::chrono::milliseconds(ms);
    }
  }
  return out;
}

/// Sends one request to the service and shapes its answer for the page.
Response forward(const LocalAppState& state, https_client::Request outgoing, std::string_view path,
                 std::string_view default_error) {
  // Read for each request, so a changed setting applies to the next call. The database guard ends
  // inside rule_service and is not held during the network call.
  const RuleService service = rule_service(state);
  outgoing.url = service.base_url + std::string(path);
  outgoing.timeout = service.timeout;
  auto answer = https_client::send(outgoing);
  std::string failure;
  if (answer) {
    auto value = json::parse(answer->body);
    if (value) {
      // Any success status becomes 200, so an upstream 201 reaches the page as 200.
      if (answer->status >= 200 && answer->status <= 299) return json_response(200, *value);
      const json::Value* error = value->find("error");
      const std::string* text = error ? error->as_string() : nullptr;
      // A 404 passes through as 404; a number outside 100 to 999 becomes 502 before it is narrowed
      // to 16 bits.
      const long status = answer->status >= 100 && answer->status <= 999 ? answer->status : 502;
      return passed_on_error(static_cast<uint16_t>(status), ErrorKind::UpstreamFailed,
                             text ? std::string_view(*text) : default_error);
    }
    // A body that is not JSON counts as a failed call even under status 200; the detail goes to
    // the log, not to the page.
    failure = value.error().text();
  } else {
    failure = answer.error();
  }
  app_logging::logger(kLogTarget)->warn("ルールコード VPS通信エラー: {}", failure);
  return error_answer(ErrorKind::Unavailable, kServiceDown);
}

}  // namespace

Response health() {
  return json_response(200, json::to_text(Health{}));
}

Response update_status_handler(const LocalAppState& state) {
  // Fixed at start-up, so read without a lock; the record's own member
  // order, which the front end's reading of it is written against.
  return json_response(200, json::to_text(*state.update_status));
}

Response data_status_handler(const LocalAppState& state) {
  std::shared_ptr<const data_loader::DataAvailability> availability;
  {
    // The lock covers only the pointer copy. The shared pointer keeps the record alive while it is
    // serialised, even if another one replaces it meanwhile.
    std::shared_lock lock(state.availability->lock);
    availability = state.availability->value;
  }
  if (!availability) return json_response(200, json::to_value(data_loader::DataAvailability{}));
  return json_response(200, json::to_value(*availability));
}

Reply proxy_create_rule(const LocalAppState& state, const Request& request) {
  auto body = read_json<json::Value>(request);
  if (!body) return std::move(body.error());
  https_client::Request outgoing;
  outgoing.method = "POST";
  outgoing.json_body = json::to_text(*body);
  // The closure owns copies of the state and the request, since it may run after this handler's
  // arguments are gone.
  return run_blocking([state, outgoing = std::move(outgoing)]() mutable {
    return forward(state, std::move(outgoing), "/api/rules", kCreateFailed);
  });
}

Reply proxy_get_rule(const LocalAppState& state, const Request& request) {
  auto id = path_text(request, "id");
  if (!id) return std::move(id.error());
  https_client::Request outgoing;
  outgoing.method = "GET";
  std::string path = "/api/rules/" + encode_path_segment(*id);
  return run_blocking([state, outgoing = std::move(outgoing), path = std::move(path)]() mutable {
    return forward(state, std::move(outgoing), path, kGetFailed);
  });
}

std::string encode_path_segment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : text) {
    // Made unsigned before shifting, as a negative char would index outside kHex. Byte 0xE3 gives
    // "%E3", and "." (0x2E) gives "%2E".
    const auto c = static_cast<unsigned char>(ch);
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_' || c == '~';
    if (keep) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

bool use_local_feed() {
  const char* v = std::getenv("ZI225_USE_LOCAL_FEED");
  if (v == nullptr) return false;
  const std::string_view s(v);
  if (s == "1") return true;
  // Keeps the loop below within both four-letter texts.
  if (s.size() != 4) return false;
  constexpr std::string_view kTrue = "true";
  for (size_t i = 0; i < 4; ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kTrue[i]) return false;
  }
  return true;
}

fs::path resolve_feed_dir(const fs::path& instrument_dir) {
  // A file system root is its own parent, so it is used as it stands.
  const fs::path base =
      instrument_dir.has_parent_path() && instrument_dir.parent_path() != instrument_dir
          ? instrument_dir.parent_path()
          : instrument_dir;
  const fs::path first = base / "update_test_feed";
  std::error_code ec;
  // The error_code overload does not throw for file system errors; a failed check counts as
  // absent.
  if (fs::exists(first, ec)) return first;
  const fs::path dev = fs::path(KOVALIN_SOURCE_DIR) / ".." / "data" / "update_test_feed";
  // With neither folder present the first path is returned, so the result need not exist.
  if (!fs::exists(dev, ec)) return first;
  fs::path canonical = fs::canonical(dev, ec);
  if (ec) return dev;
  return canonical;
}

}  // namespace kovalin::server
