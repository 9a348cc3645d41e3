#pragma once
// The worker of one interactive replay session: a thread named
// "r2-runner-host" that owns one bar-stepping replay and serves its commands
// one at a time, each answered on its own one-shot reply channel.
//
// The command channel is unbounded and may have many senders; the worker
// ends on Shutdown or when every sender is gone. A reply is sent without
// blocking and dropped when nobody waits for it any more. Its receiving end
// is awaited through a callback, so that a server can adapt it to whatever
// it awaits with.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "zu225_vavivavu/models/market_data.hpp"
#include "zu225_vavivavu/platform/json/record.hpp"
#include "zu225_vavivavu/platform/json/value.hpp"
#include "zu225_vavivavu/r2/replay_driver.hpp"
#include "zu225_vavivavu/r2/types.hpp"

namespace zu225_vavivavu::r2::runner_host {

inline constexpr const char* kWorkerThreadName = "r2-runner-host";
inline constexpr const char* kWorkerTerminated = "runner-host worker already terminated";
inline constexpr const char* kReplyDropped = "runner-host worker dropped reply channel";

/// The worker's answer to one command.
struct StepReply {
  std::optional<int64_t> current_datetime_i14{};
  std::optional<uint64_t> current_bar_index{};
  std::optional<uint64_t> total_bars{};
  std::optional<double> hl_band_high{};
  std::optional<double> hl_band_low{};
  /// The events written during this command, in event order.
  std::vector<platform::json::Value> events{};
  std::optional<std::string> error{};
  std::optional<types::ActivePositionView> position{};
  uint64_t elapsed_bars = 0;
  bool reached_end = false;

  /// No events, nothing driven, not at the end.
  static StepReply failed(std::string error);
};

// ---------------------------------------------------------------------------
// One-shot reply channel

/// Why no reply came: the sender was dropped without sending.
struct ReplyDropped {};

class ReplySender;
class ReplyReceiver;

namespace detail {
struct ReplySlot {
  std::mutex mutex;
  std::optional<std::expected<StepReply, ReplyDropped>> value;
  std::function<void(std::expected<StepReply, ReplyDropped>)> callback;
  bool receiver_alive = true;
};
}  // namespace detail

std::pair<ReplySender, ReplyReceiver> make_reply_channel();

class ReplySender {
 public:
  ReplySender(ReplySender&&) noexcept = default;
  ReplySender& operator=(ReplySender&&) noexcept;
  ReplySender(const ReplySender&) = delete;
  ReplySender& operator=(const ReplySender&) = delete;
  /// Without a send, the receiver learns that the reply was dropped.
  ~ReplySender();

  /// Never blocks; the reply is dropped when the receiver is gone. Answers
  /// whether a receiver was still there.
  bool send(StepReply reply) &&;

 private:
  friend std::pair<ReplySender, ReplyReceiver> make_reply_channel();
  explicit ReplySender(std::shared_ptr<detail::ReplySlot> slot) : slot_(std::move(slot)) {}
  void complete(std::expected<StepReply, ReplyDropped> value);
  std::shared_ptr<detail::ReplySlot> slot_;
};

class ReplyReceiver {
 public:
  ReplyReceiver(ReplyReceiver&&) noexcept = default;
  ReplyReceiver& operator=(ReplyReceiver&&) noexcept = default;
  ReplyReceiver(const ReplyReceiver&) = delete;
  ReplyReceiver& operator=(const ReplyReceiver&) = delete;
  ~ReplyReceiver();

  /// `done` runs once with the reply or ReplyDropped: at once when it is
  /// already there, else on the sender's thread when it comes.
  void on_ready(std::function<void(std::expected<StepReply, ReplyDropped>)> done) &&;
  /// Waits for the reply.
  std::expected<StepReply, ReplyDropped> wait() &&;

