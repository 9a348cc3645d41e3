#include "data_loader/meta.hpp"

#include "data_loader/text_files.hpp"

namespace kovalin::data_loader {

namespace json = zu225_vavivavu::platform::json;
using zu225_vavivavu::platform::result::fail;

namespace {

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
    DataMeta meta;
    if (auto saved = save_meta(data_dir, meta); !saved) return fail(saved.error());
    return meta;
  }
  return read_record<DataMeta>(path);
}

Result<void> save_meta(const std::filesystem::path& data_dir, const DataMeta& meta) {
  return text_files::write_in_place(data_dir / kDataMetaFileName, json::to_pretty_text(meta));
}

Result<Manifest> load_or_create_manifest(const std::filesystem::path& market_root) {
  const auto path = market_root / kManifestFileName;
  if (!text_files::is_present(path)) {
    Manifest manifest;
    // The root is made later (on first launch or by a move); until then the
    // default stands without a file.
    if (!text_files::is_present(market_root)) return manifest;
    if (auto written = text_files::write_in_place(path, json::to_pretty_text(manifest)); !written) {
      return fail(written.error());
    }
    return manifest;
  }
  return read_record<Manifest>(path);
}

}  // namespace kovalin::data_loader
