/*
 * Runs a replay on its own worker thread and lets other threads drive it through a command queue.
 * A RunnerHandle pairs a request with a one-shot reply channel and queues it; worker_main takes
 * commands in order, applies them to its WorkerState and completes the reply. WorkerState is
 * touched by the worker thread alone and so has no lock, while the command queue and the reply
 * slots are shared and carry their own mutexes. RunnerHost owns the thread, and its shutdown
 * queues a stop command and then joins.
 */
#include "zu225_vavivavu/r2/runner_host.hpp"

#include <pthread.h>

#include <algorithm>
#include <exception>
#include <limits>
#include <system_error>

#include "zu225_vavivavu/r2/errors.hpp"
#include "zu225_vavivavu/r2/event_sink.hpp"

namespace zu225_vavivavu::r2::runner_host {

using replay_driver::ReplayRuntimeData;

StepReply StepReply::failed(std::string error) {
  StepReply r;
  r.error = std::move(error);
  return r;
}

// ---------------------------------------------------------------------------
// One-shot reply channel

std::pair<ReplySender, ReplyReceiver> make_reply_channel() {
  // Both ends share one slot, which lives until the later of them lets go, so either end may be
  // destroyed first.
  auto slot = std::make_shared<detail::ReplySlot>();
  return {ReplySender(slot), ReplyReceiver(slot)};
}

ReplySender& ReplySender::operator=(ReplySender&& other) noexcept {
  if (this != &other) {
    // A reply this sender still owes is completed as dropped before the new slot moves in, or its
    // receiver would wait forever.
    if (slot_) complete(std::unexpected(ReplyDropped{}));
    slot_ = std::move(other.slot_);
  }
  return *this;
}

ReplySender::~ReplySender() {
  if (slot_) complete(std::unexpected(ReplyDropped{}));
}

// Tells whether the receiver was still there just before delivery. The inner scope has to end
// before complete(), which locks the same mutex again.
bool ReplySender::send(StepReply reply) && {
  if (!slot_) return false;
  bool alive = false;
  {
    std::lock_guard lock(slot_->mutex);
    alive = slot_->receiver_alive;
  }
  complete(std::move(reply));
  return alive;
}

// Moving slot_ out first marks this sender as spent, so its destructor does not answer a second
// time. The value goes to a callback that is already registered, or is parked in the slot for a
// later on_ready(). The callback runs after the lock is released, so it never holds up the other
// end.
void ReplySender::complete(std::expected<StepReply, ReplyDropped> value) {
  std::shared_ptr<detail::ReplySlot> slot = std::move(slot_);
  std::function<void(std::expected<StepReply, ReplyDropped>)> callback;
  {
    std::lock_guard lock(slot->mutex);
    if (!slot->receiver_alive) return;
    if (slot->callback) {
      callback = std::move(slot->callback);
      slot->callback = nullptr;
    } else {
      slot->value = std::move(value);
    }
  }
  if (callback) callback(std::move(value));
}

// Marks the receiver as gone, so a later value is discarded instead of stored. on_ready() empties
// slot_, so a receiver that has registered a callback leaves here at once and the reply still gets
// through.
ReplyReceiver::~ReplyReceiver() {
  if (!slot_) return;
  std::lock_guard lock(slot_->mutex);
  if (!slot_->callback) slot_->receiver_alive = false;
}

// Covers both orders of arrival: a stored value runs `done` at once on the calling thread,
// otherwise `done` runs later on the thread that completes the reply. Testing for a value and
// storing the callback under one lock keeps a reply from slipping in between. The receiver must
// not have been used up before.
void ReplyReceiver::on_ready(std::function<void(std::expected<StepReply, ReplyDropped>)> done) && {
  std::shared_ptr<detail::ReplySlot> slot = std::move(slot_);
  std::optional<std::expected<StepReply, ReplyDropped>> ready;
  {
    std::lock_guard lock(slot->mutex);
    if (slot->value) {
      ready = std::move(slot->value);
      slot->value.reset();
    } else {
      slot->callback = std::move(done);
    }
  }
  if (ready) done(std::move(*ready));
}

// Blocks on top of on_ready(). The callback shares ownership of the Waiter because it may still be
// releasing the mutex when this function returns. A dropped sender ends the wait too, with
// ReplyDropped.
std::expected<StepReply, ReplyDropped> ReplyReceiver::wait() && {
  struct Waiter {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<std::expected<StepReply, ReplyDropped>> value;
  };
  auto waiter = std::make_shared<Waiter>();
  std::move(*this).on_ready([waiter](std::expected<StepReply, ReplyDropped> v) {
    std::lock_guard lock(waiter->mutex);
    waiter->value = std::move(v);
    waiter->cv.notify_one();
  });
  std::unique_lock lock(waiter->mutex);
  // The predicate also covers a reply that came before the wait began, whose notification nobody
  // heard.
  waiter->cv.wait(lock, [&] { return waiter->value.has_value(); });
  return std::move(*waiter->value);
}

// ---------------------------------------------------------------------------
// Command channel

std::pair<CommandSender, CommandReceiver> make_command_channel() {
  auto queue = std::make_shared<detail::CommandQueue>();
  return {CommandSender(queue), CommandReceiver(queue)};
}

// The sender count is how the receiver learns that no more commands can come, so a sender built
// from a queue or copied adds one, and release() takes one off.
CommandSender::CommandSender(std::shared_ptr<detail::CommandQueue> queue) : queue_(std::move(queue)) {
  std::lock_guard lock(queue_->mutex);
  ++queue_->senders;
}

CommandSender::CommandSender(const CommandSender& other) : queue_(other.queue_) {
  if (!queue_) return;
  std::lock_guard lock(queue_->mutex);
  ++queue_->senders;
}

CommandSender& CommandSender::operator=(const CommandSender& other) {
  if (this != &other) *this = CommandSender(other);
  return *this;
}

CommandSender& CommandSender::operator=(CommandSender&& other) noexcept {
  if (this != &other) {
    // Gives back the count on the old queue. The count on the new queue travels with the pointer,
    // so it stays unchanged.
    release();
    queue_ = std::move(other.queue_);
  }
  return *this;
}

CommandSender::~CommandSender() { release(); }

// Wakes the receiver because its wait also ends at zero senders; without this the worker would
// sleep on after the last sender left. A moved-from sender has no queue and gives nothing back.
void CommandSender::release() {
  if (!queue_) return;
  {
    std::lock_guard lock(queue_->mutex);
    --queue_->senders;
  }
  queue_->ready.notify_all();
  queue_.reset();
}

// On failure the command is handed back whole, including any reply sender inside it. The liveness
// test and the push share one lock with the receiver's destructor, so no command can land in the
// queue after it was emptied.
std::expected<void, RunnerCommand> CommandSender::send(RunnerCommand command) const {
  if (!queue_) return std::unexpected(std::move(command));
  {
    std::lock_guard lock(queue_->mutex);
    if (!queue_->receiver_alive) return std::unexpected(std::move(command));
    queue_->commands.push_back(std::move(command));
  }
  queue_->ready.notify_one();
  return {};
}

CommandReceiver::~CommandReceiver() {
  if (!queue_) return;
  std::deque<RunnerCommand> dropped;
  {
    std::lock_guard lock(queue_->mutex);
    queue_->receiver_alive = false;
    dropped.swap(queue_->commands);
  }
  // Their reply senders go out of the lock: a waiting caller hears at once.
}

// Commands queued before the last sender left are still delivered; nullopt comes only once the
// queue is empty and no sender remains.
std::optional<RunnerCommand> CommandReceiver::recv() {
  std::unique_lock lock(queue_->mutex);
  queue_->ready.wait(lock, [&] { return !queue_->commands.empty() || queue_->senders == 0; });
  if (queue_->commands.empty()) return std::nullopt;
  RunnerCommand c = std::move(queue_->commands.front());
  queue_->commands.pop_front();
  return c;
}

// ---------------------------------------------------------------------------
// Handle

void RunnerHandle::step(uint64_t n, Done done) const {
  auto [tx, rx] = make_reply_channel();
  send(StepCommand{n, std::move(tx)}, std::move(rx), std::move(done));
}

void RunnerHandle::finish(Done done) const {
  auto [tx, rx] = make_reply_channel();
  send(FinishCommand{std::move(tx)}, std::move(rx), std::move(done));
}

// `done` is answered even when the worker is gone. It runs on the calling thread if the send fails
// or the reply is already there, otherwise on the thread that completes or drops the reply.
void RunnerHandle::send(RunnerCommand command, ReplyReceiver receiver, Done done) const {
  if (auto sent = sender_.send(std::move(command)); !sent) {
    // The command comes back with its reply sender; drop it before answering
    // so that nothing else hears of it.
    std::move(receiver).on_ready([](std::expected<StepReply, ReplyDropped>) {});
    done(StepReply::failed(kWorkerTerminated));
    return;
  }
  std::move(receiver).on_ready([done = std::move(done)](std::expected<StepReply, ReplyDropped> r) {
    done(r ? std::move(*r) : StepReply::failed(kReplyDropped));
  });
}

// ---------------------------------------------------------------------------
// Worker

namespace {

// Holds the replay's progress between commands. An error in error_ is final: later requests get
// that same error and drive nothing.
class WorkerState {
 public:
  // A failed build is kept in error_ instead of thrown, so the caller learns of it from the first
  // reply. runtime_ is declared before total_bars_ and is therefore set by the time the bar count
  // is read.
  WorkerState(std::shared_ptr<const ReplayRuntimeData> runtime, std::string run_id)
      : runtime_(std::move(runtime)), total_bars_(runtime_->bar_count) {
    auto drive = replay_driver::build_drive_state(*runtime_, std::move(run_id));
    if (!drive) {
      error_ = replay_driver::display_text(
          {replay_driver::R2ReplayDriverError::Kind::Runtime, errors::debug_text(drive.error())});
      finished_ = true;
      return;
    }
    drive_.emplace(std::move(*drive));
    drive_->runner.set_event_sink(std::make_unique<event_sink::SharedVecEventSink>(sink_));
  }

