#pragma once
// The serving half of the loader thread: with the data loaded it builds the
// shared state, starts the local server, waits until the server accepts
// connections, switches the user from the splash window to the main window,
// starts the automatic-import ticker and then keeps all of it running until
// the process is asked to stop.
//
// Log target: "kovalin".

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "imports/auto_import_ticker.hpp"
#include "loader.hpp"
#include "local_state.hpp"
#include "market_data.hpp"
#include "platform/stop_signals.hpp"
#include "server/listener.hpp"
#include "server/runtime.hpp"
#include "shell.hpp"

namespace kovalin::loader {

inline constexpr int kProbeAttempts = 50;
inline constexpr std::chrono::milliseconds kProbeTimeout{100};
inline constexpr std::chrono::milliseconds kProbePause{100};
/// Between pointing the main window at the server and showing it.
inline constexpr std::chrono::milliseconds kShowDelay{500};

/// Nanoseconds since 1970 with the lowest bit cleared (an even counter: no
/// swap under way); 0 for a time before 1970.
uint64_t initial_data_seq(std::chrono::system_clock::time_point now);

/// The one shared state of the process, from the loaded values: fresh
/// run-time records (idle optimisation, no flag set, no day features, an
/// empty replay manager, the automatic import's defaults) and the counter
/// of initial_data_seq() for now.
local_state::LocalAppState build_state(LoadedData loaded);

/// True once a TCP connection to 127.0.0.1:`port` was made (and closed at
/// once) within `attempts` tries of kProbeTimeout, kProbePause apart.
bool probe_port(uint16_t port, int attempts = kProbeAttempts);

/// Between two looks at the market-data write flag while a stop waits for
/// the write in progress.
inline constexpr std::chrono::milliseconds kWritePollPause{20};

struct ServeOptions {
  uint16_t port = server::kPort;
  imports::auto_import_ticker::Options ticker;
  /// Blocks until the process is asked to stop.
  std::function<int()> wait_for_stop = platform::stop_signals::wait;
  /// After a clean stop the loader thread keeps the database locked until
  /// the process has ended, so that no straggling task reaches the closed
  /// connection; a test returns instead.
  bool park_after_stop = true;
};

/// The running server and ticker. Destroying it stops both; the program
/// never does.
class Serving {
 public:
  Serving(local_state::LocalAppState state, std::shared_ptr<server::Runtime> runtime,
          std::unique_ptr<server::Server> server);
  ~Serving();
  Serving(const Serving&) = delete;
  Serving& operator=(const Serving&) = delete;

  const local_state::LocalAppState& state() const { return state_; }
  uint16_t port() const;

  /// The clean stop: the listener closed and its connections dropped, so no
  /// new request is taken; then the market-data write flag taken, which
  /// waits for the write in progress to end and keeps any other (the
  /// automatic import) from starting; then the database locked, which waits
  /// for the transaction in progress, and closed. The database stays locked
  /// as long as this record lives.
  void stop_cleanly();

 private:
  void stop_server();

  local_state::LocalAppState state_;
  std::shared_ptr<server::Runtime> runtime_;
  std::unique_ptr<server::Server> server_;
  std::thread server_thread_;
  std::optional<market_data::MarketDataWriteGuard> write_flag_;
  std::unique_lock<std::mutex> db_lock_;
};

/// Everything up to the ticker's start. When the server runtime cannot be
/// built or the port cannot be bound, the start-up error box is shown and
/// the app asked to exit with code 1: nothing comes back then except from a
/// stand-in whose exit returns.
std::unique_ptr<Serving> start_serving(shell::App& app, LoadedData loaded,
                                       const ServeOptions& options = {});

/// start_serving(), then waits for the stop (options.wait_for_stop), stops
/// cleanly and asks the app to exit with code 0. Where start_serving() gave
/// nothing it returns at once; after a stop it parks for good unless
/// options.park_after_stop is off.
void serve(shell::App& app, LoadedData loaded, const ServeOptions& options = {});

/// The loader thread: loading, then serving. Does not return while the
/// process runs.
void run_loader(shell::App& app);

}  // namespace kovalin::loader
