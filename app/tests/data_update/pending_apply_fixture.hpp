/*
 * Sets up an installed market folder with its database, a pack to put over it, and the means to
 * snapshot both. The Apply constructor writes the old data and builds an archive; a test then
 * calls stage and run on it, and compares a store_of taken before with one taken after. Its paths
 * hang below one temporary directory, and its methods share one open connection. A test that
 * closes the connection, to copy the tree or let a child process use the database, has to call
 * reopen before run or store_of.
 */
#pragma once
// A market folder and local.db as a data-pack apply finds them, a pack to
// stage, and what a test compares before and after an apply: the folder's
// bytes and the rows of the provenance and the batches.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "../zip_fixture.hpp"
#include "data_loader/bar_files.hpp"
#include "data_update/pending_apply.hpp"
#include "local_db.hpp"
#include "local_db/bar_sources.hpp"
#include "local_db/sql.hpp"
#include "platform/sha256.hpp"
#include "zu225_vavivavu/platform/civil_time.hpp"
#include "zu225_vavivavu/testing/synthetic_bars.hpp"
#include "zu225_vavivavu/testing/temp_dir.hpp"

namespace kovalin::data_update::apply_fixture {

namespace fs = std::filesystem;
using zu225_vavivavu::testing::TempDir;

// An existing file is truncated. The stream is a temporary, so it is flushed and closed by the end
// of the statement and the next reader sees the whole text.
inline void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

namespace ct = zu225_vavivavu::platform::civil_time;
namespace synthetic = zu225_vavivavu::testing::synthetic_bars;
using kovalin::testing::make_zip;
using kovalin::testing::ZipMember;

// A file that can't be opened gives an empty string, the same as an empty file.
inline std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Keys are relative paths with forward slashes, so trees at different places compare equal.
// Directories themselves are not recorded: an empty one makes no difference, and a missing `dir`
// gives an empty map.
inline std::map<std::string, std::string> tree(const fs::path& dir) {
  std::map<std::string, std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) out[fs::relative(e.path(), dir).generic_string()] = read(e.path());
  }
  return out;
}

/// A minute bar at `minute` minutes after a fixed Monday 09:00 JST.
inline OhlcBar at(int64_t minute, int64_t price = 30000) {
  constexpr int64_t kBase = 1'735'862'400;  // 2025-01-03 00:00 UTC = 09:00 JST
  // Minute 100 is 6,000 seconds past the base, which is 10:40 JST.
  return synthetic::flat_bar(ct::jst_from_unix_seconds(kBase + minute * 60), price);
}

inline int64_t key(const OhlcBar& b) { return ct::to_unix_seconds(b.datetime); }

// The saver writes to a path, so the bytes take a detour through a scratch file; they are read
// into the returned string before `tmp` is destroyed.
inline std::string bar_file_bytes(const std::vector<OhlcBar>& bars) {
  TempDir tmp;
  EXPECT_TRUE(data_loader::save_bars_binary(tmp.path() / "x.bin", bars));
  return read(tmp.path() / "x.bin");
}

// Member order matters: the paths are initialised from those above them, and `conn`, declared
// after `dir`, is destroyed before it.
struct Apply {
  TempDir dir;
  /// Everything an apply touches lies below it.
  fs::path w = dir.path() / "w";
  fs::path state = w / "state";
  fs::path root = w / "market";
  fs::path inst = root / "zi225";
  std::optional<local_db::Connection> conn;
  std::vector<OhlcBar> official;
  std::string archive;

  Apply() {
    fs::create_directories(state);
    fs::create_directories(inst);
    auto c = local_db::init_db(state / "local.db");
    // The macro evaluates the streamed error() only when the expectation fails.
    EXPECT_TRUE(c) << c.error();
    conn.emplace(std::move(*c));
    // The old data: 10 official bars at minutes 0..9.
    std::vector<OhlcBar> old;
    for (int m = 0; m < 10; ++m) old.push_back(at(m, 29000));
    auto saved = data_loader::save_bars_binary(inst / "de225d_1m.bin", old);
    EXPECT_TRUE(saved) << saved.error();
    write(inst / "data_meta.json", R"({"data_version":"old","data_format_version":1})");
    EXPECT_TRUE(local_db::insert_batch(*conn, {"provider_update_old", "official", "o", "", "", 10, "", ""}));
    std::vector<local_db::BarSourceRow> rows;
    for (const OhlcBar& b : old) rows.push_back({key(b), "official", "provider_update_old"});
    EXPECT_TRUE(local_db::upsert_bar_sources(*conn, rows));
    // The pack: minutes 100..119.
    for (int m = 100; m < 120; ++m) official.push_back(at(m, 31000 + m));
    // The archive is a snapshot of `official`. A test that changes the bars afterwards has to call
    // pack again and stage that result.
    archive = pack({});
  }

  // Extra members go after the standard ones. One with a name already listed is passed on as a
  // second entry and does not replace the first.
  std::string pack(std::vector<ZipMember> extra) {
    std::vector<ZipMember> members = {
        {"data/manifest.json", R"({"manifest_version":1,"instrument_id":"zi225"})"},
        {"data/zi225/", ""},
        {"data/zi225/de225d_1m.bin", bar_file_bytes(official)},
        {"data/zi225/data_meta.json",
         R"({"data_version":"x","data_format_version":1,"tf_rule_version":3})"},
        {"data/zi225/session_boundaries.json", "[]"},
        {"README.txt", "outside the prefix"},
    };
    members.insert(members.end(), extra.begin(), extra.end());
    return make_zip(members);
  }

