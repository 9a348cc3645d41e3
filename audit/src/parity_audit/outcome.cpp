/*
 * Decides whether a run counts as passed and saves the report of a gated run. Both verdict
 * overloads reduce their report to a status and counts and leave the decision to judge, so the two
 * kinds of run share one rule and one line format. Saving is separate from judging and reports I/O
 * errors as text.
 */
#include "parity_audit/outcome.hpp"

#include <fstream>
#include <system_error>

#include "zu225_vavivavu/platform/json.hpp"

namespace parity_audit::outcome {

namespace json = zu225_vavivavu::platform::json;
using zu225_vavivavu::platform::result::fail;

namespace {

Verdict judge(std::string_view status, uint64_t total, uint64_t executed, uint64_t timed_out) {
  // All three conditions must hold. An empty suite can pass, as 0 of 0 presets counts as complete.
  const bool passed = status == "PASS" && executed == total && timed_out == 0;
  std::string line = std::string("VERDICT: ") + (passed ? "PASS" : "FAIL") + "   status=" +
                     std::string(status) + " executed=" + std::to_string(executed) + "/" +
                     std::to_string(total);
  if (timed_out > 0) line += " timed_out=" + std::to_string(timed_out);
  // Explains a FAIL printed beside status=PASS, which happens when presets are missing or timed
  // out.
  if (!passed && status == "PASS") line += "   (全 preset が実行されていないため PASS とみなさない)";
  line += "\n";
  return {passed ? kPassed : kNotPassed, std::move(line)};
}

Result<void> write_file(const std::filesystem::path& path, std::string_view text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  if (!f) return fail(path.string() + ": 書き込み用に開けません");
  f.write(text.data(), static_cast<std::streamsize>(text.size()));
  // Closing flushes what is still buffered, so the stream is tested after it; a full disk may show
  // only at this point.
  f.close();
  if (!f) return fail(path.string() + ": 書き込みに失敗しました");
  return {};
}

}  // namespace

Verdict verdict(const MatrixReport& report) {
  // The zero switches off the time-out condition and its part of the line.
  return judge(report.status, report.total_presets, report.executed, 0);
}

Verdict verdict(const ScenarioReport& gated, uint64_t total_presets) {
  // No timeout_info counts as no time-outs.
  const uint64_t timed_out =
      gated.timeout_info ? gated.timeout_info->timed_out_preset_ids.size() : 0;
  return judge(gated.status, total_presets, gated.preset_count, timed_out);
}

Result<std::pair<std::filesystem::path, std::filesystem::path>> save_scenario(
    const ScenarioReport& report, const std::filesystem::path& dir, std::string_view stem) {
  std::error_code ec;
  // A folder that already exists is no error, so repeated runs can share one and replace files of
  // the same stem.
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail(dir.string() + ": " + ec.message());
  const std::filesystem::path report_path = dir / (std::string(stem) + "_report.json");
  const std::filesystem::path compact_path = dir / (std::string(stem) + "_compact.txt");
  if (auto w = write_file(report_path, json::to_pretty_text(report)); !w) return fail(w.error());
  // The JSON file is already on disk here; if this write fails, it stays behind.
  if (auto w = write_file(compact_path, report.compact()); !w) return fail(w.error());
  return std::pair{report_path, compact_path};
}

}  // namespace parity_audit::outcome
