// The staged pack, its pending record and the repair marker's file.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "data_update.hpp"
#include "log_capture.hpp"
#include "platform/sha256.hpp"
#include "zu225_vavivavu/platform/json.hpp"
#include "zu225_vavivavu/testing/temp_dir.hpp"

namespace kovalin::data_update {
namespace {

namespace fs = std::filesystem;
using kovalin::testing::LogCapture;
using zu225_vavivavu::testing::TempDir;

// Digest passed for an empty archive, so those stagings get past the digest check. It is in lower
// case because the check compares the hex text exactly.
const std::string kEmptyDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Reads in binary mode so bytes compare unchanged. A missing file also gives "", so a test that
// cares about the difference checks fs::exists.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Makes the parent directories first, since ofstream does not create them. The temporary stream
// closes at the end of the statement, so the text is on file before the next call reads it.
void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// The cast to unsigned char matters: toupper is undefined for a negative char.
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST(StageDataPack, WritesTheArchiveAndTheRecord) {
  TempDir dir;
  // These bytes are no complete ZIP, yet staging succeeds: what has to fit is the digest, taken
  // here from the same bytes.
  const std::string archive = "PK\x05\x06 pack bytes";
  const std::string digest = platform::sha256::hex_digest(archive);
  // Starts before staging so that the lines checked at the end are captured.
  LogCapture log;
  auto staged = stage_data_pack(dir.path(), archive, "2025-09", "https://h/p.zip", digest, true);
  ASSERT_TRUE(staged) << updater::message_of(staged.error());
  const fs::path zip = dir.path() / "pending-data-update" / "data-pack.zip";
  EXPECT_EQ(read(zip), archive);
  EXPECT_EQ(staged->zip_path, zip.string());
  EXPECT_EQ(staged->downloaded_size_bytes, archive.size());
  EXPECT_EQ(staged->status, "downloaded");
  EXPECT_EQ(staged->error_message, std::nullopt);
  EXPECT_TRUE(staged->repair);
  // The time differs on each run, so only its UTC offset is checked; the returned value is then
  // put into the expected record below.
  EXPECT_TRUE(staged->created_at.ends_with("+00:00"));
  const std::string text = read(dir.path() / "pending-data-update.json");
  // Compared byte for byte: key order, two-space indent, an explicit null for the missing error
  // and no newline at the end are all part of the format.
  EXPECT_EQ(text, "{\n"
                  "  \"data_version\": \"2025-09\",\n"
                  "  \"data_url\": \"https://h/p.zip\",\n"
                  "  \"data_sha256\": \"" + digest + "\",\n"
                  "  \"zip_path\": \"" + zip.string() + "\",\n"
                  "  \"downloaded_size_bytes\": " + std::to_string(archive.size()) + ",\n"
                  "  \"created_at\": \"" + staged->created_at + "\",\n"
                  "  \"status\": \"downloaded\",\n"
                  "  \"error_message\": null,\n"
                  "  \"repair\": true\n"
                  "}");
  // Round trip: the record read back equals the value that staging returned, field for field.
  EXPECT_EQ(load_pending_update(dir.path()), *staged);
  EXPECT_NE(log.text().find("info kovalin::data_update: stage_data_pack: ZIP written: " +
                            zip.string() + " (" + std::to_string(archive.size()) + " bytes)"),
            std::string::npos)
      << log.text();
  EXPECT_NE(log.text().find("stage_data_pack: pending manifest written: " +
                            (dir.path() / "pending-data-update.json").string()),
            std::string::npos);
}

TEST(StageDataPack, AMismatchTouchesNothingAndASecondStagingReplacesTheFirst) {
  TempDir dir;
  // An empty archive is accepted and recorded with size 0.
  ASSERT_TRUE(stage_data_pack(dir.path(), "", "v1", "u", kEmptyDigest, false));
  EXPECT_EQ(load_pending_update(dir.path())->downloaded_size_bytes, 0u);
  const std::string before = read(dir.path() / "pending-data-update.json");
  // The stray file shows whether the staging directory was touched: it must outlive the refused
  // staging and be gone after the successful one.
  write(dir.path() / "pending-data-update" / "stray", "s");

  const std::string archive = "abc";
  const std::string digest = platform::sha256::hex_digest(archive);
  // The digest is right except for its case, and it is still refused. The error holds the expected
  // digest first, then the computed one.
  auto wrong = stage_data_pack(dir.path(), archive, "v2", "u", upper(digest), false);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), DataPackError(updater::Sha256Mismatch{upper(digest), digest}));
  EXPECT_EQ(read(dir.path() / "pending-data-update.json"), before);
  EXPECT_TRUE(fs::exists(dir.path() / "pending-data-update" / "stray"));

  // Same bytes with the lower-case digest: the directory's old contents go, and the record now
  // names v2.
  auto second = stage_data_pack(dir.path(), archive, "v2", "u", digest, false);
  ASSERT_TRUE(second);
  EXPECT_FALSE(fs::exists(dir.path() / "pending-data-update" / "stray"));
  EXPECT_EQ(read(dir.path() / "pending-data-update" / "data-pack.zip"), "abc");
  EXPECT_EQ(load_pending_update(dir.path())->data_version, "v2");
  EXPECT_FALSE(load_pending_update(dir.path())->repair);
}

