/*
 * Decides whether the instrument folder holds the files the program needs and puts the answer into
 * one record. check_data_availability() asks only whether the names are present, not what the
 * files contain; with_minute_bars() later turns a ready record into a missing one when no 1-minute
 * bar was read. Both build the negative answer through DataAvailability::missing(), and
 * with_setup() lays the first-launch state over a copy.
 */
#include "data_loader/availability.hpp"

#include "app_logging.hpp"
#include "data_loader/text_files.hpp"

#include "zu225_vavivavu/platform/json.hpp"

namespace kovalin::data_loader {

namespace fs = std::filesystem;

namespace {

std::shared_ptr<spdlog::logger> log() { return app_logging::logger("kovalin::data_loader"); }

std::string root_text(const fs::path& data_dir) {
  // "…/zi225/" names the same folder as "…/zi225".
  fs::path folder = data_dir;
  // A trailing slash leaves the file name empty, so the parent of "/data/zi225/" is only
  // "/data/zi225"; this step drops the slash and the last line then yields "/data".
  if (!folder.has_filename() && folder.has_relative_path()) folder = folder.parent_path();
  // A bare root such as "/" has no parent to name, so the path is returned as it was given.
  if (!folder.has_relative_path()) return data_dir.string();
  return folder.parent_path().string();
}

}  // namespace

DataAvailability DataAvailability::missing(std::string_view instrument_id, const fs::path& data_dir,
                                           std::vector<std::string> missing_files) {
  DataAvailability a;
  a.ready = false;
  a.instrument_id = std::string(instrument_id);
  a.missing_files = std::move(missing_files);
  a.data_dir = data_dir.string();
  a.market_root_dir = root_text(data_dir);
  a.hint = std::string(kDataMissingHint);
  a.is_first_launch = false;
  a.data_dir_exists = text_files::is_present(data_dir);
  return a;
}

DataAvailability DataAvailability::with_setup(std::string_view summary_hint,
                                              bool summary_is_first_launch) const {
  DataAvailability a = *this;
  a.is_first_launch = summary_is_first_launch;
  // Outside a first launch the record keeps its own hint, which is empty when the data is ready.
  if (summary_is_first_launch) a.hint = std::string(summary_hint);
  return a;
}

DataAvailability check_data_availability(const fs::path& data_dir, std::string_view instrument_id) {
  if (instrument_id != kSupportedInstrument) {
    return DataAvailability::missing(
        instrument_id, data_dir,
        {"instrument '" + std::string(instrument_id) + "' is not supported yet"});
  }
  std::vector<std::string> absent;
  if (!text_files::is_present(data_dir)) {
    // Without the folder both required files are reported missing without being looked for.
    for (auto name : kRequiredDataFiles) absent.emplace_back(name);
    log()->warn("data dir does not exist: {} (instrument={})", data_dir.string(), instrument_id);
    return DataAvailability::missing(instrument_id, data_dir, std::move(absent));
  }
  for (auto name : kRequiredDataFiles) {
    if (!text_files::is_present(data_dir / name)) absent.emplace_back(name);
  }
  if (!absent.empty()) {
    std::string listed = "[";
    for (const auto& name : absent) {
      // The opening bracket already counts as one character, so the comma starts with the second
      // name.
      if (listed.size() > 1) listed += ", ";
      listed += '"' + name + '"';
    }
    listed += ']';
    log()->warn("data missing under {} (instrument={}): {}", data_dir.string(), instrument_id, listed);
    return DataAvailability::missing(instrument_id, data_dir, std::move(absent));
  }
  DataAvailability a;
  a.ready = true;
  a.instrument_id = std::string(instrument_id);
  a.data_dir = data_dir.string();
  a.market_root_dir = root_text(data_dir);
  a.data_dir_exists = text_files::is_present(data_dir);
  return a;
}

DataAvailability with_minute_bars(DataAvailability a, size_t bar_count) {
  // A record that is already not ready passes through unchanged; otherwise its list of missing
  // files would shrink to the 1-minute file alone.
  if (!a.ready || bar_count > 0) return a;
  log()->warn("no 1m bar could be read under {}: {} counts as missing", a.data_dir,
              kRequiredDataFiles[0]);
  DataAvailability out = DataAvailability::missing(a.instrument_id, fs::path(a.data_dir),
                                                   {std::string(kRequiredDataFiles[0])});
  // missing() has cleared the flag and set the standard hint, so a first launch needs both carried
  // over from the old record.
  out.is_first_launch = a.is_first_launch;
  if (a.is_first_launch) out.hint = std::move(a.hint);
  return out;
}

}  // namespace kovalin::data_loader

// The codecs of the records the header declares (json::Compiled).
namespace zu225_vavivavu::platform::json {

template struct Compiled<kovalin::data_loader::DataAvailability>;

}  // namespace zu225_vavivavu::platform::json
