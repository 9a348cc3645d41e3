/*
 * Turns loaded market data into a running local server and shows it in the main window. Control
 * runs from run_loader() through serve() to start_serving(), which builds the state, binds the
 * port, starts the server thread, probes the port, swaps the windows and starts the ticker. The
 * state is a record of shared pointers, so the copies given to the server, the ticker and Serving
 * reach the same cells and flags. Stopping has a fixed order: server first, then the write flag,
 * then the database.
 */
#include "loader/serving.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>

#include "app_logging.hpp"
#include "auto_import/shared.hpp"
#include "commands.hpp"
#include "data_loader/availability.hpp"
#include "data_loader/meta.hpp"
#include "data_update.hpp"
#include "day_features_cache.hpp"
#include "local_state/db.hpp"
#include "platform/png.hpp"
#include "server/api.hpp"
#include "shell/app_icon.hpp"
#include "updater.hpp"
#include "zu225_vavivavu/models/visible_range.hpp"
#include "zu225_vavivavu/r2/replay_session.hpp"

namespace kovalin::loader {

namespace ls = local_state;
using Clock = std::chrono::steady_clock;

namespace {

std::shared_ptr<spdlog::logger> log() {
  return app_logging::logger("kovalin");
}

/// One try: connected within the time-out.
bool connect_once(uint16_t port) {
  // Non-blocking, so that connect() returns at once and the poll below sets the time limit.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  if (!connected && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int ready = 0;
    // A signal that interrupts the poll starts it again with the full time-out, so one try can
    // last longer than kProbeTimeout.
    do {
      ready = ::poll(&p, 1, static_cast<int>(kProbeTimeout.count()));
    } while (ready < 0 && errno == EINTR);
    // A refused connection also ends the poll with one ready descriptor; only SO_ERROR tells it
    // from an accepted one.
    int error = 0;
    socklen_t len = sizeof error;
    connected =
        ready == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0;
  }
  ::close(fd);
  return connected;
}

/// Refuses to go on: the start-up error box, then the exit with code 1.
void end_start_up(shell::App& app, const std::string& failure) {
  // Recorded before the box is shown, so the failure is already reported while the box waits for
  // the user.
  app_logging::report_panic(failure, std::source_location::current());
  show_error_dialog(app, kStartupErrorTitle, failure);
  app.exit(1);
}

}  // namespace

uint64_t initial_data_seq(std::chrono::system_clock::time_point now) {
  const auto since_epoch = now.time_since_epoch();
  // A negative count cast to unsigned would become a huge counter value.
  if (since_epoch.count() < 0) return 0;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  // Clears only bit 0: 1001 becomes 1000, and 1000 stays as it is.
  return static_cast<uint64_t>(ns) & ~uint64_t{1};
}