TEST(LoadPendingUpdate, OnlyAValidRecordLoads) {
  TempDir dir;
  // The required fields except status, without braces, so that each case can add its own ending.
  const std::string head =
      R"("data_version":"v","data_url":"u","data_sha256":"s","zip_path":"z",)"
      R"("downloaded_size_bytes":3,"created_at":"c")";
  struct Case {
    std::string text;
    bool loads;
  };
  // Optional fields, an unknown key and trailing white space are accepted. A missing status, a
  // wrong type, a repeated key, text after the object and a byte that is not UTF-8 each refuse the
  // whole record. The \xff row needs an ordinary literal, because raw strings do not process
  // escapes.
  const std::vector<Case> cases = {
      {"{" + head + R"(,"status":"downloaded"})", true},
      {"{" + head + R"(,"status":"error","error_message":null,"repair":false,"x":[1]} )", true},
      {"{" + head + R"(})", false},
      {"{" + head + R"(,"status":"s","repair":null})", false},
      {"{" + head + R"(,"status":"s","repair":"true"})", false},
      {"{" + head + R"(,"status":"s","status":"t"})", false},
      {"{" + head + R"(,"status":"s"} x)", false},
      {"{" + head + ",\"status\":\"s\xff\"}", false},
      {"{" + head + R"(,"status":"s","error_message":5})", false},
  };
  LogCapture log;
  for (const Case& c : cases) {
    write(dir.path() / "pending-data-update.json", c.text);
    EXPECT_EQ(load_pending_update(dir.path()).has_value(), c.loads) << c.text;
  }
  // The size must be a plain non-negative integer: 1e2 is refused although it equals 100.
  // Replacing the one character at "3," turns :3, into :-1, and so on.
  for (const char* size : {"-1", "1.0", "1e2", "null"}) {
    std::string text = "{" + head + R"(,"status":"s"})";
    text.replace(text.find("3,"), 1, size);
    write(dir.path() / "pending-data-update.json", text);
    EXPECT_FALSE(load_pending_update(dir.path())) << size;
  }
  // With both optional fields absent, repair reads as false and error_message as empty.
  write(dir.path() / "pending-data-update.json", "{" + head + R"(,"status":"downloaded"})");
  auto loaded = load_pending_update(dir.path());
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(loaded->repair);
  EXPECT_EQ(loaded->error_message, std::nullopt);
  // Refused records leave no log line. The missing file is tried after this check, so its logging
  // is not covered.
  EXPECT_EQ(log.text(), "");
  fs::remove(dir.path() / "pending-data-update.json");
  EXPECT_FALSE(load_pending_update(dir.path()));
}

TEST(ClearPending, RemovesWhateverIsThere) {
  TempDir dir;
  // Nothing to remove counts as success. The directory alone, the record alone and both together
  // follow.
  EXPECT_TRUE(clear_pending(dir.path()));
  write(dir.path() / "pending-data-update" / "data-pack.zip", "z");
  EXPECT_TRUE(clear_pending(dir.path()));
  EXPECT_FALSE(fs::exists(dir.path() / "pending-data-update"));
  // "{}" would not load as a record, so removal does not depend on valid contents.
  write(dir.path() / "pending-data-update.json", "{}");
  EXPECT_TRUE(clear_pending(dir.path()));
  EXPECT_FALSE(fs::exists(dir.path() / "pending-data-update.json"));
  ASSERT_TRUE(stage_data_pack(dir.path(), "", "v", "u", kEmptyDigest, false));
  EXPECT_TRUE(clear_pending(dir.path()));
  // The whole directory must be empty, which also rules out leftover temporary files.
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(RepairMarker, WrittenPrettyAndReadStrictly) {
  TempDir dir;
  RepairFinalizeMarker m;
  // state is not assigned here; the expected text shows the default it is written with.
  m.data_version = "2025-09";
  m.market_data_backup = "market.bak-20250101-120000";
  m.local_db_backup = "local.db.bak-20250101-120000";
  m.backup_timestamp = "20250101-120000";
  m.created_at = "2025-01-01T12:00:00+00:00";
  ASSERT_TRUE(write_repair_marker(dir.path(), m));
  EXPECT_EQ(read(dir.path() / "repair-finalize.json"),
            "{\n  \"repair\": true,\n  \"data_version\": \"2025-09\",\n"
            "  \"market_data_backup\": \"market.bak-20250101-120000\",\n"
            "  \"local_db_backup\": \"local.db.bak-20250101-120000\",\n"
            "  \"backup_timestamp\": \"20250101-120000\",\n"
            "  \"state\": \"awaiting_startup_validation\",\n"
            "  \"created_at\": \"2025-01-01T12:00:00+00:00\"\n}");
  EXPECT_EQ(load_repair_marker(dir.path()), m);
  // The first text lacks created_at; the second has repair as a string instead of a boolean.
  // Either one makes the marker unreadable.
  for (const char* broken : {
           R"({"repair":true,"data_version":"v","market_data_backup":"m","local_db_backup":"l",)"
           R"("backup_timestamp":"t","state":"s"})",
           R"({"repair":"true","data_version":"v","market_data_backup":"m","local_db_backup":"l",)"
           R"("backup_timestamp":"t","state":"s","created_at":"c"})",
       }) {
    write(dir.path() / "repair-finalize.json", broken);
    EXPECT_FALSE(load_repair_marker(dir.path())) << broken;
  }
}

TEST(LastApplyResult, RendersAllTenKeysInByteOrder) {
  namespace json = zu225_vavivavu::platform::json;
  // Only two fields are set. The others must appear as null rather than be left out, and keys sort
  // by byte, so new_official_max_jst precedes new_official_min_jst.
  LastApplyResult skipped;
  skipped.status = "skipped";
  skipped.attempted_version = "2025-09";
  EXPECT_EQ(json::to_text(json::to_value(skipped)),
            R"({"applied_at":null,"attempted_version":"2025-09","error_message":null,)"
            R"("new_official_max_jst":null,"new_official_min_jst":null,"status":"skipped",)"
            R"("total_bars_after":null,"user_bars_carried":null,)"
            R"("user_bars_dropped_before_official":null,"user_bars_replaced_by_official":null})");
}

}  // namespace
}  // namespace kovalin::data_update
