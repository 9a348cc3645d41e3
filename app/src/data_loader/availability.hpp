#pragma once
// Whether the data files the program needs are in the instrument folder.

#include <array>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "zu225_vavivavu/platform/json/record.hpp"

namespace kovalin::data_loader {

/// The one instrument whose data the program reads.
inline constexpr std::string_view kSupportedInstrument = "zi225";
/// Checked in this order, directly in the instrument folder.
inline constexpr std::array<std::string_view, 2> kRequiredDataFiles = {"de225d_1m.bin",
                                                                       "session_boundaries.json"};
/// Shown while the data is not ready.
inline constexpr std::string_view kDataMissingHint =
    "相場データが見つかりません。「データ」タブの「配布データ更新」で「更新を確認」→「更新を適用」"
    "を押すと公式データを取得できます。準備が完了したら Kovalin を終了し、もう一度起動すると反映"
    "されます。";

struct DataAvailability {
  bool ready = false;
  std::string instrument_id;
  /// The missing file names, or one entry saying why nothing was looked for.
  std::vector<std::string> missing_files;
  /// The instrument folder.
  std::string data_dir;
  /// The instrument folder's parent, or the folder itself when it has none.
  std::string market_root_dir;
  /// Empty when ready.
  std::string hint;
  bool is_first_launch = false;
  bool data_dir_exists = false;

  /// Not ready, with the missing-data hint.
  static DataAvailability missing(std::string_view instrument_id,
                                  const std::filesystem::path& data_dir,
                                  std::vector<std::string> missing_files);

  /// This record with the setup summary's first-launch flag; on a first
  /// launch the summary's hint replaces the record's.
  DataAvailability with_setup(std::string_view summary_hint, bool summary_is_first_launch) const;
};

/// Looks for the required files of `instrument_id` in `data_dir`. Never
/// fails: what cannot be looked at counts as missing.
DataAvailability check_data_availability(const std::filesystem::path& data_dir,
                                         std::string_view instrument_id);

/// `a` once `bar_count` bars were read from the 1-minute file. A file that is
/// there but gave no bar (a FIFO, a folder, a device, a truncated or foreign
/// file) is no data to run on: the record is then not ready and names the
/// 1-minute file, its first-launch flag and hint kept.
DataAvailability with_minute_bars(DataAvailability a, size_t bar_count);

}  // namespace kovalin::data_loader

namespace zu225_vavivavu::platform::json {

/// Answered through the generic value, so the keys come out sorted.
template <>
struct Record<kovalin::data_loader::DataAvailability> {
  using T = kovalin::data_loader::DataAvailability;
  static constexpr std::string_view name = "DataAvailability";
  static constexpr auto fields =
      json::fields(required("ready", &T::ready), required("instrument_id", &T::instrument_id),
                   required("missing_files", &T::missing_files), required("data_dir", &T::data_dir),
                   required("market_root_dir", &T::market_root_dir), required("hint", &T::hint),
                   required("is_first_launch", &T::is_first_launch),
                   required("data_dir_exists", &T::data_dir_exists));
};

// Compiled once, in the library that owns the records (json::Compiled).
extern template struct Compiled<kovalin::data_loader::DataAvailability>;

}  // namespace zu225_vavivavu::platform::json
