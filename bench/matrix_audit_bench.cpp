// The SmokeSmall audit suite (22 presets through the tick driver and the
// backtest) over one synthetic month of seconds, in the calling thread and
// gated preset by preset in workers. The label shows the five slowest
// presets of the gated run. Goal: under 60 s on one core.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "data_loader/sessions.hpp"
#include "zu225_vavivavu/platform/civil_time.hpp"
#include "zu225_vavivavu/platform/decimal.hpp"
#include "zu225_vavivavu/r2/audit/matrix.hpp"
#include "zu225_vavivavu/r2/live/r4_live_driver.hpp"
#include "zu225_vavivavu/testing/synthetic_bars.hpp"

namespace {

namespace ct = zu225_vavivavu::platform::civil_time;
namespace dec = zu225_vavivavu::platform::decimal;
namespace matrix = zu225_vavivavu::r2::audit::matrix;
namespace synthetic = zu225_vavivavu::testing::synthetic_bars;
using zu225_vavivavu::engine::bars_1s::Bar1s;
using zu225_vavivavu::models::market_data::OhlcBar;
using zu225_vavivavu::models::market_data::SessionBoundaryRow;

// One month in three forms that must agree: the minutes are aggregated from the seconds, and the
// sessions are computed from the minutes.
struct Month {
  std::vector<Bar1s> seconds;
  std::vector<OhlcBar> minutes;
  std::vector<SessionBoundaryRow> sessions;
};

// Built on the first call and shared by both benchmarks, which fetch it before their loops, so
// making the data is not part of the measured time.
const Month& month() {
  static const Month m = [] {
    synthetic::Options o;
    o.first = {2024, 11, 1};
    o.last = {2024, 11, 30};
    Month out;
    for (const OhlcBar& b : synthetic::second_bars(o)) {
      Bar1s s;
      // Only the time and the four prices are set; the time goes through Unix seconds, and the
      // prices turn from decimals into doubles.
      s.datetime_i = zu225_vavivavu::engine::bars_1s::utc_ts_to_datetime_i14(
          ct::to_unix_seconds(b.datetime));
      s.open = dec::to_f64_or_zero(b.open);
      s.high = dec::to_f64_or_zero(b.high);
      s.low = dec::to_f64_or_zero(b.low);
      s.close = dec::to_f64_or_zero(b.close);
      out.seconds.push_back(s);
    }
    // Needs the finished seconds, and the sessions below need these minutes, so the order of the
    // steps matters.
    out.minutes = zu225_vavivavu::r2::live::r4_live_driver::aggregate_1s_to_1m(out.seconds);
    out.sessions = kovalin::data_loader::compute_session_boundaries(out.minutes);
    return out;
  }();
  return m;
}

void BM_MatrixAuditSmokeSmallMonth(benchmark::State& state) {
  const Month& m = month();
  for (auto _ : state) {
    const matrix::MatrixReport r = matrix::run_matrix_audit(
        matrix::MatrixSuite::SmokeSmall, {m.minutes, m.seconds, m.sessions, true},
        {"month", "2024-11-01", "2024-11-30"}, 20);
    // Counters are assigned, not summed, so they describe the last run; with one iteration that is
    // the only run.
    state.counters["executed"] = static_cast<double>(r.executed);
    state.counters["new_unexpected"] = static_cast<double>(r.new_unexpected);
  }
}
// A single iteration is one pass over the whole suite, so the reported seconds compare directly
// with the goal.
BENCHMARK(BM_MatrixAuditSmokeSmallMonth)->Unit(benchmark::kSecond)->Iterations(1);

void BM_MatrixAuditGatedSmokeSmallMonth(benchmark::State& state) {
  const Month& m = month();
  for (auto _ : state) {
    // Takes the same bars, sessions and date range as the ungated benchmark, which keeps the two
    // times comparable.
    const auto r = matrix::run_matrix_audit_gated(matrix::MatrixSuite::SmokeSmall, "SmokeSmall",
                                                  {m.minutes, m.seconds, m.sessions, true},
                                                  {"month", "2024-11-01", "2024-11-30"}, 20, 600);
    // This counter comes from preset_count, while the ungated benchmark fills the one of the same
    // name from the report's executed field.
    state.counters["executed"] = static_cast<double>(r.preset_count);
    state.counters["timed_out"] = static_cast<double>(r.timeout_info->timed_out_preset_ids.size());
    std::string slowest;
    for (const auto& [id, ms] : *r.slowest_presets) {
      // Joins the presets in the report's order with a space between them: p1 at 1200 and p2 at
      // 900 give "p1=1200ms p2=900ms".
      slowest += (slowest.empty() ? "" : " ") + id + "=" + std::to_string(ms) + "ms";
    }
    state.SetLabel(slowest);
  }
}
BENCHMARK(BM_MatrixAuditGatedSmokeSmallMonth)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
