// The local feed: its manifest, the package selection and the package apply.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "data_loader/bar_files.hpp"
#include "data_loader/sessions.hpp"
#include "data_update.hpp"
#include "platform/sha256.hpp"
#include "zu225_vavivavu/platform/civil_time.hpp"
#include "zu225_vavivavu/testing/synthetic_bars.hpp"
#include "zu225_vavivavu/testing/temp_dir.hpp"

namespace kovalin::data_update {
namespace {

namespace fs = std::filesystem;
namespace ct = zu225_vavivavu::platform::civil_time;
namespace synthetic = zu225_vavivavu::testing::synthetic_bars;
using zu225_vavivavu::testing::TempDir;

// Binary mode keeps the bytes exactly as they are on disk, which the digest and backup comparisons
// rely on. A file that cannot be opened reads as an empty string and raises no error, so a missing
// file shows up only as a mismatch in the caller.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Creates missing parent folders and replaces earlier content. The stream is a temporary, so it is
// flushed and closed at the end of the statement, and a reader called next sees the whole text.
void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Unix seconds and an exact multiple of 60, so each bar built from it starts on a whole minute.
constexpr int64_t kBase = 1'735'862'400;

OhlcBar at(int64_t minute, int64_t price) {
  return synthetic::flat_bar(ct::jst_from_unix_seconds(kBase + minute * 60), price);
}

// Both ends are included: run(5, 10, 2) gives six bars at price 2, one for each of the minutes 5
// to 10. With from greater than to the result is empty.
std::vector<OhlcBar> run(int64_t from, int64_t to, int64_t price) {
  std::vector<OhlcBar> out;
  for (int64_t m = from; m <= to; ++m) out.push_back(at(m, price));
  return out;
}

// Pastes raw JSON text together without checking it, so callers can build malformed manifests. A
// non-empty head has to end with a comma, because latest_version follows it directly; an empty
// head drops the channel key.
std::string manifest_with(const std::string& packages,
                          const std::string& head = R"("channel":"stable",)") {
  return "{" + head +
         R"("latest_version":"2025-09","data_format_version":1,"min_app_version":"2.0",)"
         R"("packages":)" +
         packages + "}";
}

TEST(LoadManifestLocal, StrictReading) {
  TempDir dir;
  auto missing = load_manifest_local(dir.path());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "manifest.json が見つかりません");

  const std::string pkg =
      R"([{"version":"2025-09","from":"a","to":"b","files":[{"name":"p.bin","sha256":"s","size":3}]}])";
  struct Case {
    std::string text;
    bool ok;
  };
  // In order: the plain manifest, unknown keys (accepted), no channel, a size written as 1.0, a
  // negative size, a repeated key, and a null version. The size cases show that only a
  // non-negative JSON integer will do, even though 1.0 equals a whole number.
  const std::vector<Case> cases = {
      {manifest_with(pkg), true},
      {manifest_with(pkg, R"("channel":"stable","extra":{"x":[1]},)"), true},
      {manifest_with(pkg, ""), false},
      {manifest_with(
           R"([{"version":"v","from":"a","to":"b","files":[{"name":"p","sha256":"s","size":1.0}]}])"),
       false},
      {manifest_with(
           R"([{"version":"v","from":"a","to":"b","files":[{"name":"p","sha256":"s","size":-1}]}])"),
       false},
      {manifest_with(pkg, R"("channel":"a","channel":"b",)"), false},
      {manifest_with(R"([{"version":null,"from":"a","to":"b","files":[]}])"), false},
  };
  for (const Case& c : cases) {
    write(dir.path() / "manifest.json", c.text);
    auto m = load_manifest_local(dir.path());
    EXPECT_EQ(m.has_value(), c.ok) << c.text;
    if (!m) {
      EXPECT_TRUE(m.error().message.starts_with("manifestパースエラー: ")) << m.error();
    }
  }
  std::string big = manifest_with(pkg);
  // The 23 is the length of the searched text, quotes, colon and digit included. The new value is
  // 2^32, which would wrap to 0 if it were narrowed to 32 bits without a range check.
  big.replace(big.find("\"data_format_version\":1"), 23, "\"data_format_version\":4294967296");
  write(dir.path() / "manifest.json", big);
  EXPECT_FALSE(load_manifest_local(dir.path()));

