#pragma once
// The warm-up file, de225d_warmup_1m.bin, as the loaded data see it: where it
// lies, what its header and first and last record say, and whether the bars
// before the warm-up boundary are its bars. Reads only; joining it is
// warmup_join.hpp.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

#include "local_state.hpp"
#include "zu225_vavivavu/models/market_data.hpp"

namespace kovalin::store::warmup_file {

using local_state::LocalAppState;
using zu225_vavivavu::models::market_data::OhlcBar;

/// The first official bar time (2023-12-29 16:30 Japan time); warm-up bars
/// lie before it.
inline constexpr int64_t kBoundary = 1'703'835'000;
inline constexpr std::string_view kWarmupFileName = "de225d_warmup_1m.bin";

/// What a bar file's header and first and last record say, read without
/// decoding the bars.
struct Signature {
  uint64_t count = 0;
  int64_t first_time = 0;
  int64_t last_time = 0;

  friend bool operator==(const Signature&, const Signature&) = default;
};

/// The folder of the warm-up file: `app_state_dir`/warmup, or, when the
/// market-data root is that same folder (compared component by component, a
/// trailing separator ignored), its parent's warmup/dev. Touches no file.
std::filesystem::path warmup_dir(const std::filesystem::path& app_state_dir,
                                 const std::filesystem::path& market_root);

/// warmup_dir() of the state's app-state folder and market-data root, joined
/// with the warm-up file name.
std::filesystem::path warmup_path_for(const LocalAppState& state);

/// Nothing unless the file's length is exactly what its header's count asks
/// and the count is not 0.
std::optional<Signature> signature(const std::filesystem::path& path);

/// True when the bars of `bars` before the boundary are, by count and first
/// and last time, the bars of the file at `path`.
bool matches_file(const std::filesystem::path& path, std::span<const OhlcBar> bars);

/// The number of leading bars of `bars` before the boundary.
size_t count_before_boundary(std::span<const OhlcBar> bars);

}  // namespace kovalin::store::warmup_file
