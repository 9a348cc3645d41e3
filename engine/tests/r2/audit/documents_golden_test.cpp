// The audit's built-in documents kept as a golden text: the six base
// documents in full, and every preset of every matrix suite and of the
// runner's fixed suites by id and the hash of its document. Preset ids,
// documents and their strategy hashes are what stored reports are compared
// by, so a change of how they are built must not change one byte of them.
//
// KOVALIN_WRITE_GOLDEN=1 rewrites the file (run from engine/).

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <span>
#include <sstream>
#include <string>

#include "zu225_vavivavu/models/backtest/entry_codes.hpp"
#include "zu225_vavivavu/r2/audit/documents.hpp"
#include "zu225_vavivavu/r2/audit/matrix.hpp"
#include "zu225_vavivavu/r2/audit/runner.hpp"

namespace {

namespace documents = zu225_vavivavu::r2::audit::documents;
namespace matrix = zu225_vavivavu::r2::audit::matrix;
namespace runner = zu225_vavivavu::r2::audit::runner;
using zu225_vavivavu::models::backtest::code_of;

constexpr const char* kGolden = "tests/r2/audit/golden/documents.txt";

bool writing() {
  const char* v = std::getenv("KOVALIN_WRITE_GOLDEN");
  return v != nullptr && std::string{v} == "1";
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void add_suite(std::string& out, std::string_view name, std::span<const runner::SuitePreset> ps) {
  out += "== runner suite " + std::string(name) + "\n";
  for (const runner::SuitePreset& p : ps) {
    out += p.label + " " + p.family + " " + std::to_string(p.entry_signal) + " " +
           runner::spec_hash(p.spec_json) + "\n";
  }
}

std::string golden_text() {
  std::string out;
  for (const documents::AuditFamily& f : documents::audit_families()) {
    out += "== family " + std::string(f.name) + " " + std::string(f.short_name) + " " +
           std::to_string(code_of(f.entry_signal)) + " tf";
    for (uint32_t tf : f.timeframes) out += " " + std::to_string(tf);
    out += "\n" + std::string(f.base_document) + "\n";
  }
  for (const matrix::MatrixSuite suite :
       {matrix::MatrixSuite::SmokeSmall, matrix::MatrixSuite::M3mo,
        matrix::MatrixSuite::M3moGreenGate, matrix::MatrixSuite::LowCount1y,
        matrix::MatrixSuite::ReleaseCandidate, matrix::MatrixSuite::FullManual}) {
    const matrix::MatrixPlan plan = matrix::generate_suite(suite);
    out += "== suite " + std::string(matrix::suite_name(suite)) + "\n";
    for (const matrix::GeneratedPreset& p : plan.presets) {
      out += p.id + " " + p.family + " " + p.dimension + " " +
             std::to_string(code_of(p.entry_signal)) +
             (p.projection_anchor ? " projection " : " zenken ") + matrix::gate_name(p.gate) + " " +
             runner::spec_hash(p.spec_json) + "\n";
    }
    for (const matrix::ExcludedNote& n : plan.excluded)
      out += "note " + n.item + " :: " + n.reason + "\n";
  }
  add_suite(out, "exit", runner::exit_suite());
  add_suite(out, "family", runner::family_suite());
  add_suite(out, "filter", runner::filter_suite());
  return out;
}

TEST(AuditDocumentsGolden, DocumentsAndPresetsStayByteIdentical) {
  const std::string got = golden_text();
  if (writing()) {
    std::ofstream(kGolden, std::ios::binary) << got;
    FAIL() << "wrote " << kGolden;
  }
  const std::string want = read_file(kGolden);
  ASSERT_FALSE(want.empty()) << "missing golden file " << kGolden;
  EXPECT_TRUE(got == want) << kGolden << " differs";
}

}  // namespace
