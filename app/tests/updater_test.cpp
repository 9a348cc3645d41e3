/*
 * Tests how a data pack is fetched, checked and unpacked, from the HTTP status down to the files
 * left on disk. The extraction tests build an archive in memory, unpack it into a fresh temporary
 * folder and look at what is below it afterwards, so the remains of a failed run are checked as
 * well as its error. The digest and download tests share one digest of the text abc, in lower and
 * in upper case. Status and digest failures of a download are compared as whole DataPackError
 * values, limit failures of an extraction by their exact message.
 */
#include "updater.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <system_error>

#include "feed_stand_in.hpp"
#include "platform/sha256.hpp"
#include "server/listener.hpp"
#include "zip_fixture.hpp"
#include "zu225_vavivavu/testing/temp_dir.hpp"

namespace kovalin::updater {
namespace {

using kovalin::testing::FeedStandIn;
using kovalin::testing::make_streamed_zip;
using kovalin::testing::make_zip;
using kovalin::testing::zero_bomb_zip;
using kovalin::testing::ZipMethod;
using zu225_vavivavu::testing::TempDir;
namespace fs = std::filesystem;

/// The files below `dir` by name, with their sizes.
std::map<std::string, uintmax_t> sizes_below(const fs::path& dir) {
  std::map<std::string, uintmax_t> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    // generic_string gives forward slashes on every platform, so a key such as d/b.bin compares
    // equal everywhere. Folders are passed over: an empty one left behind does not count.
    if (e.is_regular_file()) out[fs::relative(e.path(), dir).generic_string()] = e.file_size();
  }
  return out;
}

TEST(ExtractMembers, TheLimitsOfEachMemberAndOfAllHoldExactly) {
  // d/b.bin is stored and c.bin is packed with Bzip2, so the limits have to count unpacked bytes
  // whatever the method is.
  const std::string archive = make_zip({{"a.bin", std::string(1000, 'a')},
                                        {"d/b.bin", std::string(2000, 'b'), ZipMethod::Store},
                                        {"c.bin", std::string(500, 'c'), ZipMethod::Bzip2}});
  using Sizes = std::map<std::string, uintmax_t>;
  struct Case {
    ExtractLimits limits;
    std::string error;  // empty when it succeeds
    Sizes left;
  };
  const Sizes all = {{"a.bin", 1000}, {"d/b.bin", 2000}, {"c.bin", 500}};
  // The members add up to 1000 + 2000 + 500 = 3500 bytes, so the first case sits exactly on both
  // limits. A member limit of 1999 stops at d/b.bin; a total of 3499 leaves 499 after the first
  // two members, one too few for c.bin.
  const Case cases[] = {
      {{2000, 3500}, "", all},
      {{1999, 3500}, "ZIP展開エラー: ZIP エントリ d/b.bin の展開後サイズが上限 1999 バイトを超えています",
       {{"a.bin", 1000}}},
      {{2000, 3499}, "ZIP展開エラー: ZIP の展開後サイズの合計が上限 3499 バイトを超えています",
       {{"a.bin", 1000}, {"d/b.bin", 2000}}},
      // The nearer bound names itself: 1999 left of the total, 5000 a member.
      {{5000, 2999}, "ZIP展開エラー: ZIP の展開後サイズの合計が上限 2999 バイトを超えています",
       {{"a.bin", 1000}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limits.member);
    SCOPED_TRACE(c.limits.total);
    TempDir dir;
    auto done = extract_members(archive, dir.path(), "", c.limits);
    if (c.error.empty()) {
      EXPECT_TRUE(done) << message_of(done.error());
    } else {
      ASSERT_FALSE(done);
      EXPECT_EQ(message_of(done.error()), c.error);
    }
    // Members finished before the failure stay on disk, while the member that broke the limit
    // leaves no file, not even a partial one.
    EXPECT_EQ(sizes_below(dir.path()), c.left);
  }
}

TEST(ExtractMembers, ABombIsRefusedAndLeavesNoFileOfItsOwn) {
  // 2 GiB of zeros in about 2 MB, with and without its size in the header.
  constexpr uint64_t kBomb = uint64_t{2} << 30;
  // Without the size in the header the limit can only be noticed from the bytes as they are
  // unpacked. Both forms must end in the same message, whose 8388608 is the 8 << 20 given for a
  // member.
  for (const bool stated : {true, false}) {
    SCOPED_TRACE(stated);
    TempDir dir;
    auto done = extract_members(zero_bomb_zip("zi225/junk.bin", kBomb, stated), dir.path(), "",
                                {uint64_t{8} << 20, uint64_t{16} << 20});
    ASSERT_FALSE(done);
    EXPECT_EQ(message_of(done.error()),
              "ZIP展開エラー: ZIP エントリ zi225/junk.bin の展開後サイズが上限 8388608 "
              "バイトを超えています");
    EXPECT_TRUE(sizes_below(dir.path()).empty());
  }
}

TEST(ExtractDataZipTo, TheDefaultLimitsRefuseATwoGigabyteMember) {
  EXPECT_EQ(kDataExtractLimits.member, uint64_t{1} << 30);
  EXPECT_EQ(kDataExtractLimits.total, uint64_t{2} << 30);
  TempDir dir;
  // The member is exactly as large as the total allows, 2 GiB, so only the limit of 1 GiB for one
  // member can refuse it, and the message names that one.
  auto done = extract_data_zip_to(zero_bomb_zip("zi225/junk.bin", uint64_t{2} << 30, true),
                                  dir.path() / "market");
  ASSERT_FALSE(done);
  EXPECT_EQ(message_of(done.error()),
            "ZIP展開エラー: ZIP エントリ zi225/junk.bin の展開後サイズが上限 1073741824 "
            "バイトを超えています");
  // This looks at the parent of the market folder, so a file left beside the target would be found
  // too.
  EXPECT_TRUE(sizes_below(dir.path()).empty());
}

TEST(ExtractMembers, AFileInTheWayOfAMemberIsAnIoError) {
  TempDir dir;
  fs::create_directories(dir.path() / "a.bin");  // a folder where the file goes
  // One byte is far below both limits, so the folder in the way is the only thing that can fail
  // here.
  auto done = extract_members(make_streamed_zip({"a.bin", "x", ZipMethod::Deflate}), dir.path(),
                              "", {100, 100});
  ASSERT_FALSE(done);
  EXPECT_TRUE(std::holds_alternative<Io>(to_data_pack_error(done.error())));
}

// The SHA-256 of the text abc; kAbcUpper has the same digits in upper case.
const std::string kAbc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
const std::string kAbcUpper = "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD";

TEST(VerifySha256, OnlyTheExactLowerCaseDigestMatches) {
  EXPECT_TRUE(verify_sha256("abc", kAbc));
  for (const std::string& given :
       {kAbcUpper, kAbc + "\n", std::string(" ") + kAbc, kAbc.substr(0, 63), std::string()}) {
    auto r = verify_sha256("abc", given);
    ASSERT_FALSE(r) << given;
    // The given text comes back unchanged as the expected digest, next to the lower-case digest
    // that was computed. Nothing is trimmed or folded to one case before the comparison.
    EXPECT_EQ(r.error(), (Sha256Mismatch{given, kAbc}));
  }
}

TEST(DataPackError, TextsAndDebugForms) {
  struct Case {
    DataPackError error;
    std::string text;
    std::string debug;
  };
  // The wording of a system error differs between platforms, so the expected texts are built from
  // the message of the code itself.
  const std::error_code missing = std::make_error_code(std::errc::no_such_file_or_directory);
  for (const Case& c : {
           Case{Network{"ZIP ダウンロード失敗: HTTP 404 Not Found"},
                "ネットワークエラー: ZIP ダウンロード失敗: HTTP 404 Not Found",
                R"(Network("ZIP ダウンロード失敗: HTTP 404 Not Found"))"},
           Case{Sha256Mismatch{"AB", "ab"}, "SHA256不一致: expected=AB, actual=ab",
                R"(Sha256Mismatch { expected: "AB", actual: "ab" })"},
           Case{Io{missing}, "IOエラー: " + missing.message(), "Io(\"" + missing.message() + "\")"},
           Case{Zip{"壊れている"}, "ZIP展開エラー: 壊れている", R"(Zip("壊れている"))"},
           Case{PathTraversal{"../x"}, "不正なZIPエントリパス: ../x", R"(PathTraversal("../x"))"},
           Case{Other{"その他"}, "その他", R"(Other("その他"))"},
           // The debug form shows where the carried text ends.
           Case{Other{"a\"b\\c\nd"}, "a\"b\\c\nd", R"(Other("a\"b\\c\nd"))"},
       }) {
    // message_of puts a prefix for the kind in front of the carried text, except for Other, whose
    // text stands alone. debug_of names the kind and quotes the text with escapes.
    EXPECT_EQ(message_of(c.error), c.text);
    EXPECT_EQ(debug_of(c.error), c.debug);
  }
}

TEST(DownloadDataZip, ReturnsTheBodyThatMatchesItsDigest) {
  const std::string body(3 * 1024 * 1024 + 7, 'x');  // larger than one read
  FeedStandIn feed({{"/pack.zip", {200, body}}, {"/abc", {200, "abc"}}});
  auto got = download_data_zip(feed.url("/pack.zip"), platform::sha256::hex_digest(body));
  ASSERT_TRUE(got) << debug_of(got.error());
  EXPECT_EQ(*got, body);

  // The body arrived and was hashed before the refusal: the error carries its real digest.
  auto upper = download_data_zip(feed.url("/abc"), kAbcUpper);
  ASSERT_FALSE(upper);
  EXPECT_EQ(upper.error(), DataPackError(Sha256Mismatch{kAbcUpper, kAbc}));
}

TEST(DownloadDataZip, AStatusOutsideTheSuccessesIsANetworkError) {
  FeedStandIn feed({
      {"/gone", {404, "<html>not here</html>", "text/html"}},
      {"/same", {304, ""}},
      {"/odd", {299, "abc"}},
      {"/broken", {500, "abc"}},
      {"/strange", {599, "abc"}},
  });
  struct Case {
    const char* path;
    const char* text;
  };
  // 599 has no standard reason phrase, so its text ends after the number. 304 is a failure as
  // well, although it is not an error status.
  for (const Case& c : {
           Case{"/gone", "ZIP ダウンロード失敗: HTTP 404 Not Found"},
           Case{"/same", "ZIP ダウンロード失敗: HTTP 304 Not Modified"},
           Case{"/broken", "ZIP ダウンロード失敗: HTTP 500 Internal Server Error"},
           Case{"/strange", "ZIP ダウンロード失敗: HTTP 599"},
       }) {
    // The digest would match the body: the status alone decides.
    auto r = download_data_zip(feed.url(c.path), kAbc);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error(), DataPackError(Network{c.text})) << debug_of(r.error());
  }
  // Any 2xx status is a success.
  EXPECT_TRUE(download_data_zip(feed.url("/odd"), kAbc));
}

TEST(DownloadDataZip, NoAnswerIsANetworkErrorWithTheClientsText) {
  uint16_t free_port = 0;
  {
    // Port 0 lets the system pick a free port. The listener is gone at the end of this block, so
    // the request below finds nobody listening there.
    auto l = server::bind_listener_at(0);
    ASSERT_TRUE(l);
    free_port = l->port();
  }
  auto r = download_data_zip("http://127.0.0.1:" + std::to_string(free_port) + "/x", kAbc);
  ASSERT_FALSE(r);
  const auto* network = std::get_if<Network>(&r.error());
  ASSERT_NE(network, nullptr) << debug_of(r.error());
  EXPECT_FALSE(network->message.empty());
  // That prefix belongs to answers with a bad status; here no answer came, so the text has to be
  // the client's own.
  EXPECT_FALSE(network->message.starts_with("ZIP ダウンロード失敗"));
}

}  // namespace
}  // namespace kovalin::updater
