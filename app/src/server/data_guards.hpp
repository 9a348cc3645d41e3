#pragma once
// The server's refusals over the market-data state: a data update running,
// no data in place, another writer. The state itself is market_data.hpp,
// whose names the server goes on using as its own.

#include <optional>
#include <variant>

#include "local_state.hpp"
#include "market_data.hpp"
#include "server/error_response.hpp"

namespace kovalin::server {

using namespace market_data;  // NOLINT(google-build-using-namespace)

/// 503 "data_update_in_progress" while a data update is being applied.
std::optional<ErrorResponse> require_data_update_idle(const LocalAppState& state);
/// 503 "data_unavailable" when the files are not in place and no bars are
/// loaded.
std::optional<ErrorResponse> require_data_ready(const LocalAppState& state);

/// The write guard, or 503 while a data update runs (the write flag is then
/// left alone), or 409 while another writer holds it or once writes are
/// refused until restart.
std::variant<MarketDataWriteGuard, ErrorResponse> acquire_market_data_write(
    const LocalAppState& state);

/// The write guard even while writes are refused, for bringing moved data
/// back; 503 while a data update runs, 409 while another writer holds it.
std::variant<MarketDataWriteGuard, ErrorResponse> acquire_market_data_write_to_return(
    const LocalAppState& state);

}  // namespace kovalin::server