  write(dir.path() / "manifest.json", manifest_with(pkg));
  auto m = load_manifest_local(dir.path());
  ASSERT_TRUE(m);
  EXPECT_EQ(m->channel, "stable");
  ASSERT_EQ(m->packages.size(), 1u);
  EXPECT_EQ(m->packages[0].files[0], (PackageFile{"p.bin", "s", 3}));
}

// Versions compare as bytes, not as numbers: "10" sorts before "9" because '1' is less than '9',
// and "1.2a" sorts after its own prefix "1.2". Selected packages keep the manifest's order.
TEST(CheckUpdates, ByteOrderAndUnknown) {
  UpdateManifest m;
  m.latest_version = "L";
  for (const char* v : {"10", "1.2a", "1.2", "9"}) m.packages.push_back({v, "", "", {}});
  struct Case {
    const char* local;
    std::vector<std::string> selected;
  };
  // "unknown" needs its own rule: as plain bytes 'u' sorts after every digit, so an ordinary
  // comparison would select nothing instead of all four.
  for (const Case& c : {Case{"unknown", {"10", "1.2a", "1.2", "9"}}, Case{"9", {}},
                        Case{"1.2", {"10", "1.2a", "9"}}, Case{"0", {"10", "1.2a", "1.2", "9"}}}) {
    const UpdateCheckResult r = check_updates(m, c.local);
    std::vector<std::string> got;
    for (const auto& p : r.packages) got.push_back(p.version);
    EXPECT_EQ(got, c.selected) << c.local;
    // Availability follows the selection and not latest_version: with "9" installed there is no
    // update, although "L" differs from it and sorts after it.
    EXPECT_EQ(r.update_available, !c.selected.empty());
    EXPECT_EQ(r.latest_version, "L");
    EXPECT_EQ(r.current_version, c.local);
  }
}

struct Feed {
  // Has to stay the first member: members are initialised in declaration order, and the paths
  // below are built from dir.path().
  TempDir dir;
  fs::path feed = dir.path() / "feed";
  fs::path data = dir.path() / "zi225";
  fs::path bin = data / "de225d_1m.bin";
  fs::path bak = data / "de225d_1m.bin.bak";
  fs::path sessions = data / "session_boundaries.json";
  Feed() { fs::create_directories(data); }

  // Saves the bars into the feed and takes the digest from the bytes on disk, so the entry matches
  // its file until a test alters one of them. Reusing a name overwrites the earlier file. The size
  // is left at 0, which does not stop an apply in these tests.
  PackageInfo package(const std::string& name, const std::vector<OhlcBar>& bars,
                      std::string version = "2025-09") {
    fs::create_directories(feed);
    EXPECT_TRUE(data_loader::save_bars_binary(feed / name, bars));
    PackageInfo p{std::move(version), "f", "t", {}};
    p.files.push_back({name, platform::sha256::hex_digest(read(feed / name)), 0});
    return p;
  }
  // Uses EXPECT because ASSERT needs a function returning void. After a failed load it returns an
  // empty vector, so the test goes on without touching a missing value.
  std::vector<OhlcBar> stored() {
    auto b = data_loader::load_bars_1m(bin);
    EXPECT_TRUE(b) << b.error();
    return b ? b->bars : std::vector<OhlcBar>{};
  }
};

TEST(ApplyPackage, ReplacesTheRangeAndKeepsTheRest) {
  Feed f;
  ASSERT_TRUE(data_loader::save_bars_binary(f.bin, run(0, 20, 1)));
  PackageInfo p = f.package("p.bin", run(5, 10, 2));
  // This second entry has no file behind it, yet the apply succeeds: only the first file of a
  // package is used.
  p.files.push_back({"missing.bin", "x", 0});
  const std::string before = read(f.bin);
  auto r = apply_package(f.feed, f.data, p);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->inserted, 6u);
  EXPECT_EQ(r->replaced, 6u);  // minutes 5 and 10 included
  // 21 old bars, minus 6 replaced, plus 6 inserted, gives 21.
  EXPECT_EQ(r->total, 21u);
  // Minutes 5 and 10 as seconds: 5 * 60 = 300 and 10 * 60 = 600 past the base.
  EXPECT_EQ(r->official_range, (std::pair<int64_t, int64_t>{kBase + 300, kBase + 600}));
  EXPECT_EQ(r->version, "2025-09");
  std::vector<OhlcBar> want = run(0, 4, 1);
  for (const OhlcBar& b : run(5, 10, 2)) want.push_back(b);
  for (const OhlcBar& b : run(11, 20, 1)) want.push_back(b);
  EXPECT_EQ(f.stored(), want);
  EXPECT_EQ(read(f.bak), before);
  auto s = data_loader::load_sessions(f.sessions);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->size(), data_loader::compute_session_boundaries(want).size());

  // A second package: its backup holds the first one's result.
  const std::string after_first = read(f.bin);
  // Minutes 30 and 31 lie past the stored end at 20, so nothing is replaced and the total grows
  // from 21 to 23.
  ASSERT_TRUE(apply_package(f.feed, f.data, f.package("q.bin", run(30, 31, 3))));
  EXPECT_EQ(read(f.bak), after_first);
  EXPECT_EQ(f.stored().size(), 23u);
}

