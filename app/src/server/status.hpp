#pragma once
// The small status endpoints of the local API, the forwarding of rule sets
// to the product's rule-code service, and the choice of the update feed.
//
// The rule-code service's base address and time-out are settings of local.db
// (`kRuleCodeBaseUrlKey`, `kRuleCodeTimeoutMsKey`); absent or unusable values
// give the defaults below.

#include <chrono>
#include <filesystem>
#include <string_view>

#include "local_state.hpp"
#include "server/http.hpp"

namespace kovalin::server {

inline constexpr std::string_view kRuleCodeBaseUrlKey = "rule_code.base_url";
inline constexpr std::string_view kRuleCodeTimeoutMsKey = "rule_code.timeout_ms";
inline constexpr std::string_view kDefaultRuleCodeBaseUrl = "https://rules.kovalin.jp";
inline constexpr std::chrono::milliseconds kDefaultRuleCodeTimeout{5000};

/// 200 {"mode":"local","status":"ok","version":"2.1.0"}.
Response health();
/// 200 with the start-up update check's record.
Response update_status_handler(const local_state::LocalAppState& state);
/// 200 with the current data availability.
Response data_status_handler(const local_state::LocalAppState& state);

/// POST /api/rules: the JSON body to the service; its answer back.
Reply proxy_create_rule(const local_state::LocalAppState& state, const Request& request);
/// GET /api/rules/:id: the code, as one path segment, to the service.
Reply proxy_get_rule(const local_state::LocalAppState& state, const Request& request);

/// Percent-encodes every byte but ASCII letters, digits, "-", "_" and "~", so
/// that the text stays one path segment ("." and ".." included).
std::string encode_path_segment(std::string_view text);

/// True when ZI225_USE_LOCAL_FEED is "1" or "true" in any ASCII letter case.
bool use_local_feed();
/// The local update feed's folder for this instrument folder.
std::filesystem::path resolve_feed_dir(const std::filesystem::path& instrument_dir);

}  // namespace kovalin::server
