/*
 * Tests the front-end updater from its parts up to the whole: reading the latest.json feed,
 * comparing versions, unpacking an archive, swapping folders, and then check_and_apply, which
 * chains these steps. FeedStandIn is a local HTTPS host for feed and archive, UPDATE_URL points
 * the code at it, and Folders holds the live folder with its extraction and backup siblings in a
 * temporary directory. FaultyOps makes chosen renames or deletions fail so that the rollback paths
 * run. A failed check still returns a status that carries the local version.
 */
#include "updater/frontend_check.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "../feed_stand_in.hpp"
#include "../log_capture.hpp"
#include "platform/sha256.hpp"
#include "../zip_fixture.hpp"
#include "zu225_vavivavu/testing/temp_dir.hpp"

namespace kovalin::updater {
namespace {

namespace fs = std::filesystem;
namespace json = zu225_vavivavu::platform::json;
using kovalin::testing::FeedStandIn;
using kovalin::testing::LogCapture;
using kovalin::testing::make_zip;
using kovalin::testing::ZipMember;
using kovalin::testing::ZipMethod;
using zu225_vavivavu::testing::TempDir;

// Sets an environment variable for a scope and then puts the earlier state back. Objects can be
// nested, as the inner one is destroyed first and restores the outer value. The name is kept as a
// pointer, so it must outlive the object, as a string literal does.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    // The old value is copied before setenv, which may invalidate the pointer from getenv. If old_
    // holds nothing, the variable was not set, and the destructor removes it again.
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

/// The files below `dir`, relative, with their content.
std::map<std::string, std::string> tree(const fs::path& dir) {
  // Only regular files are recorded, so an empty folder leaves no trace, and a missing dir gives
  // the same empty map as one without files. The map is ordered, which makes results comparable
  // whatever the order of the directory walk.
  std::map<std::string, std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) out[fs::relative(e.path(), dir).generic_string()] = read(e.path());
  }
  return out;
}

// The braces are left out so that a case can append members before feed() closes the object.
const std::string kSix =
    R"("frontend_version":"1.0","frontend_url":"https://h/f.zip","frontend_sha256":"ab",)"
    R"("exe_version":"2.1.0","min_compat_version":2,"exe_url":"https://h/x")";

std::string feed(const std::string& inner) { return "{" + inner + "}"; }