// Empties `loaded` member by member into newly allocated cells. Every cell must be allocated here,
// since copies of the state made later share these pointers and would not see a cell added to just
// one of them.
ls::LocalAppState build_state(LoadedData loaded) {
  ls::LocalAppState s;
  // The lock guards a pointer to the cache, so the whole cache can be replaced by changing that
  // one pointer.
  s.bars_1m = std::make_shared<ls::RwLocked<std::shared_ptr<ls::Bars1mCache>>>();
  s.bars_1m->value = std::make_shared<ls::Bars1mCache>(std::move(loaded.bars_1m));
  s.sessions = std::make_shared<ls::RwLocked<std::shared_ptr<const ls::SessionList>>>();
  s.sessions->value = std::make_shared<const ls::SessionList>(std::move(loaded.sessions));
  s.db = std::make_shared<ls::SharedDb>(std::move(loaded.db));
  s.tf_cache = std::make_shared<ls::RwLocked<std::shared_ptr<ls::TfMap>>>();
  s.tf_cache->value = std::make_shared<ls::TfMap>(std::move(loaded.tf_cache));
  s.bars_1s = std::move(loaded.bars_1s);
  s.optimize_progress = std::make_shared<ls::OptimizeProgress>();
  s.data_update_in_progress = std::make_shared<std::atomic<bool>>(false);
  s.meta = std::make_shared<ls::MutexLocked<data_loader::DataMeta>>();
  s.meta->value = std::move(loaded.meta);
  s.market_root_dir = std::move(loaded.market_root_dir);
  s.instrument_dir = std::move(loaded.instrument_dir);
  s.instrument_id = std::move(loaded.instrument_id);
  s.app_state_dir = std::move(loaded.app_state_dir);
  s.update_status = std::make_shared<const updater::UpdateStatus>(std::move(loaded.update_status));
  s.availability =
      std::make_shared<ls::RwLocked<std::shared_ptr<const data_loader::DataAvailability>>>();
  s.availability->value =
      std::make_shared<const data_loader::DataAvailability>(std::move(loaded.availability));
  s.last_apply_result =
      std::make_shared<ls::MutexLocked<std::optional<data_update::LastApplyResult>>>();
  s.last_apply_result->value = std::move(loaded.last_apply_result);
  s.replay_sessions =
      std::make_shared<ls::MutexLocked<zu225_vavivavu::r2::replay_session::ReplaySessionManager>>();
  s.replay_sessions->value = zu225_vavivavu::r2::replay_session::ReplaySessionManager::create();
  s.integrity_warning = std::make_shared<ls::MutexLocked<std::optional<std::string>>>();
  s.integrity_warning->value = std::move(loaded.integrity_warning);
  s.data_seq =
      std::make_shared<std::atomic<uint64_t>>(initial_data_seq(std::chrono::system_clock::now()));
  s.day_features = day_features_cache::new_cell();
  s.visible_start = std::make_shared<ls::RwLocked<std::optional<ls::VisibleStart>>>();
  s.visible_start->value = std::move(loaded.visible_start);
  s.market_data_writing = std::make_shared<std::atomic<bool>>(false);
  // A write the start could not finish or undo leaves data that may
  // disagree: nothing more is written over them until the next start.
  s.restart_required =
      std::make_shared<std::atomic<bool>>(loaded.write_recovery_failure.has_value());
  s.market_data_moved_to =
      std::make_shared<kovalin::local_state::MutexLocked<std::optional<std::filesystem::path>>>();
  s.auto_import = std::make_shared<auto_import::AutoImportShared>();
  return s;
}

// With the default 50 tries the worst case is 50 × (100 + 100) ms = 10 s; refused connections fail
// at once, which makes it about 5 s. The pause also follows the last failed try, and zero attempts
// give false without connecting.
bool probe_port(uint16_t port, int attempts) {
  for (int i = 0; i < attempts; ++i) {
    if (connect_once(port)) return true;
    std::this_thread::sleep_for(kProbePause);
  }
  return false;
}

Serving::Serving(ls::LocalAppState state, std::shared_ptr<server::Runtime> runtime,
                 std::unique_ptr<server::Server> server)
    : state_(std::move(state)), runtime_(std::move(runtime)), server_(std::move(server)) {
  // The thread holds a bare pointer to the server, so the server must outlive it; stop_server()
  // joins the thread before server_ is destroyed.
  server_thread_ = app_logging::spawn([server = server_.get()] { server->run(); });
}

Serving::~Serving() {
  // The server thread has ended before this record lets go of the runtime. The members then go in
  // reverse order, so db_lock_ is released while state_ still keeps its mutex alive.
  stop_server();
  runtime_.reset();
}

void Serving::stop_server() {
  server_->stop();
  // After stop_cleanly() the destructor comes here again; joining a thread already joined would
  // throw.
  if (server_thread_.joinable()) server_thread_.join();
}

