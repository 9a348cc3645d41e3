/*
 * Builds the state the import tests start from and reads back what a pass left behind. The
 * generator's bars are split at a cut-off time into held ones, which are already loaded, and the
 * ones that follow, which tests cut and join with slice() and concat(), turn into text with
 * csv_of() and put in the watched folder through write(). Modification times are set by hand
 * because scan order and the choice of files depend on them. Outcomes are read from two places:
 * the ledger in the database and the bar cache in memory.
 */
#pragma once
// A loaded instrument folder whose held bars end on Thursday 2024-11-07 at
// 09:59 Japan time, in the middle of a day session, with a watched folder
// beside it and CSV files written from the generator's bars.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "../data_import_fixture.hpp"
#include "../data_loader/temp_dir.hpp"
#include "auto_import.hpp"
#include "local_db/imported_files.hpp"
#include "local_state.hpp"
#include "local_state/db.hpp"
#include "zu225_vavivavu/platform/civil_time.hpp"
#include "zu225_vavivavu/platform/decimal.hpp"
#include "zu225_vavivavu/testing/synthetic_bars.hpp"

namespace kovalin::auto_import::testing {

namespace ct = zu225_vavivavu::platform::civil_time;
namespace dec = zu225_vavivavu::platform::decimal;
namespace synth = zu225_vavivavu::testing::synthetic_bars;
using data_import::testing::InstrumentFixture;
using data_import::testing::ts_of;
using zu225_vavivavu::models::market_data::OhlcBar;

/// UTC seconds of a Japan time.
inline int64_t jst(int32_t y, uint32_t mo, uint32_t d, uint32_t h, uint32_t mi) {
  return ct::unix_seconds_from_jst({ct::Date{y, mo, d}, h, mi, 0});
}

inline int64_t now_s() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

/// The generator's default bars held up to 2024-11-07 09:59 Japan time.
inline data_import::testing::FixtureOptions held_until_thursday_ten() {
  data_import::testing::FixtureOptions o;
  const auto all = synth::minute_bars(o.bars);
  const int64_t cut = jst(2024, 11, 7, 10, 0);
  // A count serves as the length of the held prefix because the generator's bars ascend in time.
  // The cut is exclusive: the 10:00 bar is the first one not held.
  o.held = static_cast<size_t>(
      std::count_if(all.begin(), all.end(), [cut](const OhlcBar& b) { return ts_of(b) < cut; }));
  return o;
}

/// Standard CSV lines, Japan time, volume included.
inline std::string csv_of(std::span<const OhlcBar> bars) {
  std::string out;
  for (const OhlcBar& b : bars) {
    out += ct::format_date_time_minute(ct::jst_from_unix_seconds(ts_of(b)));
    for (const dec::Decimal* p : {&b.open, &b.high, &b.low, &b.close}) {
      out += ',';
      out += dec::to_string(*p);
    }
    out += ',' + std::to_string(b.volume) + '\n';
  }
  return out;
}

// Copies the half-open range, so slice(v, 61, 120) gives 59 bars. Requires from <= to <= v.size().
inline std::vector<OhlcBar> slice(const std::vector<OhlcBar>& v, size_t from, size_t to) {
  return {v.begin() + static_cast<std::ptrdiff_t>(from),
          v.begin() + static_cast<std::ptrdiff_t>(to)};
}

inline std::vector<OhlcBar> concat(std::vector<OhlcBar> a, const std::vector<OhlcBar>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Widens high or low where needed so the bar stays consistent: a bar with low 90 and high 100
// given close 110 gets high 110 and keeps low 90.
inline OhlcBar with_close(OhlcBar b, int64_t yen) {
  b.close = dec::from_int64(yen);
  if (b.high < b.close) b.high = b.close;
  if (b.low > b.close) b.low = b.close;
  return b;
}

/// Sets the modification time of `path` to `unix_seconds`.
inline void set_mtime(const std::filesystem::path& path, int64_t unix_seconds) {
  using namespace std::chrono;
  std::filesystem::last_write_time(path, file_clock::from_sys(sys_seconds(seconds(unix_seconds))));
}

class AutoImportFixture {
 public:
  AutoImportFixture() { std::filesystem::create_directories(watch_dir()); }

  std::filesystem::path watch_dir() const { return watch_.path() / "watch"; }

  /// Writes `content` to the watched folder, last modified `age` seconds ago.
  std::filesystem::path write(const std::string& name, const std::string& content,
                              int64_t age = 60) {
    const auto path = watch_dir() / name;
    data_loader::testing::write_file(path, content);
    // Has to follow the write, which would itself move the time to now. A negative age puts the
    // file in the future.
    set_mtime(path, now_s() - age);
    return path;
  }

  /// The file as the scan finds it.
  Candidate candidate(const std::string& name) const {
    // A missing name fails the test without stopping it, and the caller goes on with an empty
    // Candidate.
    for (Candidate& c : scan_dir(watch_dir(), "", now_s())) {
      if (c.name == name) return c;
    }
    ADD_FAILURE() << name << " not found";
    return {};
  }

  int64_t last() const { return ts_of(f.held.back()); }

  std::vector<local_db::ImportedFile> ledger() {
    local_state::DbLock db(*f.state.db);
    auto rows = local_db::list_imported_files(db.conn(), -1);
    EXPECT_TRUE(rows) << rows.error();
    std::vector<local_db::ImportedFile> out = rows ? *rows : std::vector<local_db::ImportedFile>{};
    // Ascending ids give the order in which rows were first made, whatever order the listing has.
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
    return out;
  }

  // Plants a ledger row with the candidate's own name, size and modification time, as if a manual
  // pass had handled it.
  void record(const Candidate& c, const std::string& result) {
    local_db::ImportOutcome o;
    o.file_name = c.name;
    o.file_size = static_cast<int64_t>(c.size);
    o.file_mtime_ns = c.mtime_ns;
    o.result = result;
    o.trigger_kind = "manual";
    local_state::DbLock db(*f.state.db);
    ASSERT_TRUE(local_db::record_import_result(db.conn(), o));
  }

  std::vector<OhlcBar> loaded() const {
    // Returns a copy, so a later pass cannot change it; without a cache the result is empty.
    auto cache = f.loaded_bars();
    return cache ? cache->bars : std::vector<OhlcBar>{};
  }

  InstrumentFixture f{held_until_thursday_ten()};

 private:
  data_loader::testing::TempDir watch_;
};

}  // namespace kovalin::auto_import::testing