  // Drives up to n bars and replies with the events added since the cursor, which is why the
  // cursor is taken before the first bar. At the end of the data it returns a snapshot without
  // driving.
  StepReply step(uint64_t n) {
    if (error_) return error_reply();
    if (finished_ || next_bar_index_ >= total_bars_) return snapshot_reply();
    const replay_driver::SinkCursor cursor = replay_driver::SinkCursor::capture(sink_);
    // A request for zero bars counts as one.
    const uint64_t k = std::max<uint64_t>(n, 1);
    const uint64_t start = next_bar_index_;
    const uint64_t max = std::numeric_limits<uint64_t>::max();
    // The sum saturates instead of wrapping for a huge n. With 10 bars, start 7 and n 5, reach is
    // 11, last is 9 and the reply reports 3 elapsed bars. total_bars_ is above zero here, so
    // subtracting 1 cannot underflow.
    const uint64_t reach = start > max - (k - 1) ? max : start + (k - 1);
    const uint64_t last = std::min<uint64_t>(reach, total_bars_ - 1);
    for (uint64_t i = start; i <= last; ++i) {
      if (auto r = replay_driver::drive_one_bar(*runtime_, *drive_, i); !r) {
        // The bars before this one stay applied: driving them again would
        // repeat their events and fills, so the worker stops here for good.
        StepReply failure = failure_reply(cursor, r.error());
        error_ = failure.error;
        return failure;
      }
      current_bar_index_ = i;
    }
    next_bar_index_ = last + 1;
    if (next_bar_index_ >= total_bars_) {
      if (auto r = flush_data_end(); !r) return failure_reply(cursor, r.error());
      finished_ = true;
    }
    return build_reply(cursor, last - start + 1, next_bar_index_ >= total_bars_);
  }

