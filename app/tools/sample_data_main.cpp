// Writes a default market-data folder of synthetic bars for development
// runs: two years of seeded 1-minute bars with their session boundaries,
// data metadata and manifest, in the layout the program reads. Two years,
// so that every feature has room on it (a walk-forward needs four months at
// least, the US-holiday filter stays within its years).
//
//   kovalin_sample_data OUTPUT_DIR

#include <cstdio>
#include <filesystem>
#include <string>

#include "data_loader/availability.hpp"
#include "data_loader/bar_files.hpp"
#include "data_loader/meta.hpp"
#include "data_loader/sessions.hpp"
#include "data_dir_config.hpp"
#include "zu225_vavivavu/testing/synthetic_bars.hpp"

namespace fs = std::filesystem;
namespace dl = kovalin::data_loader;
namespace synthetic = zu225_vavivavu::testing::synthetic_bars;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT_DIR\n", argv[0]);
    return 2;
  }
  const fs::path root = argv[1];
  const fs::path instrument = root / std::string(dl::kSupportedInstrument);
  std::error_code ec;
  fs::create_directories(instrument, ec);
  if (ec) {
    std::fprintf(stderr, "cannot create %s: %s\n", instrument.c_str(), ec.message().c_str());
    return 1;
  }

  synthetic::Options options;
  options.first = {2023, 12, 1};
  options.last = {2025, 11, 28};
  options.seed = 225;
  options.start_price = 38'000;
  const auto bars = synthetic::minute_bars(options);

  const auto fail = [](const char* what, const std::string& error) {
    std::fprintf(stderr, "%s: %s\n", what, error.c_str());
    return 1;
  };
  if (auto saved = dl::save_bars_binary(instrument / std::string(kovalin::data_dir_config::kMinuteBarFile), bars);
      !saved) {
    return fail("minute bars", saved.error());
  }
  if (auto saved = dl::save_sessions(instrument / "session_boundaries.json",
                                     dl::compute_session_boundaries(bars));
      !saved) {
    return fail("session boundaries", saved.error());
  }
  dl::DataMeta meta;
  meta.data_version = "synthetic-2025.11";
  if (auto saved = dl::save_meta(instrument, meta); !saved) return fail("data meta", saved.error());
  if (auto manifest = dl::load_or_create_manifest(root); !manifest) {
    return fail("manifest", manifest.error());
  }
  std::printf("%zu synthetic 1-minute bars written to %s\n", bars.size(), instrument.c_str());
  return 0;
}