TEST(ApplyPackage, WithoutAHistoryThePackageIsIt) {
  Feed f;
  fs::create_directories(f.data);
  auto r = apply_package(f.feed, f.data, f.package("p.bin", run(0, 3, 2)));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->replaced, 0u);
  EXPECT_EQ(r->total, r->inserted);
  // With no earlier file there is nothing to back up.
  EXPECT_FALSE(fs::exists(f.bak));
}

TEST(ApplyPackage, FailuresLeaveTheFilesAsTheyWere) {
  Feed f;
  ASSERT_TRUE(data_loader::save_bars_binary(f.bin, run(0, 20, 1)));
  // A marker text: if a failed apply rewrote the sessions, this would no longer read back.
  write(f.sessions, "[]");
  const std::string bin_before = read(f.bin);
  // Gives the "../p.bin" and absolute names a real file to reach, so their refusal has to come
  // from the name check and not from a missing file.
  write(f.dir.path() / "p.bin", "outside the feed");

  PackageInfo upper = f.package("p.bin", run(5, 6, 2));
  const std::string digest = upper.files[0].sha256;
  // Same digest value in capitals; it is expected to fail, so the comparison is case-sensitive.
  for (char& c : upper.files[0].sha256) c = static_cast<char>(std::toupper(c));
  PackageInfo short_digest = upper;
  // Shorter than the 16 characters an error message shows, so it must be printed whole.
  short_digest.files[0].sha256 = "abcdef0123";
  // The file exists and its digest matches, so the apply gets as far as finding that it holds no
  // bars.
  PackageInfo empty = f.package("empty.bin", {});
  PackageInfo traversal = upper;
  traversal.files[0].name = "../p.bin";
  PackageInfo absolute = upper;
  // Joining an absolute path onto a folder with the / operator discards the folder, so this name
  // would leave the feed.
  absolute.files[0].name = (f.dir.path() / "p.bin").string();
  // A folder or a drive on Windows.
  PackageInfo backslash = upper;
  backslash.files[0].name = "sub\\p.bin";
  PackageInfo drive = upper;
  drive.files[0].name = "C:p.bin";
  PackageInfo no_files{"v", "", "", {}};
  PackageInfo missing = upper;
  missing.files[0].name = "nothere.bin";

  struct Case {
    const PackageInfo* p;
    std::string error;
  };
  for (const Case& c : {
           Case{&upper, "SHA256不一致: expected=" + upper.files[0].sha256.substr(0, 16) +
                            ", actual=" + digest.substr(0, 16)},
           Case{&short_digest, "SHA256不一致: expected=abcdef0123, actual=" + digest.substr(0, 16)},
           Case{&empty, "パッケージにバーがありません: empty.bin"},
           Case{&traversal, "パッケージファイル名が不正です: ../p.bin"},
           Case{&absolute, "パッケージファイル名が不正です: " + absolute.files[0].name},
           Case{&backslash, "パッケージファイル名が不正です: sub\\p.bin"},
           Case{&drive, "パッケージファイル名が不正です: C:p.bin"},
           Case{&no_files, "パッケージにファイルがありません"},
           Case{&missing, "パッケージファイルが見つかりません: nothere.bin"},
       }) {
    auto r = apply_package(f.feed, f.data, *c.p);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(read(f.bin), bin_before) << c.error;
    // The first case already expects the backup, so the copy is made before the digest check
    // fails. In later cases the file may simply remain from an earlier round.
    EXPECT_EQ(read(f.bak), bin_before) << c.error;
    EXPECT_EQ(read(f.sessions), "[]") << c.error;
  }

  // An existing history that cannot be read is not written over.
  write(f.bin, "RI1V broken");
  // The package itself is valid, which leaves the unreadable history as the only reason to stop.
  auto r = apply_package(f.feed, f.data, f.package("ok.bin", run(5, 6, 2)));
  ASSERT_FALSE(r);
  EXPECT_TRUE(
      r.error().message.starts_with("既存の 1m バイナリを読み込めないため適用を中止しました: "))
      << r.error();
  EXPECT_EQ(read(f.bin), "RI1V broken");
  EXPECT_EQ(read(f.sessions), "[]");
}

