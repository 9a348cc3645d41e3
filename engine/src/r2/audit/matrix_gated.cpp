/*
 * Audits a suite one preset at a time, each on a worker of its own, and waits for it only up to a
 * time limit. A worker hands its result over through a slot shared with the waiting loop; when the
 * wait ends first, the loop moves on and the worker runs on with inputs it co-owns. Presets
 * without a result leave the totals alone and appear in the warnings instead.
 */
#include "zu225_vavivavu/r2/audit/matrix_gated.hpp"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "zu225_vavivavu/r2/audit/matrix_report.hpp"
#include "zu225_vavivavu/r2/audit/runner.hpp"

namespace zu225_vavivavu::r2::audit::matrix_gated {

using engine::bars_1s::Bars1sSource;
using matrix_plan::generate_m3mo;
using matrix_plan::generate_suite;
using matrix_plan::MatrixPlan;
using matrix_presets::GeneratedPreset;
using matrix_report::build_gate_coverage;

namespace {

using Clock = std::chrono::steady_clock;

std::string data_source_text(bool synthetic) {
  return synthetic ? "synthetic_1s" : "real_1s";
}

uint64_t millis_between(Clock::time_point start, Clock::time_point end) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(end - start).count();
  return ms > 0 ? static_cast<uint64_t>(ms) : 0;
}

// One result handed from a worker to the waiting run. The receiver stops
// listening after its deadline; a later send is refused and its result
// dropped. A sender that goes away without sending ends the wait at once.
class ResultSlot {
 public:
  // The lock covers both the check and the store, and receive closes the slot under the same lock,
  // so a result is either collected or refused, never left behind unseen.
  bool send(report::PresetResult result) {
    std::lock_guard lock(mutex_);
    if (receiver_gone_) return false;
    value_ = std::move(result);
    ready_.notify_all();
    return true;
  }
  void sender_gone() {
    std::lock_guard lock(mutex_);
    sender_gone_ = true;
    ready_.notify_all();
  }
  /// Waits until a result or the sender's end, or until `deadline` when
  /// given; then closes the slot.
  std::optional<report::PresetResult> receive(std::optional<Clock::time_point> deadline) {
    std::unique_lock lock(mutex_);
    // Also true at once for a result sent before the wait began, and tested again after each
    // wake-up, so a spurious one does no harm.
    const auto arrived = [this] { return value_.has_value() || sender_gone_; };
    if (deadline) {
      ready_.wait_until(lock, *deadline, arrived);
    } else {
      ready_.wait(lock, arrived);
    }
    receiver_gone_ = true;
    // An empty value stands for both a passed deadline and a sender that ended without a result.
    // The value is moved out, so receive is meant for one call per slot.
    return std::move(value_);
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::optional<report::PresetResult> value_;
  bool sender_gone_ = false;
  bool receiver_gone_ = false;
};

// Held by the worker's job: whether the job runs, fails or is dropped unrun,
// the slot learns that no result will come once the job is gone.
struct SlotSender {
  std::shared_ptr<ResultSlot> slot;
  explicit SlotSender(std::shared_ptr<ResultSlot> s) : slot(std::move(s)) {}
  // The destructor reports the end, so a copy would report it while the other still works. Jobs
  // have to be copyable for std::function and therefore share one sender through a shared_ptr.
  SlotSender(const SlotSender&) = delete;
  SlotSender& operator=(const SlotSender&) = delete;
  ~SlotSender() { slot->sender_gone(); }
};

// The inputs every worker reads, copied once per gated run; an abandoned
// worker keeps them alive until it ends.
struct SharedInputs {
  std::vector<OhlcBar> bars_1m;
  std::vector<Bar1s> bars_1s;
  std::vector<SessionBoundaryRow> sessions;
  /// Nothing when the seconds could not make a source.
  std::optional<Bars1sSource> source;
  std::string source_error;
};

// "now + secs", or nothing when that instant is past the clock's range.
std::optional<Clock::time_point> deadline_after(Clock::time_point now, uint64_t secs) {
  const auto room =
      std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - now);
  // Equal counts as too far, because `room` was rounded down to whole seconds. The largest
  // uint64_t thus gives no deadline at all, and 0 gives one that has already come.
  if (room.count() < 0 || secs >= static_cast<uint64_t>(room.count())) return std::nullopt;
  return now + std::chrono::seconds(static_cast<int64_t>(secs));
}

bool start_detached_thread(std::function<void()> job) {
  try {
    // Detached, because nobody joins a worker that overran, and destroying a joinable thread would
    // end the process. If no thread can be had, the constructor throws and the job is destroyed
    // unrun.
    std::thread(std::move(job)).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace

GatedHooks default_gated_hooks() {
  return {start_detached_thread, [] { return Clock::now(); }};
}

report::ScenarioReport run_matrix_audit_gated(MatrixSuite suite, std::string_view label,
                                              const runner::AuditData& data,
                                              const runner::AuditRange& range,
                                              uint64_t examples_cap,
                                              uint64_t per_preset_timeout_secs,
                                              const GatedHooks& hooks) {
  const Clock::time_point start = hooks.now();
  const MatrixPlan plan = generate_suite(suite);
  report::ScenarioReport out;
  out.gate_coverage = build_gate_coverage(generate_m3mo().presets);

  auto shared = std::make_shared<SharedInputs>();
  shared->bars_1m.assign(data.bars_1m.begin(), data.bars_1m.end());
  shared->bars_1s.assign(data.bars_1s.begin(), data.bars_1s.end());
  shared->sessions.assign(data.sessions.begin(), data.sessions.end());
  // A failure does not stop the run: each worker then gets a null source along with the error
  // text.
  if (auto built = Bars1sSource::from_bars(shared->bars_1s)) {
    shared->source = std::move(*built);
  } else {
    shared->source_error = built.error();
  }
  // From here on the inputs are const, so workers, including overrun ones, can read them at the
  // same time without a lock.
  const std::shared_ptr<const SharedInputs> inputs = std::move(shared);

  std::vector<report::PresetResult> results;
  std::vector<std::string> timed_out, not_started;
  std::vector<std::pair<std::string, uint64_t>> timings;
  for (const GeneratedPreset& p : plan.presets) {
    const Clock::time_point preset_start = hooks.now();
    auto slot = std::make_shared<ResultSlot>();
    auto sender = std::make_shared<SlotSender>(slot);
    const runner::Anchor anchor =
        p.projection_anchor ? runner::Anchor::Projection : runner::Anchor::Zenken;
    // Captures by value only, as the job may still run after this function has returned.
    auto job = [sender, inputs, anchor, examples_cap, synthetic = data.synthetic,
                preset = runner::SuitePreset{p.id, p.family, code_of(p.entry_signal), p.spec_json}] {
      try {
        const runner::AuditData shared_data{inputs->bars_1m, inputs->bars_1s, inputs->sessions,
                                            synthetic};
        sender->slot->send(runner::audit_preset(preset, anchor, shared_data,
                                                inputs->source ? &*inputs->source : nullptr,
                                                inputs->source_error, examples_cap)
                               .result);
      } catch (...) {
        // A worker that cannot finish sends nothing: the preset counts as
        // timed out, and the run goes on.
      }
    };
    // Leaves the job as the sender's only owner. With this reference kept, a job that ended
    // without sending would go unnoticed and the wait would last until the deadline.
    sender.reset();
    const bool started = hooks.start_worker(std::move(job));
    std::optional<report::PresetResult> result;
    if (started) {
      // The limit runs on the real clock, counted from after the start of the worker; hooks.now
      // feeds only the reported times.
      result = slot->receive(deadline_after(Clock::now(), per_preset_timeout_secs));
    } else {
      not_started.push_back(p.id);
    }
    timings.emplace_back(p.id, millis_between(preset_start, hooks.now()));
    if (result) {
      results.push_back(std::move(*result));
    } else {
      timed_out.push_back(p.id);
    }
  }

  for (const report::PresetResult& r : results) {
    out.total_unexpected += r.unexpected_count;
    out.known_diff_counts.add(r.known_diff_counts);
    out.pass_count += r.unexpected_count == 0;
    for (const std::string& e : r.first_unexpected_examples) {
      out.examples.push_back("[" + r.preset_label + "] " + e);
    }
  }
  // Counts results, not planned presets: of 10 planned with 1 lacking a result and 2 showing
  // unexpected differences, this is 9, with 7 passed and 2 failed.
  out.preset_count = results.size();
  out.fail_count = out.preset_count - out.pass_count;
  out.truncated = out.examples.size() > examples_cap;
  if (out.truncated) out.examples.resize(examples_cap);

  std::stable_sort(timings.begin(), timings.end(), [](const auto& a, const auto& b) {
    // Longest first, equal times by id: b 40, a 40, c 90 becomes c, a, b.
    return a.second != b.second ? a.second > b.second : a.first < b.first;
  });
  if (timings.size() > 5) timings.resize(5);
  out.slowest_presets = std::move(timings);

  if (!timed_out.empty()) {
    std::string ids;
    for (const std::string& id : timed_out) ids += (ids.empty() ? "" : ", ") + id;
    out.warnings.push_back("per-preset timeout(" + std::to_string(per_preset_timeout_secs) +
                           "s)で " + std::to_string(timed_out.size()) +
                           " preset が timeout(new_unexpected には含めない): " + ids);
  }
  if (!not_started.empty()) {
    std::string ids;
    for (const std::string& id : not_started) ids += (ids.empty() ? "" : ", ") + id;
    out.warnings.push_back("worker thread を起動できず結果なし: " + ids);
  }
  // Moves the ids away, so it has to follow the warning text built from them.
  out.timeout_info = report::TimeoutInfo{per_preset_timeout_secs, std::move(timed_out)};
  out.preset_results = std::move(results);

  out.schema_version = "r4-matrix-scenario/1";
  out.status = out.total_unexpected > 0 ? "FAIL" : "PASS";
  out.scenario = std::string(label);
  out.anchor = std::string(label);
  out.period = range.period;
  out.from = range.from;
  out.to = range.to;
  out.data_source = data_source_text(data.synthetic);
  out.examples_capped_at = examples_cap;
  out.elapsed_ms = millis_between(start, hooks.now());
  return out;
}

}  // namespace zu225_vavivavu::r2::audit::matrix_gated