  // Drives all remaining bars through step(), which also flushes after the last one. The direct
  // flush below serves the case where no bar is left to drive, such as a runtime with zero bars.
  StepReply finish() {
    if (error_) return error_reply();
    if (finished_) return snapshot_reply();
    if (next_bar_index_ < total_bars_) return step(total_bars_ - next_bar_index_);
    const replay_driver::SinkCursor cursor = replay_driver::SinkCursor::capture(sink_);
    if (auto r = flush_data_end(); !r) return failure_reply(cursor, r.error());
    finished_ = true;
    return build_reply(cursor, 0, true);
  }

  StepReply snapshot_reply() const {
    if (error_) return error_reply();
    StepReply r = base_reply();
    r.reached_end = finished_;
    return r;
  }

 private:
  std::expected<void, errors::R2RuntimeError> flush_data_end() {
    const auto& parents = runtime_->parent_lookup->parents;
    // Without a last child bar there is nothing to flush with, which counts as success. With three
    // parents the index passed on is 2.
    if (parents.empty() || parents.back().children.empty()) return {};
    const auto& last = parents.back().children.back();
    return drive_->runner.flush_data_end(last, static_cast<int64_t>(parents.size() - 1),
                                         replay_driver::ohlc_to_dt_i14(last));
  }

  StepReply base_reply() const {
    StepReply r;
    r.total_bars = total_bars_;
    r.current_bar_index = current_bar_index_;
    // No bar has been driven before the first step, and the index is checked against the 1m bars,
    // so the time is filled in only when such a bar exists.
    if (current_bar_index_ && *current_bar_index_ < runtime_->bars_1m->size()) {
      r.current_datetime_i14 = replay_driver::ohlc_to_dt_i14((*runtime_->bars_1m)[*current_bar_index_]);
    }
    if (drive_) {
      r.position = replay_driver::active_position_view(drive_->runner);
      if (drive_->detectors && drive_->detectors->hl_band) {
        if (auto band = drive_->detectors->hl_band->current_band()) {
          r.hl_band_high = band->first;
          r.hl_band_low = band->second;
        }
      }
    }
    return r;
  }