// The files an apply writes, byte for byte as the first version wrote them,
// over series in time order and out of it.
TEST(ApplyPackage, WritesTheSameFilesAsBefore) {
  // Takes the bars by value, so the caller's series keeps its order.
  const auto reversed = [](std::vector<OhlcBar> bars) {
    std::reverse(bars.begin(), bars.end());
    return bars;
  };
  const auto joined = [](std::initializer_list<std::vector<OhlcBar>> parts) {
    std::vector<OhlcBar> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  struct Case {
    const char* name;
    std::vector<OhlcBar> history;
    std::vector<OhlcBar> package;
    std::string bin_sha256;
    std::string sessions_sha256;
  };
  // The digests pin the exact output, so a change to the file format, the merge order or the
  // synthetic bars shows up here. "Over both ends" covers the whole history, "after a gap" leaves
  // minutes 101 to 1999 empty, and the out-of-order package runs from minute 60 down to 50 and
  // then gives 55 again at another price.
  const std::vector<Case> cases = {
      {"inside, in order", run(0, 200, 1), run(50, 80, 2),
       "0cb992022c6b6df0f7dcb68eff904582349981d01660d91dd6072a0a5cdcf100",
       "57a301c1b36a765cd625c0471d031c735c1e1da4305ccdfe2380713972783ef7"},
      {"over both ends", run(100, 200, 1), run(40, 260, 3),
       "1b94fff1cabd2970478b8fa359aa9bb9f3294de07f8c2c1e870d30ea8b29515f",
       "a3da7442eb6936dc88d8e90d79876c3d94f450d52eef4e4f91a96b472c1f8df0"},
      {"after a gap", run(0, 100, 1), run(2000, 2100, 4),
       "647ce9b69e954369b885117f4d4097d7260a2e8dd418cb5158b91ec4864fadcb",
       "a5a5a3e8280d3267fbfcfb6c0a3625c865a1887c4a4a877ad160df9365c7aebe"},
      {"package out of order with a repeat", run(0, 100, 1),
       joined({reversed(run(50, 60, 5)), run(55, 55, 6)}),
       "83d425f204e3389d21c2d30506e83396b894361936155d999052b8f8fb51be53",
       "c930a1d49c3beaa74f1e76a7fea65cb2b508b5a1c9814c20df85b17cc1aaa01f"},
      {"history out of order with a repeat",
       joined({run(0, 10, 1), run(5, 5, 7), run(3, 3, 8), run(30, 40, 1)}), run(20, 22, 2),
       "e07b7eb8d20481dee451428cb5414c12123751ef5e38b9ad1b9773bd80c5fb98",
       "8634815593e889aaa6776f2b404d0cbfe7f24fd3e29496996913db644d4bcb50"},
      {"no history",
       {},
       run(0, 30, 2),
       "48d12c7f79a8ff9aa1da72bb96686e4bbd82b8e25cf05ec44eadf891348f791a",
       "aba0f68b111144386fad32e0309aa8dfe5dfd667c212c0438dfeb2ad3459070f"},
  };
  for (const Case& c : cases) {
    // A new folder for each case, so no history or backup carries over.
    Feed f;
    // An empty history means no file at all, not a file with zero bars.
    if (!c.history.empty()) {
      ASSERT_TRUE(data_loader::save_bars_binary(f.bin, c.history));
    }
    auto r = apply_package(f.feed, f.data, f.package("p.bin", c.package));
    ASSERT_TRUE(r) << c.name << ": " << r.error();
    EXPECT_EQ(platform::sha256::hex_digest(read(f.bin)), c.bin_sha256) << c.name;
    EXPECT_EQ(platform::sha256::hex_digest(read(f.sessions)), c.sessions_sha256) << c.name;
  }
}

}  // namespace
}  // namespace kovalin::data_update