TEST(FetchLatestInfo, ReadsTheFeedByItsRules) {
  struct Case {
    const char* path;
    uint16_t status;
    std::string body;
    bool ok;
  };
  // min_compat_version must be a whole number that fits 32 unsigned bits: 0 and 4294967295 pass,
  // while -1, 4294967296, 2.5 and the string "2" are refused. The extra nested member is ignored,
  // but a repeated exe_version is an error. The HTTP status does not decide: the 500 with a valid
  // body is read, and the 404 fails because its body is not JSON.
  const std::vector<Case> cases = {
      {"/six", 200, feed(kSix), true},
      {"/zero", 200, feed(R"("frontend_version":"1","frontend_url":"u","frontend_sha256":"s",)"
                          R"("exe_version":"e","min_compat_version":0,"exe_url":"x")"),
       true},
      {"/max", 200,
       feed(R"("frontend_version":"1","frontend_url":"u","frontend_sha256":"s",)"
            R"("exe_version":"e","min_compat_version":4294967295,"exe_url":"x")"),
       true},
      {"/error500", 500, feed(kSix), true},
      {"/extra", 200,
       feed(kSix + R"(,"other":{"nested":[1,{"a":null}]},"data_size_bytes":null)"), true},
      {"/negative", 200,
       feed(R"("frontend_version":"1","frontend_url":"u","frontend_sha256":"s",)"
            R"("exe_version":"e","min_compat_version":-1,"exe_url":"x")"),
       false},
      {"/toolarge", 200,
       feed(R"("frontend_version":"1","frontend_url":"u","frontend_sha256":"s",)"
            R"("exe_version":"e","min_compat_version":4294967296,"exe_url":"x")"),
       false},
      {"/fraction", 200,
       feed(R"("frontend_version":"1","frontend_url":"u","frontend_sha256":"s",)"
            R"("exe_version":"e","min_compat_version":2.5,"exe_url":"x")"),
       false},
      {"/string", 200,
       feed(R"("frontend_version":"1","frontend_url":"u","frontend_sha256":"s",)"
            R"("exe_version":"e","min_compat_version":"2","exe_url":"x")"),
       false},
      {"/repeated", 200, feed(kSix + R"(,"exe_version":"3")"), false},
      {"/noexeurl", 200,
       feed(R"("frontend_version":"1","frontend_url":"u","frontend_sha256":"s",)"
            R"("exe_version":"e","min_compat_version":2)"),
       false},
      {"/nullnotes", 200, feed(kSix + R"(,"exe_release_notes":null)"), false},
      {"/html", 404, "<html><body>Not Found</body></html>", false},
  };
  std::map<std::string, FeedStandIn::Route> routes;
  for (const Case& c : cases) routes[c.path] = {c.status, c.body, "application/json"};
  FeedStandIn host(FeedStandIn::Tls{}, routes);
  const Trust trust{host.ca_file()};
  for (const Case& c : cases) {
    auto got = fetch_latest_info(host.url(c.path), trust);
    EXPECT_EQ(got.has_value(), c.ok) << c.path;
    if (!got) {
      EXPECT_TRUE(message_of(got.error()).starts_with("ネットワークエラー: latest.json パース失敗: "))
          << c.path << " " << message_of(got.error());
    }
  }
  auto six = fetch_latest_info(host.url("/six"), trust);
  ASSERT_TRUE(six);
  LatestInfo want;
  want.frontend_version = "1.0";
  want.frontend_url = "https://h/f.zip";
  want.frontend_sha256 = "ab";
  want.exe_version = "2.1.0";
  want.min_compat_version = 2;
  want.exe_url = "https://h/x";
  EXPECT_EQ(*six, want);
  EXPECT_EQ(fetch_latest_info(host.url("/max"), trust)->min_compat_version, 4294967295u);
}

