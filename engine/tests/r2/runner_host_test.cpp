/*
 * Runs a real worker thread over twenty synthetic bars, then tests the handle and its channels
 * without one. Commands go from a RunnerHandle through a command channel to the worker, and
 * replies come back through a callback, which await_step and await_finish turn into a blocking
 * call. The worker keeps its position between commands, so the steps in a test build on each other
 * and cannot be reordered. In the channel tests the test body holds the receiving end itself and
 * can drop or answer a command at an exact point.
 */
#include "zu225_vavivavu/r2/runner_host.hpp"

#include <gtest/gtest.h>

#include <dirent.h>

#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "zu225_vavivavu/platform/civil_time.hpp"
#include "zu225_vavivavu/platform/json.hpp"
#include "zu225_vavivavu/testing/synthetic_bars.hpp"

namespace {

namespace json = zu225_vavivavu::platform::json;
namespace ct = zu225_vavivavu::platform::civil_time;
namespace rd = zu225_vavivavu::r2::replay_driver;
using namespace zu225_vavivavu::r2::runner_host;
using zu225_vavivavu::models::backtest::BacktestRequest;
using zu225_vavivavu::models::market_data::OhlcBar;
using zu225_vavivavu::testing::synthetic_bars::make_bar;

// One day session of twenty falling minutes, 5-minute parents: the 3-parent
// HL band fills at the close of parent 2 (bar 14) and breaks downwards at
// parent 3.
std::shared_ptr<const rd::ReplayRuntimeData> runtime() {
  auto bars = std::make_shared<std::vector<OhlcBar>>();
  for (uint32_t k = 0; k < 20; ++k) {
    // Bar k opens at 38000 - 5k, reaches 5 above and 10 below that, and closes 5 below it, which
    // is the next bar's open.
    const int64_t p = 38'000 - 5 * k;
    // Minutes count from 08:45, and the division carries them into the hour: k = 15 gives 60,
    // which becomes 09:00.
    const uint32_t m = 45 + k;
    bars->push_back(make_bar(ct::DateTime{{2024, 11, 6}, 8 + m / 60, m % 60, 0}, p, p + 5, p - 10, p - 5));
  }
  auto request = json::from_text<BacktestRequest>(
      R"({"hl_band_length":3,"target_profit":5000,"mintick":5,"timeframe_minutes":5})");
  EXPECT_TRUE(request);
  zu225_vavivavu::models::strategy_json::ConversionMeta meta;
  meta.strategy_id = "host";
  auto d = rd::build_replay_runtime_data_with_mode(*request, bars, nullptr, meta,
                                                   rd::ReplayModeKind::RuntimeDetected);
  EXPECT_TRUE(d) << (d ? "" : rd::display_text(d.error()));
  return std::make_shared<const rd::ReplayRuntimeData>(std::move(*d));
}

// Blocks until the callback has delivered the reply, so a command that got no answer at all would
// hang the test instead of failing it.
StepReply await_step(const RunnerHandle& h, uint64_t n) {
  std::promise<StepReply> p;
  h.step(n, [&](StepReply r) { p.set_value(std::move(r)); });
  return p.get_future().get();
}

StepReply await_finish(const RunnerHandle& h) {
  std::promise<StepReply> p;
  h.finish([&](StepReply r) { p.set_value(std::move(r)); });
  return p.get_future().get();
}

size_t session_kind_count(const StepReply& r, std::string_view kind) {
  size_t n = 0;
  for (const auto& e : r.events) {
    const json::Value* k = e.find("session_kind");
    if (k != nullptr && k->as_string() != nullptr && *k->as_string() == kind) ++n;
  }
  return n;
}

/// Threads of this process with the worker's name.
size_t worker_threads() {
  size_t n = 0;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return 0;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    if (name == kWorkerThreadName) ++n;
  }
  closedir(dir);
  return n;
}

