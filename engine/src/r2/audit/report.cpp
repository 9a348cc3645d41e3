/*
 * Turns audit results into short text and merges the reports of several chunks into one year
 * report. YearReport::from_chunks adds up the counts and collects the examples of its
 * ScenarioReports, and both compact methods print through the same small helpers, so their counter
 * lines and notes read alike. The end of the file instantiates the JSON codecs of the report
 * records.
 */
#include "zu225_vavivavu/r2/audit/report.hpp"

#include <algorithm>
#include <string>

#include "zu225_vavivavu/platform/json.hpp"

namespace zu225_vavivavu::r2::audit::report {

namespace {

std::string number(uint64_t v) { return std::to_string(v); }

std::string flag(bool b) { return b ? "true" : "false"; }

// The one place that words the known differences, used by both compact methods. The text says
// "collapse" for projection_collapse.
std::string known_diff_counters(const KnownDiffCounts& k) {
  return "gap_open=" + number(k.gap_open) + " reason_coincidence=" + number(k.reason_coincidence) +
         " collapse=" + number(k.projection_collapse) +
         " projection_whitelist=" + number(k.projection_whitelist);
}

}  // namespace

// Adds member by member. A new counter must be added here, in total and in known_diff_counters, or
// it drops out of the sums or the text.
void KnownDiffCounts::add(const KnownDiffCounts& other) {
  gap_open += other.gap_open;
  reason_coincidence += other.reason_coincidence;
  projection_collapse += other.projection_collapse;
  projection_whitelist += other.projection_whitelist;
}

uint64_t KnownDiffCounts::total() const {
  return gap_open + reason_coincidence + projection_collapse + projection_whitelist;
}

// Empty unless the data is real and gap_open is above zero. The note says that such a gap on real
// data needs looking into and is no artifact. It brings its own line end, so callers append it as
// it is, and the word "real_1s" must match what the runner writes.
std::string real_data_gap_open_note(std::string_view data_source, uint64_t gap_open) {
  if (data_source != "real_1s" || gap_open == 0) return {};
  return "NOTE: data_source=real_1s で gap_open=" + number(gap_open) +
         " → artifact でなく ★要調査★\n";
}

std::string ScenarioReport::compact() const {
  std::string out;
  out += "=== R4 PARITY AUDIT: " + scenario + " / " + period + " / " + data_source +
         " / anchor=" + anchor + " ===\n";
  out += "STATUS: " + status + "   total_unexpected=" + number(total_unexpected) +
         "   elapsed=" + number(elapsed_ms) + "ms\n";
  out += "range " + from + ".." + to + "\n";
  out += "PASS " + number(pass_count) + "/" + number(preset_count) + " preset\n";
  for (const PresetResult& p : preset_results) {
    // Only failing presets get lines; the passing ones show up in the PASS count alone.
    if (p.unexpected_count == 0) continue;
    out += "FAIL: " + p.preset_label + " (" + p.family + ")  unexpected=" +
           number(p.unexpected_count) + "  r4_subset_of_zenken=" + flag(p.r4_subset_of_zenken) +
           "\n";
    // Five is a limit of the text only. With 12 stored examples five are printed, while
    // unexpected= still shows the full count.
    const size_t shown = std::min<size_t>(5, p.first_unexpected_examples.size());
    for (size_t i = 0; i < shown; ++i) out += "  " + p.first_unexpected_examples[i] + "\n";
  }
  out += "known_diff(total): " + known_diff_counters(known_diff_counts) + "\n";
  out += real_data_gap_open_note(data_source, known_diff_counts.gap_open);
  if (truncated) out += "(examples capped at " + number(examples_capped_at) + ")\n";
  return out;
}

// Takes the chunks by value and moves them into the result at the end, after the loop and the size
// have been read. chunks_attempted comes from the caller and may differ from the number of chunks
// passed in.
YearReport YearReport::from_chunks(Labels labels, std::vector<ScenarioReport> chunks,
                                   uint64_t chunks_attempted, uint64_t examples_cap,
                                   uint64_t elapsed_ms, std::vector<std::string> warnings) {
  YearReport y;
  bool any_chunk_truncated = false;
  for (const ScenarioReport& c : chunks) {
    for (const std::string& e : c.examples) {
      // The range in front tells where an example came from once the chunks' lists are joined.
      y.examples.push_back("[" + c.from + ".." + c.to + "] " + e);
    }
    y.total_unexpected += c.total_unexpected;
    y.known_diff_counts.add(c.known_diff_counts);
    if (c.total_unexpected == 0) {
      ++y.pass_chunks;
    } else {
      ++y.fail_chunks;
    }
    any_chunk_truncated = any_chunk_truncated || c.truncated;
  }
  // Must be decided before the resize, which would hide the overflow. With a cap of 20, two chunks
  // of 15 examples give 30 and set the flag; a chunk that was cut itself sets it even if the
  // joined list fits.
  y.truncated = y.examples.size() > examples_cap || any_chunk_truncated;
  if (y.examples.size() > examples_cap) y.examples.resize(examples_cap);

  y.schema_version = "r4-audit-year/1";
  // The status follows from the summed differences alone, so warnings do not turn it into FAIL.
  y.status = y.total_unexpected > 0 ? "FAIL" : "PASS";
  y.scenario = std::move(labels.scenario);
  y.period = std::move(labels.period);
  y.data_source = std::move(labels.data_source);
  y.anchor = std::move(labels.anchor);
  y.from = std::move(labels.from);
  y.to = std::move(labels.to);
  y.chunk_count = chunks.size();
  y.chunks = std::move(chunks);
  y.chunks_attempted = chunks_attempted;
  y.examples_cap = examples_cap;
  y.elapsed_ms = elapsed_ms;
  y.warnings = std::move(warnings);
  return y;
}

std::string YearReport::compact() const {
  std::string out;
  out += "=== R4 PARITY AUDIT (chunked): " + scenario + " / " + period + " / " + data_source +
         " / anchor=" + anchor + " ===\n";
  out += "STATUS: " + status + "   total_unexpected=" + number(total_unexpected) +
         "   elapsed=" + number(elapsed_ms) + "ms\n";
  out += "range " + from + ".." + to + "\n";
  out += "chunks: " + number(pass_chunks) + "/" + number(chunk_count) + " PASS (" +
         number(chunks_attempted) + " attempted)\n";
  for (const ScenarioReport& c : chunks) {
    const bool pass = c.total_unexpected == 0;
    out += std::string("  [") + (pass ? "PASS" : "FAIL") + "] " + c.from + ".." + c.to +
           "  unexpected=" + number(c.total_unexpected) + "\n";
    if (pass) continue;
    // Takes the chunk's own examples and not the joined list, so a late chunk still shows up to
    // three even where the cap cut the joined list short.
    const size_t shown = std::min<size_t>(3, c.examples.size());
    for (size_t i = 0; i < shown; ++i) out += "      " + c.examples[i] + "\n";
  }
  out += "known_diff(total): " + known_diff_counters(known_diff_counts) + "\n";
  out += real_data_gap_open_note(data_source, known_diff_counts.gap_open);
  for (const std::string& w : warnings) out += "WARN: " + w + "\n";
  if (truncated) out += "(examples capped at " + number(examples_cap) + ")\n";
  return out;
}

}  // namespace zu225_vavivavu::r2::audit::report

// The codecs of the records the header declares (json::Compiled).
namespace zu225_vavivavu::platform::json {

// These explicit instantiations put the codecs' code into this translation unit. Each record must
// be a complete type here, and a program may hold only one such definition per type.
template struct Compiled<r2::audit::report::PresetCounts>;
template struct Compiled<r2::audit::report::KnownDiffCounts>;
template struct Compiled<r2::audit::report::PresetResult>;
template struct Compiled<r2::audit::report::TimeoutInfo>;
template struct Compiled<r2::audit::report::ExcludedBucket>;
template struct Compiled<r2::audit::report::GateCoverage>;
template struct Compiled<r2::audit::report::ScenarioReport>;

}  // namespace zu225_vavivavu::platform::json
