#pragma once
// Where the market-data root is and what lies in it: the default root, the
// probe for bar data, the choice of the root at start-up, the move of a flat
// root into its instrument folder, the path text used to compare folders and
// the verified file copy. Nothing here stops start-up: failures are logged or
// reported in the outcome and a usable folder is always returned.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "local_db.hpp"
#include "platform/shell.hpp"
#include "zu225_vavivavu/platform/result.hpp"

namespace kovalin::data_dir_config {

template <class T>
using Result = zu225_vavivavu::platform::result::Result<T>;

/// The setting that holds the chosen market-data root.
inline constexpr std::string_view kMarketDataDirKey = "market_data_dir";
/// The bar file whose presence means a folder holds market data.
inline constexpr std::string_view kMinuteBarFile = "de225d_1m.bin";

/// A bar file of the instrument ("de225d_*.bin"), "data_meta.json" or
/// "session_boundaries.json"; case-sensitive. manifest.json is not one.
bool is_market_file(std::string_view name);

struct InstrumentLayoutMigration {
  /// Names of the market files now in the instrument folder.
  std::vector<std::string> moved_files;
  /// The item that failed and the error text.
  std::vector<std::pair<std::string, std::string>> failures;
  /// The flat layout was found and the move was attempted.
  bool performed = false;
};

/// The root chosen at start-up and whether it came from the setting.
struct StartupChoice {
  std::filesystem::path folder;
  bool from_setting = false;
};

/// LOCALAPPDATA/Kovalin/data when that variable is set, valid and not empty;
/// otherwise, with a shell, its local application-data folder joined with
/// Kovalin/data, else its own local data folder joined with data; else
/// nothing.
std::optional<std::filesystem::path> localappdata_market_data_dir(
    const platform::shell::Shell* shell);
/// The same operation under its second name.
std::optional<std::filesystem::path> default_market_data_dir(const platform::shell::Shell* shell);

/// True when `root` or one of its direct subfolders (not symbolic links)
/// holds de225d_1m.bin.
bool has_market_data_under_root(const std::filesystem::path& root);

/// The stored setting when there is one (flag yes, existence not tested),
/// else the first candidate holding market data, else the first candidate,
/// else the relative folder "data".
StartupChoice resolve_at_startup(local_db::Connection& conn, const platform::shell::Shell* shell);

/// Moves the market files lying directly in `root` into `root`/`instrument`
/// unless that folder already holds de225d_1m.bin. Never fails; problems are
/// in `failures`.
InstrumentLayoutMigration migrate_to_instrument_layout(const std::filesystem::path& root,
                                                       std::string_view instrument);

/// The path as text for comparisons: invalid bytes replaced, lower case,
/// backslashes made forward slashes, trailing slashes removed.
std::string normalize_path_str(const std::filesystem::path& path);

/// Copies `source` over `target` and checks that the bytes copied equal the
/// source's size. A failed copy may leave a partial target: callers delete it.
Result<void> copy_with_verify(const std::filesystem::path& source,
                              const std::filesystem::path& target);

/// Copies `source` over `target` (created or truncated) and returns the
/// number of bytes written, or the system's reason.
Result<uint64_t> copy_file_counting(const std::filesystem::path& source,
                                    const std::filesystem::path& target);

}  // namespace kovalin::data_dir_config
