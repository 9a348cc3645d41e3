/*
 * Checks two small JSON records, the data meta record and the manifest, each read by a function
 * that writes a default file when none exists. The tests compare the bytes on disk as well as the
 * parsed values, because layout and key order are part of what is promised. A file that exists but
 * cannot be read as its record gives an error and is left untouched. The two differ when their
 * folder is absent: the meta record fails, while the manifest still gives its default.
 */
#include "data_loader/meta.hpp"

#include <gtest/gtest.h>

#include "temp_dir.hpp"

namespace {

using kovalin::data_loader::DataMeta;
using kovalin::data_loader::load_or_create_manifest;
using kovalin::data_loader::load_or_create_meta;
using kovalin::data_loader::Manifest;
using kovalin::data_loader::save_meta;
using kovalin::data_loader::testing::read_file;
using kovalin::data_loader::testing::TempDir;
using kovalin::data_loader::testing::write_file;

// The exact bytes of a default record: two-space indent, keys in declaration order, no newline at
// the end and no line for the absent tf_rule_version.
constexpr const char* kDefaultMeta =
    "{\n"
    "  \"data_version\": \"unknown\",\n"
    "  \"data_format_version\": 1,\n"
    "  \"last_update_source\": \"bundled\"\n"
    "}";

constexpr const char* kDefaultManifest =
    "{\n"
    "  \"manifest_version\": 1,\n"
    "  \"instrument_id\": \"zi225\"\n"
    "}";

// A new temporary folder for each test. The member path is initialised from dir and therefore has
// to follow it.
class MetaFile : public ::testing::Test {
 protected:
  TempDir dir;
  std::filesystem::path path = dir.path() / "data_meta.json";
};

TEST_F(MetaFile, FirstReadInAnEmptyFolderWritesTheDefault) {
  auto meta = load_or_create_meta(dir.path());
  ASSERT_TRUE(meta.has_value()) << meta.error();
  EXPECT_EQ(meta->data_version, "unknown");
  EXPECT_EQ(meta->data_format_version, 1u);
  EXPECT_EQ(meta->last_update_source, "bundled");
  EXPECT_FALSE(meta->tf_rule_version.has_value());
  // The default is not only returned but also stored, so the next start finds a file.
  EXPECT_EQ(read_file(path), kDefaultMeta);

  // the second read finds the file
  write_file(
      path,
      R"({"data_version":"2024.06","data_format_version":2,"last_update_source":"user_csv","tf_rule_version":3})");
  auto again = load_or_create_meta(dir.path());
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(again->data_version, "2024.06");
  EXPECT_EQ(again->data_format_version, 2u);
  EXPECT_EQ(again->last_update_source, "user_csv");
  EXPECT_EQ(again->tf_rule_version, 3u);
}

TEST_F(MetaFile, MissingFolderFailsAndCreatesNothing) {
  // The folder itself is not made on demand. The error tells the caller that the data folder is
  // absent, where a default would hide it.
  auto meta = load_or_create_meta(dir.path() / "zi225");
  EXPECT_FALSE(meta.has_value());
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "zi225"));
}

TEST_F(MetaFile, SaveWritesDeclarationOrderAndLeavesAnAbsentRuleVersionOut) {
  DataMeta meta;
  // The quotes inside the value must come out escaped, as the expected text shows. The format
  // version is not set here, so the 1 in the file comes from the default of DataMeta.
  meta.data_version = "v\"2\"";
  meta.last_update_source = "provider_update";
  meta.tf_rule_version = 3;
  ASSERT_TRUE(save_meta(dir.path(), meta).has_value());
  EXPECT_EQ(read_file(path),
            "{\n"
            "  \"data_version\": \"v\\\"2\\\"\",\n"
            "  \"data_format_version\": 1,\n"
            "  \"last_update_source\": \"provider_update\",\n"
            "  \"tf_rule_version\": 3\n"
            "}");
  // a shorter record truncates the longer file
  ASSERT_TRUE(save_meta(dir.path(), DataMeta{}).has_value());
  EXPECT_EQ(read_file(path), kDefaultMeta);
}