TEST(FetchLatestInfo, OnlyAVerifiedHttpsHostIsAsked) {
  FeedStandIn plain({{"/latest.json", {200, feed(kSix), "application/json"}}});
  auto refused = fetch_latest_info(plain.url("/latest.json"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(std::holds_alternative<Network>(refused.error()));
  // The refusal comes from the address alone: zero hits show that no request reached the plain
  // HTTP host.
  EXPECT_EQ(plain.hits("/latest.json"), 0u);

  FeedStandIn host(FeedStandIn::Tls{}, {{"/latest.json", {200, feed(kSix), "application/json"}}});
  // Our own certificate is not in the system's store.
  auto untrusted = fetch_latest_info(host.url("/latest.json"));
  ASSERT_FALSE(untrusted);
  EXPECT_TRUE(std::holds_alternative<Network>(untrusted.error()));
  EXPECT_FALSE(message_of(untrusted.error()).starts_with("ネットワークエラー: latest.json"));
  // The name checked is the address's: "localhost" is not in the certificate.
  std::string by_name = host.url("/latest.json");
  by_name.replace(by_name.find("127.0.0.1"), 9, "localhost");
  EXPECT_FALSE(fetch_latest_info(by_name, Trust{host.ca_file()}));
  EXPECT_TRUE(fetch_latest_info(host.url("/latest.json"), Trust{host.ca_file()}));

  ScopedEnv empty("UPDATE_URL", "");
  EXPECT_EQ(get_update_url(), "");
  auto none = fetch_latest_info_pub();
  ASSERT_FALSE(none);
  EXPECT_TRUE(std::holds_alternative<Network>(none.error()));
}

TEST(GetUpdateUrl, TheBuiltInAddressIsHttps) {
  ::unsetenv("UPDATE_URL");
  // The variable has to be unset before this call, as a value from the surrounding environment
  // would be returned instead of the built-in address.
  const std::string url = get_update_url();
  EXPECT_TRUE(url.starts_with("https://")) << url;
  EXPECT_TRUE(url.ends_with("/updates/latest.json")) << url;
  ScopedEnv set("UPDATE_URL", " https://x/y ");
  EXPECT_EQ(get_update_url(), " https://x/y ");
}

TEST(IsNewer, PlainByteOrder) {
  struct Case {
    const char* candidate;
    const char* current;
    bool newer;
  };
  // Versions are compared as bytes, not as numbers. "2.10.0" beats "2.1.0" because '0' (0x30) is
  // above '.' (0x2e) at the fourth byte, and "10.0.0" loses to "2.1.0" because '1' is below '2'. A
  // longer text wins over its own prefix, and bytes count as unsigned, so 0xc3 is above 'z'.
  for (const Case& c : {Case{"2.1.1", "2.1.0", true}, Case{"2.10.0", "2.1.0", true},
                        Case{"10.0.0", "2.1.0", false}, Case{"1.0", "unknown", false},
                        Case{"2.1.0", "2.1.0", false}, Case{"2.1.0.1", "2.1.0", true},
                        Case{"\xc3\xa9", "z", true}}) {
    EXPECT_EQ(is_newer(c.candidate, c.current), c.newer) << c.candidate << " vs " << c.current;
  }
}

TEST(UpdateError, BecomesTheDataPackErrorOfItsKind) {
  EXPECT_EQ(to_data_pack_error(Network{"n"}), DataPackError(Network{"n"}));
  EXPECT_EQ(to_data_pack_error(Sha256Mismatch{"a", "b"}), DataPackError(Sha256Mismatch{"a", "b"}));
  EXPECT_EQ(to_data_pack_error(PathTraversal{"../x"}), DataPackError(PathTraversal{"../x"}));
  EXPECT_EQ(to_data_pack_error(Zip{"z"}), DataPackError(Zip{"z"}));
  EXPECT_EQ(message_of(UpdateError(PathTraversal{"../x"})), "不正なZIPエントリパス: ../x");
}

TEST(ReadLocalVersion, UnknownWithoutAStringVersion) {
  TempDir dir;
  const fs::path fe = dir.path() / "frontend";
  EXPECT_EQ(read_local_version(fe), "unknown");
  // A JSON string is returned as it stands. A number, a missing member, text that is not JSON and
  // a byte that is not valid UTF-8 give "unknown" and not an error.
  for (const auto& [text, want] : std::vector<std::pair<std::string, std::string>>{
           {R"({"version":"1.2"})", "1.2"},
           {R"({"version":""})", ""},
           {R"({"version":3})", "unknown"},
           {R"({"other":"1"})", "unknown"},
           {"not json", "unknown"},
           {"{\"version\":\"\xff\"}", "unknown"}}) {
    write(fe / "version.json", text);
    EXPECT_EQ(read_local_version(fe), want) << text;
  }
}

// ---------------------------------------------------------------------------
// Extraction

TEST(ExtractZipTo, PrefixFormsAndSkippedMembers) {
  TempDir dir;
  struct Case {
    std::vector<ZipMember> members;
    std::map<std::string, std::string> want;
  };
  // In the second case the pkg/frontend/ part is removed from the member names, and README, which
  // lies outside it, is skipped.
  const std::vector<Case> cases = {
      {{{"index.html", "i"}, {"version.json", "v"}, {"js/app.js", "a"}},
       {{"index.html", "i"}, {"js/app.js", "a"}, {"version.json", "v"}}},
      {{{"pkg/frontend/", ""},
        {"pkg/frontend/index.html", "i"},
        {"pkg/frontend/version.json", "v"},
        {"README", "r"}},
       {{"index.html", "i"}, {"version.json", "v"}}},
      // "./" components are plain.
      {{{"./index.html", "i"}, {"a/./b.txt", "b"}}, {{"index.html", "i"}, {"a/b.txt", "b"}}},
  };
  int n = 0;
  for (const Case& c : cases) {
    const fs::path dest = dir.path() / std::to_string(n++);
    fs::create_directories(dest);
    auto r = extract_zip_to(make_zip(c.members), dest);
    ASSERT_TRUE(r) << message_of(r.error());
    EXPECT_EQ(tree(dest), c.want) << n;
  }
}

TEST(ExtractZipTo, EveryMethodExtractsByteForByte) {
  TempDir dir;
  std::string content;
  // The product comes before the remainder and is at most 49999 * 31 = 1549969, which fits an int.
  // The numbers repeat after 977 steps and make about 194 kB of text.
  for (int i = 0; i < 50'000; ++i) content += std::to_string(i * 31 % 977) + ",";
  ASSERT_TRUE(extract_zip_to(make_zip({{"index.html", "i"},
                                       {"deflate", content, ZipMethod::Deflate},
                                       {"bzip2", content, ZipMethod::Bzip2},
                                       {"xz", content, ZipMethod::Xz},
                                       {"zstd", content, ZipMethod::Zstd}}),
                             dir.path()));
  for (const char* name : {"deflate", "bzip2", "xz", "zstd"}) {
    EXPECT_TRUE(read(dir.path() / name) == content) << name;
  }
}

TEST(ExtractZipTo, AMemberOutsideTheFolderStopsIt) {
  TempDir dir;
  // The names cover parent steps, absolute paths, drive prefixes and backslashes as separators.
  // Even "a/..", which only leads back to the folder itself, is refused.
  for (const std::string name :
       {"../x", "a/../../x", "/abs", "\\abs", "a\\..\\..\\x", "C:/x", "c:x", "..", "a/.."}) {
    const fs::path dest = dir.path() / "d";
    fs::remove_all(dest);
    fs::create_directories(dest);
    auto r = extract_zip_to(make_zip({{"index.html", "i"}, {name, "x"}}), dest);
    ASSERT_FALSE(r) << name;
    // The reader gives a backslash in a UTF-8 name as "/".
    std::string shown = name;
    std::replace(shown.begin(), shown.end(), '\\', '/');
    EXPECT_EQ(r.error(), UpdateError(PathTraversal{shown})) << name;
    // dest is the subfolder d, so "../x" would have landed at this path.
    EXPECT_FALSE(fs::exists(dir.path() / "x"));
  }
  auto r = extract_zip_to("garbage", dir.path());
  ASSERT_FALSE(r);
  EXPECT_TRUE(message_of(r.error()).starts_with("ZIP展開エラー: ZIP")) << message_of(r.error());
}

// ---------------------------------------------------------------------------
// The folder swap

class FaultyOps : public platform::file_ops::FileOps {
 public:
  std::set<std::pair<fs::path, fs::path>> failing_renames;
  std::set<fs::path> failing_removes;
  std::error_code rename(const fs::path& from, const fs::path& to) override {
    // A listed pair gets an error without touching the disk, and other renames are really made.
    // Source and target must both match, so failing the move of the extraction into place does not
    // block the rollback, which has the same target but another source.
    if (failing_renames.contains({from, to})) return std::make_error_code(std::errc::io_error);
    return FileOps::rename(from, to);
  }
  std::error_code remove_all(const fs::path& p) override {
    if (failing_removes.contains(p)) return std::make_error_code(std::errc::permission_denied);
    return FileOps::remove_all(p);
  }
};

std::string new_frontend_zip() {
  return make_zip({{"index.html", "new index"}, {"version.json", R"({"version":"2.0"})"}});
}

// Lays out a front end at version 1.0 and names the two siblings used for extraction and backup.
// extract_and_replace is given just fe, so tmp and backup must match the paths it forms itself.
// dir comes first because the other members are built from it.
struct Folders {
  TempDir dir;
  fs::path fe = dir.path() / "frontend";
  fs::path tmp = dir.path() / "frontend_tmp";
  fs::path backup = dir.path() / "frontend_backup";
  Folders() {
    write(fe / "index.html", "old index");
    write(fe / "version.json", R"({"version":"1.0"})");
  }
  std::map<std::string, std::string> old_tree() const {
    return {{"index.html", "old index"}, {"version.json", R"({"version":"1.0"})"}};
  }
};

TEST(ExtractAndReplace, SwapsAndRemovesLeftoversFirst) {
  Folders f;
  write(f.tmp / "stale", "s");
  write(f.backup / "stale", "s");
  LogCapture log;
  ASSERT_TRUE(extract_and_replace(new_frontend_zip(), f.fe));
  EXPECT_EQ(tree(f.fe), (std::map<std::string, std::string>{
                            {"index.html", "new index"}, {"version.json", R"({"version":"2.0"})"}}));
  EXPECT_FALSE(fs::exists(f.tmp));
  EXPECT_FALSE(fs::exists(f.backup));
  const std::string text = log.text();
  EXPECT_NE(text.find("warning kovalin::updater: 前回の frontend_tmp/ が残存。削除します"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("warning kovalin::updater: 前回の frontend_backup/ が残存。削除します"),
            std::string::npos);
}

TEST(ExtractAndReplace, AnIncompleteArchiveLeavesTheFrontEnd) {
  struct Case {
    std::vector<ZipMember> members;
    std::string text;
    bool tmp_left;
  };
  // Required files are looked for at the top of the extraction, where the first case does not put
  // them. When one is missing, the extraction folder is removed. A refused path instead ends the
  // extraction early and leaves the folder, which the next run clears.
  const std::vector<Case> cases = {
      {{{"frontend/index.html", "i"}, {"frontend/version.json", "v"}},
       "ZIP展開エラー: 展開後に必須ファイル 'index.html' が見つかりません", false},
      {{{"index.html", "i"}}, "ZIP展開エラー: 展開後に必須ファイル 'version.json' が見つかりません",
       false},
      {{{"index.html", "i"}, {"../x", "x"}}, "不正なZIPエントリパス: ../x", true},
  };
  for (const Case& c : cases) {
    Folders f;
    auto r = extract_and_replace(make_zip(c.members), f.fe);
    ASSERT_FALSE(r);
    EXPECT_EQ(message_of(r.error()), c.text);
    EXPECT_EQ(tree(f.fe), f.old_tree());
    EXPECT_EQ(fs::exists(f.tmp), c.tmp_left) << c.text;
    EXPECT_FALSE(fs::exists(f.dir.path() / "x"));
  }
}

TEST(ExtractAndReplace, AFailedSwapIsRolledBack) {
  {
    Folders f;
    FaultyOps ops;
    // The swap makes two renames: live to backup, then extraction to live. When the second fails,
    // the live folder has already been moved away and must be renamed back from the backup. The
    // extraction stays on disk.
    ops.failing_renames.insert({f.tmp, f.fe});
    LogCapture log;
    auto r = extract_and_replace(new_frontend_zip(), f.fe, ops);
    ASSERT_FALSE(r);
    EXPECT_TRUE(std::holds_alternative<Io>(r.error()));
    EXPECT_EQ(tree(f.fe), f.old_tree());
    EXPECT_TRUE(fs::exists(f.tmp));
    EXPECT_FALSE(fs::exists(f.backup));
    EXPECT_NE(log.text().find("info kovalin::updater: ロールバック成功"), std::string::npos);
  }
  {
    // The live front end cannot be moved aside: it stays, the extraction goes.
    Folders f;
    FaultyOps ops;
    ops.failing_renames.insert({f.fe, f.backup});
    ASSERT_FALSE(extract_and_replace(new_frontend_zip(), f.fe, ops));
    EXPECT_EQ(tree(f.fe), f.old_tree());
    EXPECT_FALSE(fs::exists(f.tmp));
  }
  {
    // The old front end cannot be deleted after the swap: harmless.
    Folders f;
    FaultyOps ops;
    ops.failing_removes.insert(f.backup);
    LogCapture log;
    ASSERT_TRUE(extract_and_replace(new_frontend_zip(), f.fe, ops));
    EXPECT_EQ(read(f.fe / "index.html"), "new index");
    EXPECT_NE(log.text().find("frontend_backup/ 削除失敗（無害）: "), std::string::npos);
  }
  {
    // No front end yet: the extraction simply becomes it.
    Folders f;
    fs::remove_all(f.fe);
    ASSERT_TRUE(extract_and_replace(new_frontend_zip(), f.fe));
    EXPECT_EQ(read(f.fe / "index.html"), "new index");
    EXPECT_FALSE(fs::exists(f.backup));
  }
}

// ---------------------------------------------------------------------------
// The whole check against a stand-in host

struct CheckFixture {
  Folders f;
  std::string zip = new_frontend_zip();
  FeedStandIn host{FeedStandIn::Tls{}, {}};
  // env needs the address of host and so must be declared after it. On destruction the variable is
  // restored before the host goes. No feed is set yet: a test calls serve before check unless it
  // overrides the address.
  ScopedEnv env{"UPDATE_URL", host.url("/latest.json")};

  struct Feed {
    std::string version = "2.0";
    // Without a digest, serve computes the right one from zip. A given one is sent as it is, which
    // is how a mismatch is made.
    std::optional<std::string> digest = {};
    // The defaults are neutral for the program: 2 equals the local compatibility level and 2.1.0
    // the running version, so a test gets neither a block nor a program update unless it changes
    // them.
    uint32_t compat = 2;
    std::string exe = "2.1.0";
    std::string exe_url = "https://h/x";
    std::string notes = {};
  };
  void serve(const Feed& feed, uint16_t zip_status = 200) {
    host.set("/fe.zip", {zip_status, zip});
    host.set("/latest.json",
             {200,
              fmt::format(R"({{"frontend_version":"{}","frontend_url":"{}","frontend_sha256":"{}",)"
                          R"("exe_version":"{}","min_compat_version":{},"exe_url":"{}",)"
                          R"("exe_release_notes":"{}"}})",
                          feed.version, host.url("/fe.zip"),
                          feed.digest.value_or(platform::sha256::hex_digest(zip)), feed.exe,
                          feed.compat, feed.exe_url, feed.notes),
              "application/json"});
  }
  UpdateStatus check(platform::file_ops::FileOps* ops = nullptr) {
    return check_and_apply(f.fe, CheckOptions{Trust{host.ca_file()}, ops});
  }
};

TEST(CheckAndApply, TooLowACompatibilityLevelReportsTheProgramOnly) {
  CheckFixture c;
  // 3 is above the local level 2, so the newer 9.0 is not even downloaded. The program update is
  // reported although 2.1.0 equals the running version: the compatibility demand alone is enough.
  c.serve({.version = "9.0", .compat = 3, .exe = "2.1.0"});
  LogCapture log;
  const UpdateStatus status = c.check();
  EXPECT_EQ(json::to_text(status),
            R"({"frontend_updated":false,"frontend_version":"1.0","current_exe_version":"2.1.0",)"
            R"("exe_update_available":true,"exe_latest_version":"2.1.0",)"
            R"("exe_download_url":"https://h/x","exe_release_notes":null,)"
            R"("compat_update_required":true})");
  EXPECT_EQ(c.host.hits("/fe.zip"), 0u);
  EXPECT_NE(log.text().find(
                "warning kovalin::updater: compat_version不足: local=2, required=3. フロントエンド更新スキップ"),
            std::string::npos)
      << log.text();
}

TEST(CheckAndApply, ANewerFrontEndIsSwappedIn) {
  CheckFixture c;
  c.serve({.version = "2.0", .exe = "2.1.1", .exe_url = "", .notes = "n"});
  const UpdateStatus status = c.check();
  EXPECT_TRUE(status.frontend_updated);
  EXPECT_EQ(status.frontend_version, "2.0");
  EXPECT_TRUE(status.exe_update_available);
  EXPECT_EQ(status.exe_latest_version, "2.1.1");
  EXPECT_EQ(status.exe_download_url, std::nullopt);
  EXPECT_EQ(status.exe_release_notes, "n");
  EXPECT_FALSE(status.compat_update_required);
  EXPECT_EQ(read(c.f.fe / "index.html"), "new index");
  EXPECT_FALSE(fs::exists(c.f.backup));
}

TEST(CheckAndApply, AnUpToDateFrontEndIsLeft) {
  CheckFixture c;
  c.serve({.version = "1.0"});
  LogCapture log;
  const UpdateStatus status = c.check();
  EXPECT_FALSE(status.frontend_updated);
  EXPECT_EQ(status.frontend_version, "1.0");
  EXPECT_FALSE(status.exe_update_available);
  EXPECT_EQ(status.exe_latest_version, std::nullopt);
  EXPECT_EQ(c.host.hits("/fe.zip"), 0u);
  EXPECT_NE(log.text().find("フロントエンドは最新です"), std::string::npos);
}

TEST(CheckAndApply, FailuresEndInTheSkipStatus) {
  {
    CheckFixture c;
    // The feed loads but the archive answers 404. The result equals a default status with the
    // local version filled in, so the newer program 9.9.9 named in the feed is not reported
    // either.
    c.serve({.version = "2.0", .exe = "9.9.9"}, 404);
    LogCapture log;
    const UpdateStatus status = c.check();
    UpdateStatus want;
    want.frontend_version = "1.0";
    EXPECT_EQ(json::to_text(status), json::to_text(want));
    EXPECT_NE(log.text().find("warning kovalin::updater: フロントエンド自動更新スキップ: "
                              "ネットワークエラー: ZIP ダウンロード失敗: HTTP 404 Not Found"),
              std::string::npos)
        << log.text();
  }
  {
    CheckFixture c;
    // The check ends at the digest: the live tree is unchanged and no extraction folder remains.
    c.serve({.version = "2.0", .digest = std::string(64, 'a')});
    LogCapture log;
    EXPECT_EQ(c.check().frontend_version, "1.0");
    EXPECT_NE(log.text().find("フロントエンド自動更新スキップ: SHA256不一致: expected=" +
                              std::string(64, 'a') + ", actual="),
              std::string::npos);
    EXPECT_EQ(tree(c.f.fe), c.f.old_tree());
    EXPECT_FALSE(fs::exists(c.f.tmp));
  }
  {
    // The swap fails and is rolled back: the version is read anew.
    CheckFixture c;
    c.serve({.version = "2.0"});
    FaultyOps ops;
    ops.failing_renames.insert({c.f.tmp, c.f.fe});
    LogCapture log;
    const UpdateStatus status = c.check(&ops);
    EXPECT_FALSE(status.frontend_updated);
    EXPECT_EQ(status.frontend_version, "1.0");
    EXPECT_NE(log.text().find("ロールバック成功"), std::string::npos);
    EXPECT_EQ(tree(c.f.fe), c.f.old_tree());
  }
  {
    // No feed at all.
    CheckFixture c;
    ScopedEnv gone("UPDATE_URL", "https://127.0.0.1:1/latest.json");
    const UpdateStatus status = c.check();
    EXPECT_EQ(status.frontend_version, "1.0");
    EXPECT_FALSE(status.exe_update_available);
  }
}

TEST(CheckAndApply, AnInterruptedSwapIsPutBackFirst) {
  CheckFixture c;
  // This is the state between the two renames of a swap: the front end exists just as the backup,
  // and the extraction was not moved in. The backup must be restored before the local version is
  // read, or the status would say "unknown". The feed offers 1.0, so no update follows and the
  // restored tree can be compared.
  fs::rename(c.f.fe, c.f.backup);
  write(c.f.tmp / "index.html", "half");
  c.serve({.version = "1.0"});
  LogCapture log;
  const UpdateStatus status = c.check();
  EXPECT_EQ(status.frontend_version, "1.0");
  EXPECT_EQ(tree(c.f.fe), c.f.old_tree());
  EXPECT_FALSE(fs::exists(c.f.backup));
  EXPECT_NE(log.text().find("warning kovalin::updater: frontend/ が無く frontend_backup/ が残存"),
            std::string::npos)
      << log.text();
}

TEST(CheckAndApply, AMissingFrontEndReadsUnknown) {
  CheckFixture c;
  // There is no backup either, so nothing can be put back before the version is read.
  fs::remove_all(c.f.fe);
  c.serve({.version = "2.0"});
  const UpdateStatus status = c.check();
  // "2.0" sorts below "unknown": nothing is downloaded.
  EXPECT_EQ(status.frontend_version, "unknown");
  EXPECT_EQ(c.host.hits("/fe.zip"), 0u);
}

}  // namespace
}  // namespace kovalin::updater