  StepReply build_reply(const replay_driver::SinkCursor& cursor, uint64_t elapsed, bool end) const {
    StepReply r = base_reply();
    r.events = replay_driver::collect_events_from_sink_since(sink_, cursor);
    r.elapsed_bars = elapsed;
    r.reached_end = end;
    return r;
  }

  StepReply error_reply() const {
    StepReply r;
    r.error = error_;
    r.total_bars = total_bars_;
    r.reached_end = true;
    return r;
  }

  // Returns the events gathered before the failure along with the error text, so the caller does
  // not lose what the earlier bars produced.
  StepReply failure_reply(const replay_driver::SinkCursor& cursor,
                          const errors::R2RuntimeError& e) const {
    StepReply r;
    r.error = replay_driver::display_text(
        {replay_driver::R2ReplayDriverError::Kind::Runtime, errors::debug_text(e)});
    r.events = replay_driver::collect_events_from_sink_since(sink_, cursor);
    r.total_bars = total_bars_;
    return r;
  }

  std::shared_ptr<const ReplayRuntimeData> runtime_;
  event_sink::SharedVecEventSink sink_;
  std::optional<replay_driver::DriveState> drive_;
  std::optional<std::string> error_;
  std::optional<uint64_t> current_bar_index_;
  uint64_t next_bar_index_ = 0;
  uint64_t total_bars_ = 0;
  bool finished_ = false;
};

}  // namespace

// The state is built on this thread, so the caller of spawn does not wait for it. Leaving the loop
// destroys `commands`, which drops requests still queued and answers them as dropped.
void worker_main(std::shared_ptr<const ReplayRuntimeData> runtime, std::string run_id,
                 CommandReceiver commands) {
  WorkerState state(std::move(runtime), std::move(run_id));
  while (auto command = commands.recv()) {
    if (std::holds_alternative<ShutdownCommand>(*command)) break;
    if (auto* c = std::get_if<StepCommand>(&*command)) {
      std::move(c->reply).send(state.step(c->n));
    } else if (auto* f = std::get_if<FinishCommand>(&*command)) {
      std::move(f->reply).send(state.finish());
    } else if (auto* s = std::get_if<SnapshotCommand>(&*command)) {
      std::move(s->reply).send(state.snapshot_reply());
    }
  }
}

// ---------------------------------------------------------------------------
// Host

std::expected<RunnerHost, std::string> RunnerHost::spawn(
    std::shared_ptr<const ReplayRuntimeData> runtime, std::string run_id) {
  auto [tx, rx] = make_command_channel();
  // bars_1m is read here because the lambda below takes `runtime` away.
  RunnerHost host(std::move(tx), runtime->bars_1m);
  try {
    host.worker_.emplace([runtime = std::move(runtime), run_id = std::move(run_id),
                          rx = std::move(rx)]() mutable {
      worker_main(std::move(runtime), std::move(run_id), std::move(rx));
    });
    // Named from here, so the name is in place once spawn returns.
    pthread_setname_np(host.worker_->native_handle(), kWorkerThreadName);
  } catch (const std::system_error& e) {
    return std::unexpected(std::string("spawn r2 runner-host worker thread: ") + e.what());
  }
  return host;
}

RunnerHost::RunnerHost(RunnerHost&& other) noexcept
    : sender_(std::move(other.sender_)), bars_(std::move(other.bars_)), worker_(std::move(other.worker_)) {
  // A moved-from optional still holds a value, here a thread object that owns nothing; the reset
  // makes it empty.
  other.worker_.reset();
}

RunnerHost& RunnerHost::operator=(RunnerHost&& other) noexcept {
  if (this != &other) {
    // The worker already owned must be stopped and joined before its thread object is overwritten.
    shutdown();
    sender_ = std::move(other.sender_);
    bars_ = std::move(other.bars_);
    worker_ = std::move(other.worker_);
    other.worker_.reset();
  }
  return *this;
}

RunnerHost::~RunnerHost() { shutdown(); }

// The stop command queues behind earlier requests, so those are served first and the join can take
// as long as they do. A second call, or one on a moved-from host, finds no worker and does nothing
// more.
void RunnerHost::shutdown() {
  (void)sender_.send(ShutdownCommand{});
  if (worker_) {
    if (worker_->joinable()) worker_->join();
    worker_.reset();
  }
}

std::string RunnerHost::debug_text() const {
  return std::string("RunnerHost { alive: ") + (alive() ? "true" : "false") + " }";
}

}  // namespace zu225_vavivavu::r2::runner_host