void Serving::stop_cleanly() {
  stop_server();
  log()->info("Server stopped: no new requests are taken");
  // Polls without a time limit; `waited` keeps the log to one line however long the write takes.
  for (bool waited = false;; waited = true) {
    if (auto taken = market_data::take_write_flag(state_)) {
      write_flag_.emplace(std::move(*taken));
      break;
    }
    if (!waited) log()->info("Waiting for the market-data write in progress to end");
    std::this_thread::sleep_for(kWritePollPause);
  }
  // Locked only after the flag is held: a writer that still needs the database can finish, whereas
  // locking first could leave both sides waiting for each other.
  db_lock_ = std::unique_lock(state_.db->mutex);
  // Closing here, not at exit, so that what SQLite still holds is written
  // back while the process is whole; the lock kept keeps every later user
  // off the closed connection.
  { local_db::Connection closed = std::move(state_.db->conn); }
  log()->info("local.db closed");
}

uint16_t Serving::port() const {
  return server_->port();
}

std::unique_ptr<Serving> start_serving(shell::App& app, LoadedData loaded,
                                       const ServeOptions& options) {
  // Read before `loaded` is moved away in the next statement.
  const Clock::time_point started = loaded.started;
  ls::LocalAppState state = build_state(std::move(loaded));
  log()->info(
      "All data loaded in {}ms",
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count());

  auto runtime = server::Runtime::build();
  if (!runtime) {
    end_start_up(app, runtime.error());
    return nullptr;
  }
  auto listener = server::bind_listener(options.port);
  if (!listener) {
    // Most often a Kovalin still running holds the port.
    show_error_dialog(
        app, kStartupErrorTitle,
        "Kovalin を起動できませんでした。\n別の Kovalin がまだ動いている可能性があります。\n"
        "すべての Kovalin を終了してから、もう一度起動してください。\n\n"
        "(タスクマネージャーから kovalin.exe を終了することができます)\n\n詳細: " +
            listener.error());
    // Where exit() returns, the null result tells serve() that there is nothing to wait for or
    // stop.
    app.exit(1);
    return nullptr;
  }
  // Asked now because the listener is moved into the server below.
  const uint16_t port = listener->port();
  log()->info("Server bound on port {}", port);

  auto serving = std::make_unique<Serving>(
      state, *runtime, server::prepare_server(std::move(*listener), state, app));

  // Holds back the window switch until the server accepts or the tries run out; start-up goes on
  // in either case.
  probe_port(port);
  log()->info("Server ready, switching to main window");

  if (app.has_window(shell::kMainLabel)) {
    // An icon that cannot be decoded is passed over and the window keeps the one it has.
    if (auto icon = platform::png::decode(shell::app_icon::png())) {
      app.set_icon(shell::kMainLabel, std::move(*icon));
    }
    app.navigate(shell::kMainLabel, "http://127.0.0.1:" + std::to_string(port) + "/");
    std::this_thread::sleep_for(kShowDelay);
    app.show(shell::kMainLabel);
    app.focus(shell::kMainLabel);
  }
  // Closed after the main window is shown, so the splash stays up during the delay above.
  if (app.has_window(shell::kSplashLabel)) app.close(shell::kSplashLabel);

  imports::auto_import_ticker::start(*runtime, app, state, options.ticker);
  return serving;
}

void serve(shell::App& app, LoadedData loaded, const ServeOptions& options) {
  auto serving = start_serving(app, std::move(loaded), options);
  if (!serving) return;
  const int signal = options.wait_for_stop();
  log()->info("Stop requested (signal {}): stopping cleanly", signal);
  serving->stop_cleanly();
  app.exit(0);
  // Returning destroys `serving` and with it the database lock; parking below keeps both alive on
  // this stack.
  if (!options.park_after_stop) return;
  // The process ends from the main thread; the closed database stays locked
  // until then.
  std::mutex never;
  // Nothing notifies the condition and its predicate is always false, so even a spurious wake-up
  // goes back to waiting.
  std::unique_lock lock(never);
  std::condition_variable forever;
  forever.wait(lock, [] { return false; });
}

void run_loader(shell::App& app) {
  auto loaded = load_or_exit(app);
  // Reached without data only where the exit asked for by load_or_exit() returned.
  if (!loaded) return;
  serve(app, std::move(*loaded));
}

}  // namespace kovalin::loader