TEST(RunnerHost, StepsBarByBarAndFlushesAtTheEnd) {
  auto host = RunnerHost::spawn(runtime(), "host-run");
  ASSERT_TRUE(host) << host.error();
  EXPECT_EQ(host->debug_text(), "RunnerHost { alive: true }");
  const RunnerHandle h = host->handle();

  // n = 0 drives one bar.
  StepReply first = await_step(h, 0);
  EXPECT_FALSE(first.error);
  EXPECT_EQ(first.elapsed_bars, 1u);
  EXPECT_EQ(first.current_bar_index, 0u);
  EXPECT_EQ(first.current_datetime_i14, 20241106084500);
  EXPECT_EQ(first.total_bars, 20u);
  EXPECT_FALSE(first.reached_end);
  EXPECT_FALSE(first.hl_band_high);

  // The band window is full only after the third parent.
  StepReply before_full = await_step(h, 13);
  EXPECT_EQ(before_full.current_bar_index, 13u);
  EXPECT_FALSE(before_full.hl_band_high);
  EXPECT_FALSE(before_full.hl_band_low);
  StepReply full = await_step(h, 1);
  EXPECT_EQ(full.current_bar_index, 14u);
  // The window spans bars 0 to 14. Its high is from bar 0, 38000 + 5, and its low from bar 14,
  // 38000 - 70 - 10 = 37920.
  EXPECT_EQ(full.hl_band_high, 38'005.0);
  EXPECT_EQ(full.hl_band_low, 38'000.0 - 5 * 14 - 10);

  // More than the rest: the rest, the flush, the end.
  StepReply rest = await_step(h, 1'000);
  EXPECT_EQ(rest.elapsed_bars, 5u);
  EXPECT_EQ(rest.current_bar_index, 19u);
  EXPECT_TRUE(rest.reached_end);
  EXPECT_EQ(session_kind_count(rest, "data_end"), 1u);
  // The ids are compared as text and must rise strictly, which also rules out a repeated id.
  // Starting at 1 keeps k - 1 in range and skips an empty list.
  for (size_t k = 1; k < rest.events.size(); ++k) {
    EXPECT_LT(*rest.events[k - 1].find("event_id")->as_string(),
              *rest.events[k].find("event_id")->as_string());
  }

  // Stepping past the end is no error: no bar is driven, the flush is not repeated and the index
  // stays on the last bar.
  StepReply after = await_step(h, 1);
  EXPECT_EQ(after.elapsed_bars, 0u);
  EXPECT_TRUE(after.events.empty());
  EXPECT_TRUE(after.reached_end);
  EXPECT_EQ(after.current_bar_index, 19u);
}

TEST(RunnerHost, FinishDrivesEverythingOnce) {
  auto host = RunnerHost::spawn(runtime(), "finish-run");
  ASSERT_TRUE(host);
  const RunnerHandle h = host->handle();
  StepReply done = await_finish(h);
  EXPECT_FALSE(done.error);
  EXPECT_EQ(done.elapsed_bars, 20u);
  EXPECT_TRUE(done.reached_end);
  EXPECT_EQ(session_kind_count(done, "data_end"), 1u);
  // A signal was seen on the way and its position is reported.
  EXPECT_FALSE(done.events.empty());

  StepReply again = await_finish(h);
  EXPECT_EQ(again.elapsed_bars, 0u);
  EXPECT_TRUE(again.events.empty());
  EXPECT_TRUE(again.reached_end);
  EXPECT_EQ(again.position, done.position);
}

TEST(RunnerHost, AWorkerThatCouldNotBuildAnswersWithItsError) {
  // A runtime-detected replay without a detector configuration.
  auto broken = std::make_shared<rd::ReplayRuntimeData>(*runtime());
  broken->signal_source = std::make_shared<const rd::SignalSourceMode>(
      rd::SignalSourceMode{std::vector<zu225_vavivavu::engine::signal::EntrySignal>{}});
  auto host = RunnerHost::spawn(broken, "broken");
  // spawn succeeds all the same: the worker builds its runtime on its own thread, and the failure
  // shows up in the replies.
  ASSERT_TRUE(host);
  const RunnerHandle h = host->handle();
  // Snapshot has no call on the handle: its own worker on a hand-made channel.
  auto [tx, rx] = make_command_channel();
  std::thread worker(worker_main, broken, "broken-snap", std::move(rx));
  auto [reply_tx, reply_rx] = make_reply_channel();
  ASSERT_TRUE(tx.send(SnapshotCommand{std::move(reply_tx)}));
  auto snapshot = std::move(reply_rx).wait();
  ASSERT_TRUE(snapshot);
  // Must come before join: tx is still alive here, so without this command the worker would go on
  // waiting for the next one.
  ASSERT_TRUE(tx.send(ShutdownCommand{}));
  worker.join();

  for (const StepReply& r : {await_step(h, 1), await_finish(h), *snapshot}) {
    ASSERT_TRUE(r.error);
    EXPECT_TRUE(r.error->starts_with("r2 runtime: InternalInvariantViolated { reason: "))
        << *r.error;
    // The end is reported along with the error, so a loop that steps until reached_end stops,
    // although no bar was driven.
    EXPECT_TRUE(r.reached_end);
    EXPECT_EQ(r.elapsed_bars, 0u);
    EXPECT_TRUE(r.events.empty());
    EXPECT_FALSE(r.current_bar_index);
    EXPECT_EQ(r.total_bars, 20u);
  }
}

TEST(RunnerHost, AFailedBarStopsTheWorkerForGood) {
  // A bar count beyond the bars: bar 20 cannot be driven.
  auto odd = std::make_shared<rd::ReplayRuntimeData>(*runtime());
  odd->bar_count = 21;
  auto host = RunnerHost::spawn(odd, "odd");
  ASSERT_TRUE(host);
  const RunnerHandle h = host->handle();
  StepReply failed = await_step(h, 100);
  ASSERT_TRUE(failed.error);
  EXPECT_TRUE(failed.error->starts_with("r2 runtime: ")) << *failed.error;
  EXPECT_FALSE(failed.reached_end);
  // The twenty bars that did run are not counted: the failed step reports zero elapsed bars and no
  // index, even though their events are kept.
  EXPECT_EQ(failed.elapsed_bars, 0u);
  EXPECT_FALSE(failed.current_bar_index);
  // The events of the twenty bars driven before the failure come along.
  EXPECT_FALSE(failed.events.empty());

  // Those bars are not driven again: every later command gets the error.
  StepReply later = await_step(h, 1);
  EXPECT_EQ(later.error, failed.error);
  EXPECT_TRUE(later.events.empty());
  // Unlike the reply that first reported the failure, this later one also reports the end.
  EXPECT_TRUE(later.reached_end);
}

TEST(RunnerHost, DroppingTheHostStopsItsWorker) {
  // Holds only if the hosts of earlier tests in this process have stopped their workers.
  EXPECT_EQ(worker_threads(), 0u);
  {
    auto host = RunnerHost::spawn(runtime(), "drop");
    ASSERT_TRUE(host);
    EXPECT_EQ(worker_threads(), 1u);
    const RunnerHandle h = host->handle();
    (void)await_step(h, 3);
    // Must return after the thread has ended, as the count below is read without waiting. The
    // handle taken earlier can still be called and answers with an error.
    host->shutdown();
    EXPECT_FALSE(host->alive());
    EXPECT_EQ(host->debug_text(), "RunnerHost { alive: false }");
    EXPECT_EQ(worker_threads(), 0u);
    // The worker has gone: the handle says so at once.
    StepReply gone = await_step(h, 1);
    EXPECT_EQ(gone.error, kWorkerTerminated);
    host->shutdown();
  }
  {
    // No shutdown call this time: leaving the scope has to stop the worker.
    auto host = RunnerHost::spawn(runtime(), "drop2");
    ASSERT_TRUE(host);
  }
  EXPECT_EQ(worker_threads(), 0u);
}

// ---------------------------------------------------------------------------
// The handle against a hand-held receiving end.

TEST(RunnerHandle, ReportsAWorkerThatIsGoneOrDroppedTheReply) {
  // These replies leave reached_end false, unlike those of a worker that failed to build its
  // runtime.
  const auto check_failed = [](const StepReply& r, const char* text) {
    EXPECT_EQ(r.error, text);
    EXPECT_TRUE(r.events.empty());
    EXPECT_EQ(r.elapsed_bars, 0u);
    EXPECT_FALSE(r.reached_end);
  };
  {
    auto [tx, rx] = make_command_channel();
    const RunnerHandle h(tx);
    { CommandReceiver gone = std::move(rx); }
    // With the receiver gone the callback runs inside step, before it returns, so the locals it
    // captures by reference are still alive.
    bool called = false;
    h.step(2, [&](StepReply r) {
      called = true;
      check_failed(r, kWorkerTerminated);
    });
    EXPECT_TRUE(called) << "answered at once";
    called = false;
    h.finish([&](StepReply r) {
      called = true;
      check_failed(r, kWorkerTerminated);
    });
    EXPECT_TRUE(called);
  }
  {
    auto [tx, rx] = make_command_channel();
    const RunnerHandle h(tx);
    std::optional<StepReply> got;
    h.step(7, [&](StepReply r) { got = std::move(r); });
    EXPECT_FALSE(got) << "waits for the reply";
    auto command = rx.recv();
    ASSERT_TRUE(command);
    auto* step = std::get_if<StepCommand>(&*command);
    ASSERT_NE(step, nullptr);
    EXPECT_EQ(step->n, 7u);
    command.reset();  // drops the reply sender unanswered
    // The test plays the worker on the same thread, so destroying the command has already run the
    // callback with kReplyDropped.
    ASSERT_TRUE(got);
    check_failed(*got, kReplyDropped);

    // An answered command hands its reply over as sent.
    h.finish([&](StepReply r) { got = std::move(r); });
    auto finish = rx.recv();
    ASSERT_TRUE(finish);
    StepReply answer;
    answer.elapsed_bars = 4;
    answer.reached_end = true;
    // send uses up the reply sender and runs the callback before returning, which is why got can
    // be read on the next line.
    EXPECT_TRUE(std::move(std::get<FinishCommand>(*finish).reply).send(answer));
    EXPECT_EQ(got->elapsed_bars, 4u);
    EXPECT_TRUE(got->reached_end);
    EXPECT_FALSE(got->error);
  }
}

TEST(ReplyChannel, ASendWithoutReceiverIsDropped) {
  auto [tx, rx] = make_reply_channel();
  { ReplyReceiver gone = std::move(rx); }
  EXPECT_FALSE(std::move(tx).send(StepReply{}));

  auto [tx2, rx2] = make_reply_channel();
  EXPECT_TRUE(std::move(tx2).send(StepReply::failed("x")));
  auto got = std::move(rx2).wait();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->error, "x");
}

TEST(CommandChannel, EndsWhenEverySenderIsGone) {
  auto [tx, rx] = make_command_channel();
  {
    CommandSender copy = tx;
    ASSERT_TRUE(copy.send(ShutdownCommand{}));
  }
  { CommandSender last = std::move(tx); }
  // The senders are gone by now, yet the queued command still comes out first; the end shows once
  // the queue is empty. The moved-from tx must not count as a sender, or the second recv would
  // wait forever.
  auto first = rx.recv();
  ASSERT_TRUE(first);
  EXPECT_TRUE(std::holds_alternative<ShutdownCommand>(*first));
  EXPECT_FALSE(rx.recv());
}

}  // namespace
