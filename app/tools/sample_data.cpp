/*
 * Fills a data directory with synthetic market data for one instrument. Minute bars come first,
 * because the session boundaries are computed from them, and those boundaries decide where the
 * second bars start. Bars, sessions and metadata go into the instrument's folder, while the
 * manifest step works on the root and runs last. The first step that fails ends the run with an
 * error, and files saved before it stay on disk.
 */
#include "sample_data.hpp"

#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "data_dir_config.hpp"
#include "data_loader/availability.hpp"
#include "data_loader/bar_files.hpp"
#include "data_loader/meta.hpp"
#include "data_loader/sessions.hpp"
#include "zu225_vavivavu/testing/synthetic_bars.hpp"

namespace kovalin::sample_data {

namespace fs = std::filesystem;
namespace ct = zu225_vavivavu::platform::civil_time;
namespace dl = kovalin::data_loader;
namespace synthetic = zu225_vavivavu::testing::synthetic_bars;
using zu225_vavivavu::platform::result::fail;

namespace {

// The trading day of kFirstSecondsDay opens with the first session after
// the last day session before that date (the night session of the evening
// before, when there was one).
DateTime first_session_of_seconds_day(const std::vector<zu225_vavivavu::models::market_data::SessionBoundaryRow>& sessions) {
  const DateTime midnight =
      ct::from_unix_seconds(ct::unix_seconds_from_jst({kFirstSecondsDay, 0, 0, 0}));
  // Stays at midnight when no day session with a successor starts before it, so an empty list is
  // fine too.
  DateTime from = midnight;
  // Needs sessions in ascending start order. With day Thu 08:45, night Thu 17:00, day Fri 08:45
  // and midnight of Fri, the first entry sets Thu 17:00 and the night entry changes nothing, so
  // Thu 17:00 is returned.
  for (size_t i = 0; i + 1 < sessions.size(); ++i) {
    if (sessions[i].start_datetime >= midnight) break;
    if (sessions[i].session_type == "day") from = sessions[i + 1].start_datetime;
  }
  return from;
}

}  // namespace

Result<Written> write(const fs::path& root) {
  const fs::path instrument = root / std::string(dl::kSupportedInstrument);
  std::error_code ec;
  // Also creates a missing root; a folder that already exists is no error.
  fs::create_directories(instrument, ec);
  if (ec) return fail("cannot create " + instrument.string() + ": " + ec.message());

  synthetic::Options options;
  options.first = kFirstDate;
  options.last = kLastDate;
  options.seed = 225;
  options.start_price = 38'000;
  const auto minutes = synthetic::minute_bars(options);
  auto sessions = dl::compute_session_boundaries(minutes);
  // The second-bar count stays 0 until those bars are generated below.
  Written written{minutes.size(), 0, first_session_of_seconds_day(sessions)};

  const auto failed = [](std::string_view what, const std::string& error) {
    return fail(std::string(what) + ": " + error);
  };
  if (auto saved =
          dl::save_bars_binary(instrument / std::string(data_dir_config::kMinuteBarFile), minutes);
      !saved) {
    return failed(data_dir_config::kMinuteBarFile, saved.error());
  }
  {
    // Scoped so that the second bars are freed before the remaining saves.
    const auto seconds = synthetic::second_bars(options, written.seconds_from);
    written.second_bars = seconds.size();
    if (auto saved = dl::save_bars_binary(instrument / std::string(kSecondBarFile), seconds);
        !saved) {
      return failed(kSecondBarFile, saved.error());
    }
  }
  if (auto saved = dl::save_sessions(instrument / "session_boundaries.json", sessions); !saved) {
    return failed("session_boundaries.json", saved.error());
  }
  dl::DataMeta meta;
  meta.data_version = "synthetic-2025.11";
  if (auto saved = dl::save_meta(instrument, meta); !saved) {
    return failed("data_meta.json", saved.error());
  }
  if (auto manifest = dl::load_or_create_manifest(root); !manifest) {
    return failed(dl::kManifestFileName, manifest.error());
  }
  return written;
}

}  // namespace kovalin::sample_data