 private:
  friend std::pair<ReplySender, ReplyReceiver> make_reply_channel();
  explicit ReplyReceiver(std::shared_ptr<detail::ReplySlot> slot) : slot_(std::move(slot)) {}
  std::shared_ptr<detail::ReplySlot> slot_;
};

// ---------------------------------------------------------------------------
// Commands and their channel

struct StepCommand {
  uint64_t n = 0;
  ReplySender reply;
};
struct FinishCommand {
  ReplySender reply;
};
struct SnapshotCommand {
  ReplySender reply;
};
struct ShutdownCommand {};

using RunnerCommand = std::variant<StepCommand, FinishCommand, SnapshotCommand, ShutdownCommand>;

namespace detail {
struct CommandQueue {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<RunnerCommand> commands;
  size_t senders = 0;
  bool receiver_alive = true;
};
}  // namespace detail

class CommandReceiver;

/// One sending end; copies are further senders.
class CommandSender {
 public:
  CommandSender(const CommandSender& other);
  CommandSender& operator=(const CommandSender& other);
  CommandSender(CommandSender&& other) noexcept : queue_(std::move(other.queue_)) {}
  CommandSender& operator=(CommandSender&& other) noexcept;
  ~CommandSender();

  /// Fails, handing the command back, when the receiving end is gone.
  std::expected<void, RunnerCommand> send(RunnerCommand command) const;

 private:
  friend std::pair<CommandSender, CommandReceiver> make_command_channel();
  explicit CommandSender(std::shared_ptr<detail::CommandQueue> queue);
  void release();
  std::shared_ptr<detail::CommandQueue> queue_;
};

/// The one receiving end; dropping it drops the queued commands.
class CommandReceiver {
 public:
  CommandReceiver(CommandReceiver&&) noexcept = default;
  CommandReceiver& operator=(CommandReceiver&&) noexcept = default;
  CommandReceiver(const CommandReceiver&) = delete;
  CommandReceiver& operator=(const CommandReceiver&) = delete;
  ~CommandReceiver();

  /// The next command; none once every sender is gone and the queue is empty.
  std::optional<RunnerCommand> recv();

 private:
  friend std::pair<CommandSender, CommandReceiver> make_command_channel();
  explicit CommandReceiver(std::shared_ptr<detail::CommandQueue> queue) : queue_(std::move(queue)) {}
  std::shared_ptr<detail::CommandQueue> queue_;
};

std::pair<CommandSender, CommandReceiver> make_command_channel();

// ---------------------------------------------------------------------------
// Handle and host

/// What the session endpoints hold to talk to a worker.
class RunnerHandle {
 public:
  explicit RunnerHandle(CommandSender sender) : sender_(std::move(sender)) {}

  using Done = std::function<void(StepReply)>;
  /// Sends Step (Finish) and hands `done` the reply; a worker that has ended
  /// or dropped the reply channel gives a failed reply naming which.
  void step(uint64_t n, Done done) const;
  void finish(Done done) const;

 private:
  void send(RunnerCommand command, ReplyReceiver receiver, Done done) const;
  CommandSender sender_;
};

class RunnerHost {
 public:
  /// Starts the worker on `runtime` under `run_id`; a refused thread start
  /// gives "spawn r2 runner-host worker thread: {}".
  static std::expected<RunnerHost, std::string> spawn(
      std::shared_ptr<const replay_driver::ReplayRuntimeData> runtime, std::string run_id);

  RunnerHost(RunnerHost&& other) noexcept;
  RunnerHost& operator=(RunnerHost&& other) noexcept;
  RunnerHost(const RunnerHost&) = delete;
  RunnerHost& operator=(const RunnerHost&) = delete;
  /// Shuts the worker down and waits for it.
  ~RunnerHost();

  RunnerHandle handle() const { return RunnerHandle(sender_); }
  /// Sends Shutdown and waits for the worker to end; later calls only send.
  void shutdown();
  bool alive() const { return worker_.has_value(); }
  /// "RunnerHost { alive: true }".
  std::string debug_text() const;

 private:
  RunnerHost(CommandSender sender, std::shared_ptr<const std::vector<models::market_data::OhlcBar>> bars)
      : sender_(std::move(sender)), bars_(std::move(bars)) {}
  CommandSender sender_;
  std::shared_ptr<const std::vector<models::market_data::OhlcBar>> bars_;
  std::optional<std::thread> worker_;
};

/// The worker's loop: builds the drive state, then serves commands until
/// Shutdown or until every sender is gone.
void worker_main(std::shared_ptr<const replay_driver::ReplayRuntimeData> runtime, std::string run_id,
                 CommandReceiver commands);

}  // namespace zu225_vavivavu::r2::runner_host