TEST_F(MetaFile, NullRuleVersionAndUnknownKeysAreDroppedOnTheNextSave) {
  // The keys stand in reverse order and one unknown key holds nested values, so the reader has to
  // match by name and skip a whole value. A null version reads as absent. The save writes known
  // fields only, which turns this file into the default text byte for byte.
  write_file(path,
             "{\"tf_rule_version\": null, \"extra\": [1, {\"a\": 2}], \"last_update_source\": "
             "\"bundled\", \"data_format_version\": 1, \"data_version\": \"unknown\"}");
  auto meta = load_or_create_meta(dir.path());
  ASSERT_TRUE(meta.has_value()) << meta.error();
  EXPECT_FALSE(meta->tf_rule_version.has_value());
  ASSERT_TRUE(save_meta(dir.path(), *meta).has_value());
  EXPECT_EQ(read_file(path), kDefaultMeta);
}

TEST_F(MetaFile, BadRecordsFailAndLeaveTheFileAsItWas) {
  struct Case {
    std::string text;
    std::string error_part;
  };
  // Ends with a comma, so each case has to add the format version itself, which lets it be the
  // faulty part.
  const std::string head = R"({"data_version":"x","last_update_source":"bundled",)";
  // 4294967296 is one more than a 32-bit unsigned number can hold, and it is refused instead of
  // wrapping to 0. A repeated key is an error too, so neither value wins silently. The last case
  // lacks its closing brace and ends too early.
  const Case cases[] = {
      {head + R"("data_format_version":-1})", "invalid value: integer `-1`, expected u32"},
      {head + R"("data_format_version":1.5})", "floating point `1.5`"},
      {head + R"("data_format_version":4294967296})", "4294967296"},
      {head + R"("data_format_version":1,"tf_rule_version":-3})", "-3"},
      {R"({"data_version":"x","data_format_version":1})", "missing field `last_update_source`"},
      {head + R"("data_format_version":1,"data_version":"y"})", "duplicate field `data_version`"},
      {R"({"data_version":1,"data_format_version":1,"last_update_source":"bundled"})",
       "expected a string"},
      {R"("text")", "expected struct DataMeta"},
      {head + R"("data_format_version":1)", "EOF"},
  };
  for (const auto& c : cases) {
    write_file(path, c.text);
    auto meta = load_or_create_meta(dir.path());
    ASSERT_FALSE(meta.has_value()) << c.text;
    EXPECT_NE(meta.error().message.find(c.error_part), std::string::npos) << meta.error();
    // The default is written only when no file exists. Replacing a damaged record with it would
    // lose what the file still says.
    EXPECT_EQ(read_file(path), c.text);
  }
}

TEST(ManifestFile, AbsentRootGivesTheDefaultAndTheFileComesOnceTheRootExists) {
  TempDir dir;
  const auto root = dir.path() / "market";
  // The root does not exist yet, so there is nowhere to store the default. The call succeeds all
  // the same and does not create the folder.
  auto before = load_or_create_manifest(root);
  ASSERT_TRUE(before.has_value()) << before.error();
  EXPECT_EQ(before->manifest_version, 1u);
  EXPECT_EQ(before->instrument_id, "zi225");
  EXPECT_FALSE(std::filesystem::exists(root));

  std::filesystem::create_directory(root);
  // The same call now finds the folder and writes the file, so the default reaches the disk on the
  // first read after the root appears.
  auto after = load_or_create_manifest(root);
  ASSERT_TRUE(after.has_value()) << after.error();
  EXPECT_EQ(after->instrument_id, "zi225");
  EXPECT_EQ(read_file(root / "manifest.json"), kDefaultManifest);
}

TEST(ManifestFile, ReadsAnyKeyOrderAndNeedsBothKeys) {
  TempDir dir;
  const auto path = dir.path() / "manifest.json";
  write_file(path, R"({"instrument_id":"nk225","other":true,"manifest_version":2})");
  auto read = load_or_create_manifest(dir.path());
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(read->manifest_version, 2u);
  EXPECT_EQ(read->instrument_id, "nk225");

  // The default serves an absent file only and does not fill gaps: a manifest without its version
  // is an error, even though the default would have one.
  write_file(path, R"({"instrument_id":"zi225"})");
  auto partial = load_or_create_manifest(dir.path());
  ASSERT_FALSE(partial.has_value());
  EXPECT_NE(partial.error().message.find("missing field `manifest_version`"), std::string::npos)
      << partial.error();
  EXPECT_EQ(read_file(path), R"({"instrument_id":"zi225"})");

  // Valid JSON of the wrong kind fails with the name of the expected record, which tells it apart
  // from broken syntax.
  write_file(path, "42");
  auto number = load_or_create_manifest(dir.path());
  ASSERT_FALSE(number.has_value());
  EXPECT_NE(number.error().message.find("expected struct Manifest"), std::string::npos)
      << number.error();
}

}  // namespace
