#pragma once
// What the local feed's readers must do with any bytes, held by the fuzz
// targets and by the seed-corpus test.
// - manifest.json is refused with one of the reader's texts, or reads as a
//   manifest that, written, reads back as the same; the update check of it
//   keeps its promises, and no package file name it lets through leads out
//   of the feed folder.
// - A package file (checked by its digest) is refused with the 1-minute file
//   left as it was, or is applied: the 1-minute file then reads, in time
//   order, as the stored bars outside the package's range and the package's
//   bars.

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "data_loader/bar_files.hpp"
#include "data_update.hpp"
#include "platform/sha256.hpp"
#include "updater.hpp"
#include "zu225_vavivavu/platform/civil_time.hpp"
#include "zu225_vavivavu/platform/decimal.hpp"
#include "zu225_vavivavu/platform/json.hpp"
#include "zu225_vavivavu/platform/json/record.hpp"

namespace local_feed_property {

namespace fs = std::filesystem;
namespace du = kovalin::data_update;
namespace dl = kovalin::data_loader;
namespace json = zu225_vavivavu::platform::json;
using zu225_vavivavu::models::market_data::OhlcBar;

struct Outcome {
  bool read = false;
  std::string fault;  // empty when every promise held
};

inline void write_file(const fs::path& p, std::string_view bytes) {
  std::ofstream(p, std::ios::binary | std::ios::trunc)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}
inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline Outcome check_manifest(std::string_view bytes, const fs::path& feed) {
  fs::create_directories(feed);
  write_file(feed / "manifest.json", bytes);
  auto manifest = du::load_manifest_local(feed);
  if (!manifest) {
    const std::string& e = manifest.error();
    if (!e.starts_with("manifest読み込みエラー: ") && !e.starts_with("manifestパースエラー: ")) {
      return {false, "refusal: " + e};
    }
    return {};
  }
  write_file(feed / "manifest.json", json::to_text(*manifest));
  auto back = du::load_manifest_local(feed);
  if (!back) return {true, "a written manifest is refused: " + back.error()};
  if (*back != *manifest) return {true, "a written manifest reads back as another"};

  const auto all = du::check_updates(*manifest, "unknown");
  if (all.packages != manifest->packages) return {true, "\"unknown\" does not take every package"};
  for (const du::PackageInfo& p : manifest->packages) {
    const auto newer = du::check_updates(*manifest, p.version);
    for (const du::PackageInfo& q : newer.packages) {
      if (p.version != "unknown" && !kovalin::updater::is_newer(q.version, p.version)) {
        return {true, "an older package offered"};
      }
    }
    if (newer.update_available != !newer.packages.empty()) return {true, "update_available"};
    for (const du::PackageFile& f : p.files) {
      if (!du::is_plain_file_name(f.name)) continue;
      const fs::path joined = (feed / f.name).lexically_normal();
      if (joined.parent_path() != feed.lexically_normal() || joined.filename() != f.name) {
        return {true, "a plain file name leads elsewhere: " + f.name};
      }
    }
  }
  return {true, ""};
}

/// The bars in the 1-minute file before a package is applied: three days
/// with a gap, so that a package may fall before, between, over or after
/// them.
inline std::vector<OhlcBar> stored_bars() {
  namespace ct = zu225_vavivavu::platform::civil_time;
  std::vector<OhlcBar> bars;
  for (int64_t t : {1'704'067'200LL, 1'704'067'260LL, 1'704'153'600LL, 1'704'326'400LL}) {
    OhlcBar b;
    b.datetime = ct::from_unix_seconds(t);
    b.open = b.high = b.low = b.close = zu225_vavivavu::platform::decimal::from_double_or_zero(33000.0);
    bars.push_back(b);
  }
  return bars;
}

inline Outcome check_package(std::string_view bytes, const fs::path& root) {
  namespace ct = zu225_vavivavu::platform::civil_time;
  std::error_code ec;
  fs::remove_all(root, ec);
  const fs::path feed = root / "feed";
  const fs::path data = root / "data";
  fs::create_directories(feed);
  fs::create_directories(data);
  write_file(feed / "package.bin", bytes);
  const std::vector<OhlcBar> stored = stored_bars();
  if (auto saved = dl::save_bars_binary(data / "de225d_1m.bin", stored); !saved) {
    return {false, "the stored file: " + saved.error()};
  }
  const std::string before = read_file(data / "de225d_1m.bin");
  du::PackageInfo package{"v", "", "", {{"package.bin", kovalin::platform::sha256::hex_digest(bytes), bytes.size()}}};
  auto applied = du::apply_package(feed, data, package);
  const auto incoming = dl::decode_bars(bytes);
  if (!applied) {
    if (read_file(data / "de225d_1m.bin") != before) return {false, "a refused package changed the file"};
    if (incoming && !incoming->empty()) return {false, "a readable package refused: " + applied.error()};
    return {};
  }
  if (!incoming || incoming->empty()) return {true, "an unreadable or empty package applied"};
  auto after = dl::load_bars_tf(data / "de225d_1m.bin");
  if (!after) return {true, "the applied file does not read: " + after.error()};
  if (after->size() != applied->total) return {true, "the file's bar count is not the total"};
  if (applied->inserted != incoming->size()) return {true, "inserted is not the package's size"};
  const int64_t first = ct::to_unix_seconds(incoming->front().datetime);
  const int64_t last = ct::to_unix_seconds(incoming->back().datetime);
  // What must be there: the stored bars outside the package's range and
  // every package bar, in time order (of equal times, stored before new).
  std::vector<OhlcBar> want;
  uint64_t replaced = 0;
  for (const OhlcBar& b : stored) {
    const int64_t k = ct::to_unix_seconds(b.datetime);
    if (k >= first && k <= last) {
      ++replaced;
    } else {
      want.push_back(b);
    }
  }
  want.insert(want.end(), incoming->begin(), incoming->end());
  std::stable_sort(want.begin(), want.end(),
                   [](const OhlcBar& a, const OhlcBar& b) { return a.datetime < b.datetime; });
  if (applied->replaced != replaced) return {true, "replaced is not the stored bars in range"};
  if (*after != want) return {true, "the applied file is not the stored bars and the package's"};
  return {true, ""};
}

/// A folder of this process's own for the checks.
inline fs::path scratch_path() {
  const fs::path shm = "/dev/shm";
  const fs::path base = fs::is_directory(shm) ? shm : fs::temp_directory_path();
  return base / ("local_feed_fuzz_" + std::to_string(::getpid()));
}

}  // namespace local_feed_property
