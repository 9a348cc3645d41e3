/*
 * Loads and saves two small JSON records that describe the market data, creating a record from its
 * struct defaults when nothing is at its path. Presence is checked before reading, so a file that
 * exists but cannot be read or parsed yields an error and is not overwritten with defaults. The
 * codecs the header declares as extern are instantiated at the end.
 */
#include "data_loader/meta.hpp"

#include "app_logging.hpp"
#include "data_loader/text_files.hpp"

#include "zu225_vavivavu/platform/json.hpp"

namespace kovalin::data_loader {

namespace json = zu225_vavivavu::platform::json;
using zu225_vavivavu::platform::result::fail;

namespace {

std::shared_ptr<spdlog::logger> log() { return app_logging::logger("kovalin::data_loader"); }

// Turns both kinds of failure, reading the text and parsing it, into one error text, so callers
// cannot tell them apart by type.
template <class T>
Result<T> read_record(const std::filesystem::path& path) {
  auto text = text_files::read_utf8(path);
  if (!text) return fail(text.error());
  auto record = json::from_text<T>(*text);
  if (!record) return fail(record.error().text());
  return *record;
}

}  // namespace

Result<DataMeta> load_or_create_meta(const std::filesystem::path& data_dir) {
  const auto path = data_dir / kDataMetaFileName;
  if (!text_files::is_present(path)) {
    // The defaults carry version "unknown" and no tf_rule_version, so a newly created record marks
    // the timeframe caches as needing a rebuild.
    DataMeta meta;
    // Unlike the manifest, a folder that cannot be written to fails the load here; the defaults
    // are not returned without a file.
    if (auto saved = save_meta(data_dir, meta); !saved) return fail(saved.error());
    log()->info("Data meta created with defaults");
    return meta;
  }
  auto meta = read_record<DataMeta>(path);
  if (meta) {
    log()->info("Data meta loaded: version={}, format={}, source={}", meta->data_version,
                meta->data_format_version, meta->last_update_source);
  }
  return meta;
}

Result<void> save_meta(const std::filesystem::path& data_dir, const DataMeta& meta) {
  // An empty tf_rule_version is left out of the text, so saving such a record drops the key from
  // the file.
  return text_files::replace_beside(data_dir / kDataMetaFileName, json::to_pretty_text(meta));
}

Result<Manifest> load_or_create_manifest(const std::filesystem::path& market_root) {
  const auto path = market_root / kManifestFileName;
  if (!text_files::is_present(path)) {
    Manifest manifest;
    // The root is made later (on first launch or by a move); until then the
    // default stands without a file.
    if (!text_files::is_present(market_root)) {
      log()->warn("data dir does not exist, manifest will be created later: {}", market_root.string());
      return manifest;
    }
    if (auto written = text_files::replace_beside(path, json::to_pretty_text(manifest)); !written) {
      return fail(written.error());
    }
    log()->info("Manifest created with defaults: v{} instrument={}", manifest.manifest_version,
                manifest.instrument_id);
    return manifest;
  }
  auto manifest = read_record<Manifest>(path);
  if (manifest) {
    log()->info("Manifest loaded: v{} instrument={}", manifest->manifest_version, manifest->instrument_id);
  }
  return manifest;
}

}  // namespace kovalin::data_loader

// The codecs of the records the header declares (json::Compiled).
namespace zu225_vavivavu::platform::json {

// The header's extern declarations suppress implicit instantiation elsewhere, so each record
// declared there needs its matching line here or linking can fail.
template struct Compiled<kovalin::data_loader::DataMeta>;
template struct Compiled<kovalin::data_loader::Manifest>;

}  // namespace zu225_vavivavu::platform::json
