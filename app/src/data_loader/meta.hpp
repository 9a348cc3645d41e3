#pragma once
// The two side files of the market data: `data_meta.json` in the instrument
// folder (which data the bar files hold, where the last change came from and
// whether the timeframe caches are current) and `manifest.json` in the
// market-data root (which instrument the folder holds).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "zu225_vavivavu/platform/json/record.hpp"
#include "zu225_vavivavu/platform/result.hpp"

namespace kovalin::data_loader {

using zu225_vavivavu::platform::result::Result;

inline constexpr std::string_view kDataMetaFileName = "data_meta.json";
inline constexpr std::string_view kManifestFileName = "manifest.json";

/// The rule version of the timeframe caches this program builds.
inline constexpr uint32_t kTfRuleVersion = 3;

struct DataMeta {
  std::string data_version = "unknown";
  uint32_t data_format_version = 1;
  /// "bundled", "user_csv", "batch_undo", "user_delete" or "provider_update".
  std::string last_update_source = "bundled";
  /// None: the timeframe caches must be rebuilt.
  std::optional<uint32_t> tf_rule_version;
};

struct Manifest {
  uint32_t manifest_version = 1;
  /// Only "zi225" is supported.
  std::string instrument_id = "zi225";
};

/// Reads `data_dir`/data_meta.json; when nothing is at that path, writes the
/// default there first and returns it. A file that does not read is left as
/// it is and its error returned.
Result<DataMeta> load_or_create_meta(const std::filesystem::path& data_dir);

/// Writes `meta` to `data_dir`/data_meta.json in place.
Result<void> save_meta(const std::filesystem::path& data_dir, const DataMeta& meta);

/// Reads `market_root`/manifest.json; when nothing is at that path, returns
/// the default, writing it first only when `market_root` exists.
Result<Manifest> load_or_create_manifest(const std::filesystem::path& market_root);

}  // namespace kovalin::data_loader

namespace zu225_vavivavu::platform::json {

template <>
struct Record<kovalin::data_loader::DataMeta> {
  using T = kovalin::data_loader::DataMeta;
  static constexpr std::string_view name = "DataMeta";
  static constexpr auto fields =
      json::fields(required("data_version", &T::data_version),
                   required("data_format_version", &T::data_format_version),
                   required("last_update_source", &T::last_update_source),
                   optional("tf_rule_version", &T::tf_rule_version).omit_if_none());
};

template <>
struct Record<kovalin::data_loader::Manifest> {
  using T = kovalin::data_loader::Manifest;
  static constexpr std::string_view name = "Manifest";
  static constexpr auto fields = json::fields(required("manifest_version", &T::manifest_version),
                                              required("instrument_id", &T::instrument_id));
};

// Compiled once, in the library that owns the records (json::Compiled).
extern template struct Compiled<kovalin::data_loader::DataMeta>;
extern template struct Compiled<kovalin::data_loader::Manifest>;

}  // namespace zu225_vavivavu::platform::json
