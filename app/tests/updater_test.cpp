#include "updater.hpp"

#include <gtest/gtest.h>

#include <string>
#include <system_error>

#include "feed_stand_in.hpp"
#include "platform/sha256.hpp"
#include "server/listener.hpp"

namespace kovalin::updater {
namespace {

using kovalin::testing::FeedStandIn;

const std::string kAbc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
const std::string kAbcUpper = "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD";

TEST(VerifySha256, OnlyTheExactLowerCaseDigestMatches) {
  EXPECT_TRUE(verify_sha256("abc", kAbc));
  for (const std::string& given :
       {kAbcUpper, kAbc + "\n", std::string(" ") + kAbc, kAbc.substr(0, 63), std::string()}) {
    auto r = verify_sha256("abc", given);
    ASSERT_FALSE(r) << given;
    EXPECT_EQ(r.error(), (Sha256Mismatch{given, kAbc}));
  }
}

TEST(DataPackError, TextsAndDebugForms) {
  struct Case {
    DataPackError error;
    std::string text;
    std::string debug;
  };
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
    auto l = server::bind_listener_at(0);
    ASSERT_TRUE(l);
    free_port = l->port();
  }
  auto r = download_data_zip("http://127.0.0.1:" + std::to_string(free_port) + "/x", kAbc);
  ASSERT_FALSE(r);
  const auto* network = std::get_if<Network>(&r.error());
  ASSERT_NE(network, nullptr) << debug_of(r.error());
  EXPECT_FALSE(network->message.empty());
  EXPECT_FALSE(network->message.starts_with("ZIP ダウンロード失敗"));
}

}  // namespace
}  // namespace kovalin::updater