  /// User bars in the old file and their provenance rows.
  void add_user_bars(const std::vector<OhlcBar>& user) {
    auto old = data_loader::load_bars_1m(inst / "de225d_1m.bin");
    ASSERT_TRUE(old);
    std::vector<OhlcBar> all = old->bars;
    // User bars may lie before and after the old ones, so the merged list is sorted by time. Equal
    // times are not merged; the caller picks free minutes.
    all.insert(all.end(), user.begin(), user.end());
    std::sort(all.begin(), all.end(), [](auto& a, auto& b) { return key(a) < key(b); });
    ASSERT_TRUE(data_loader::save_bars_binary(inst / "de225d_1m.bin", all));
    ASSERT_TRUE(local_db::insert_batch(*conn, {"u1", "user", "mine", "", "", 1, "", ""}));
    std::vector<local_db::BarSourceRow> rows;
    for (const OhlcBar& b : user) rows.push_back({key(b), "user", "u1"});
    ASSERT_TRUE(local_db::upsert_bar_sources(*conn, rows));
  }

  // The digest is taken from the very bytes passed in, so it matches even for a deliberately
  // damaged archive.
  void stage(const std::string& bytes, bool repair = false) {
    ASSERT_TRUE(stage_data_pack(state, bytes, "2025-09", "https://h/p.zip",
                                platform::sha256::hex_digest(bytes), repair));
  }

  std::optional<LastApplyResult> run(const ApplyHooks& hooks = {}) {
    return apply_pending_update(*conn, root, inst, state, hooks);
  }

  std::vector<std::string> batch_ids() {
    auto b = local_db::list_batches(*conn);
    EXPECT_TRUE(b);
    std::vector<std::string> out;
    for (auto& x : *b) out.push_back(x.id);
    std::sort(out.begin(), out.end());
    return out;
  }

  // Looks only at direct entries of `w` and `state`, so it finds what lies beside the market
  // folder but nothing inside it.
  std::vector<fs::path> backups() const {
    std::vector<fs::path> out;
    for (const fs::path& d : {w, state}) {
      for (const auto& e : fs::directory_iterator(d)) {
        if (e.path().filename().string().find(".bak-") != std::string::npos) out.push_back(e.path());
      }
    }
    std::sort(out.begin(), out.end());
    return out;
  }
};

/// Every row of the provenance and the batches as text (the batches
/// without their import time, which is the clock's).
inline std::string provenance_text(local_db::Connection& conn) {
  std::string out;
  {
    // The inner scope ends this statement before the next one is prepared. ORDER BY makes the text
    // independent of the order in which rows were stored.
    auto stmt = local_db::sql::prepare(
        conn, "SELECT datetime_i, source, batch_id FROM bar_sources ORDER BY datetime_i");
    EXPECT_TRUE(stmt);
    int64_t ts = 0;
    std::string source;
    std::string batch;
    while (*stmt->next(ts, source, batch)) {
      out += std::to_string(ts) + " " + source + " " + batch + "\n";
    }
  }
  auto stmt = local_db::sql::prepare(conn,
                                     "SELECT id, source, label, start_datetime, end_datetime, "
                                     "bar_count, notes FROM data_batches ORDER BY id");
  EXPECT_TRUE(stmt);
  std::string id, source, label, start, end, notes;
  int64_t count = 0;
  while (*stmt->next(id, source, label, start, end, count, notes)) {
    // The constructor's batch becomes "provider_update_old|official|o|||10|", with nothing between
    // the bars for its empty times.
    out += id + "|" + source + "|" + label + "|" + start + "|" + end + "|" + std::to_string(count) +
           "|" + notes + "\n";
  }
  return out;
}

inline void copy_tree(const fs::path& from, const fs::path& to) {
  // Removing the target first drops files that exist only there, and copying over existing files
  // would throw. Close any connection to a database below `to` beforehand.
  fs::remove_all(to);
  fs::copy(from, to, fs::copy_options::recursive);
}

/// A clock a second further on at each call, from 2025-01-01 12:00:00 UTC:
/// each apply's backups get a stamp of their own.
inline std::function<std::chrono::system_clock::time_point()> ticking_clock() {
  // The counter is shared by copies of the returned function, so a copy carries on where the other
  // stopped. A second call to ticking_clock starts at 12:00:00 again.
  auto n = std::make_shared<int>(0);
  return [n] {
    return std::chrono::system_clock::time_point(std::chrono::seconds(1'735'732'800 + (*n)++));
  };
}

/// The market folder's bytes and both tables' rows, to compare a store
/// before and after.
struct Store {
  // Covers the market folder alone: files under `state`, backups included, do not affect equality.
  std::map<std::string, std::string> files;
  std::string rows;
  friend bool operator==(const Store&, const Store&) = default;
};

inline Store store_of(Apply& a) { return {tree(a.root), provenance_text(*a.conn)}; }

inline void reopen(Apply& a) {
  // The old connection is closed before the same file is opened again. If opening fails, `conn`
  // stays empty.
  a.conn.reset();
  auto c = local_db::init_db(a.state / "local.db");
  ASSERT_TRUE(c) << c.error();
  a.conn.emplace(std::move(*c));
}

}  // namespace kovalin::data_update::apply_fixture
