#include "auto_import.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "local_db/fixture.hpp"

namespace kovalin::auto_import {
namespace {

namespace json = zu225_vavivavu::platform::json;
using local_db::testing::TempDir;

int64_t now_s() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class AutoImportSettingsTest : public ::testing::Test {
 protected:
  void put(const std::string& member, const std::string& value) {
    ASSERT_TRUE(local_db::set_setting(conn_, "auto_import.zi225." + member, value));
  }
  TempDir dir_;
  local_db::Connection conn_ = local_db::testing::init_or_die(dir_.path() / "local.db");
};

TEST_F(AutoImportSettingsTest, NothingStoredGivesTheDefaults) {
  const AutoImportSettings s = load_settings(conn_);
  EXPECT_FALSE(s.enabled);
  EXPECT_TRUE(s.on_startup);
  EXPECT_EQ(s.dir, "");
  EXPECT_EQ(s.name_prefix, "");
  EXPECT_EQ(s.time1, "");
  EXPECT_EQ(s.time2, "");
  EXPECT_FALSE(s.time1_enabled);
  EXPECT_FALSE(s.time2_enabled);
  EXPECT_EQ(last_run_at(conn_), std::nullopt);
}

TEST_F(AutoImportSettingsTest, EnabledFlagsDefaultToWhetherTheirTimeIsSet) {
  put("time1", "09:00");
  put("time2", "x");
  put("time2_enabled", "0");
  const AutoImportSettings s = load_settings(conn_);
  EXPECT_TRUE(s.time1_enabled);
  EXPECT_FALSE(s.time2_enabled);
  EXPECT_EQ(s.time2, "x");
}

TEST_F(AutoImportSettingsTest, BooleanReading) {
  struct Case {
    const char* stored;
    bool value;
  };
  for (const Case& c : std::vector<Case>{{"1", true},
                                         {"true", true},
                                         {"TRUE", true},
                                         {"True", true},
                                         {"tRuE", true},
                                         {"yes", false},
                                         {" 1", false},
                                         {"", false},
                                         {"0", false},
                                         {"true ", false},
                                         {"01", false},
                                         {"false", false}}) {
    put("enabled", c.stored);
    put("on_startup", c.stored);
    EXPECT_EQ(flag(conn_, "auto_import.zi225.enabled", !c.value), c.value) << c.stored;
    EXPECT_EQ(load_settings(conn_).on_startup, c.value) << c.stored;
  }
  EXPECT_TRUE(flag(conn_, "auto_import.zi225.none", true));
  EXPECT_FALSE(flag(conn_, "auto_import.zi225.none", false));
}

TEST_F(AutoImportSettingsTest, SavedSettingsReadBackAndAreStoredAsText) {
  const AutoImportSettings s{true, " C:\\データ ", "NK", false, " 9:00", "15:30", false, true};
  ASSERT_TRUE(save_settings(conn_, s));
  const AutoImportSettings back = load_settings(conn_);
  EXPECT_EQ(json::to_text(back), json::to_text(s));
  EXPECT_EQ(
      local_db::testing::texts(conn_, "SELECT key || '=' || value FROM app_settings ORDER BY key"),
      (std::vector<std::string>{
          "auto_import.zi225.dir= C:\\データ ", "auto_import.zi225.enabled=1",
          "auto_import.zi225.name_prefix=NK", "auto_import.zi225.on_startup=0",
          "auto_import.zi225.time1= 9:00", "auto_import.zi225.time1_enabled=0",
          "auto_import.zi225.time2=15:30", "auto_import.zi225.time2_enabled=1"}));
}

TEST_F(AutoImportSettingsTest, SavingStopsAtTheFirstFailingKeyAndKeepsTheEarlierOnes) {
  local_db::testing::exec(conn_,
                          "CREATE TRIGGER refuse BEFORE INSERT ON app_settings "
                          "WHEN NEW.key = 'auto_import.zi225.on_startup' "
                          "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  const AutoImportSettings s{true, "/data", "NK", false, "09:00", "", true, false};
  auto saved = save_settings(conn_, s);
  ASSERT_FALSE(saved);
  EXPECT_NE(saved.error().find("refused"), std::string::npos) << saved.error();
  EXPECT_EQ(local_db::testing::texts(conn_, "SELECT key FROM app_settings ORDER BY key"),
            (std::vector<std::string>{"auto_import.zi225.dir", "auto_import.zi225.enabled",
                                      "auto_import.zi225.name_prefix"}));
}

TEST_F(AutoImportSettingsTest, LastRunAtReadsTheStoredForm) {
  put("last_run_at", "2024-03-05T15:30:07");
  EXPECT_EQ(last_run_at(conn_), (DateTime{{2024, 3, 5}, 15, 30, 7}));
  for (const char* bad : {"2024-03-05 15:30:07", "2024-02-30T15:30:07", "2024-03-05T24:00:00",
                          "2024-03-05T15:30", "x", "", "2024-03-05T15:30:07Z"}) {
    put("last_run_at", bad);
    EXPECT_EQ(last_run_at(conn_), std::nullopt) << bad;
  }
}

TEST(AutoImportSettingsJson, ObjectAndArrayForms) {
  const std::string full =
      R"({"time2_enabled":false,"time2":"","time1_enabled":true,"time1":"09:00",)"
      R"("on_startup":true,"name_prefix":"NK","dir":"/d","enabled":true,"extra":[1]})";
  auto read = json::from_text<AutoImportSettings>(full);
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(read->dir, "/d");
  EXPECT_TRUE(read->time1_enabled);
  EXPECT_EQ(json::to_text(json::to_value(*read)),
            R"({"dir":"/d","enabled":true,"name_prefix":"NK","on_startup":true,)"
            R"("time1":"09:00","time1_enabled":true,"time2":"","time2_enabled":false})");

  auto missing = json::from_text<AutoImportSettings>(
      R"({"enabled":true,"dir":"","name_prefix":"","on_startup":true,"time1":"","time2":"",)"
      R"("time1_enabled":true})");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "missing field `time2_enabled`");
  auto twice = json::from_text<AutoImportSettings>(R"({"enabled":true,"enabled":false})");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message, "duplicate field `enabled`");
  auto wrong = json::from_text<AutoImportSettings>(
      R"({"enabled":"1","dir":"","name_prefix":"","on_startup":true,"time1":"","time2":"",)"
      R"("time1_enabled":true,"time2_enabled":true})");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().path, "enabled");

  auto array =
      json::from_text<AutoImportSettings>(R"([true,"/d","NK",false,"9:00","",true,false])");
  ASSERT_TRUE(array) << array.error().text();
  EXPECT_FALSE(array->on_startup);
  EXPECT_EQ(array->time1, "9:00");
  auto short_array =
      json::from_text<AutoImportSettings>(R"([true,"/d","NK",false,"9:00","",true])");
  ASSERT_FALSE(short_array);
  EXPECT_NE(short_array.error().message.find("struct AutoImportSettings with 8 elements"),
            std::string::npos)
      << short_array.error().message;
}

TEST(AutoImportShared, InitialValuesAndTheReplayHold) {
  const DateTime started{{2024, 3, 5}, 9, 0, 0};
  AutoImportShared shared(started);
  EXPECT_EQ(shared.started_at, started);
  EXPECT_FALSE(shared.last_summary.has_value());
  EXPECT_EQ(shared.hold_until.load(), 0);
  EXPECT_EQ(shared.official_last_ts.load(), 0);
  EXPECT_EQ(shared.busy_requests.load(), 0u);
  EXPECT_EQ(shared.waiting_ticks.load(), 0u);
  EXPECT_FALSE(shared.startup_done.load());

  const int64_t before = now_s();
  shared.hold_replay(500);
  const int64_t after = now_s();
  EXPECT_GE(shared.hold_until.load(), before + 120);
  EXPECT_LE(shared.hold_until.load(), after + 120);
  shared.hold_replay(30);
  EXPECT_GE(shared.hold_until.load(), before + 30);
  EXPECT_LE(shared.hold_until.load(), now_s() + 30);
  shared.hold_replay(0);
  EXPECT_EQ(shared.hold_until.load(), 0);
  shared.hold_replay(60);
  shared.hold_replay(-5);
  EXPECT_EQ(shared.hold_until.load(), 0);

  // Built without a time: now in Japan time, which is never before 2024.
  AutoImportShared now;
  EXPECT_GE(now.started_at.date.year, 2024);
}

TEST(AutoImportShared, BusyReasonInTheOrderOfItsTests) {
  AutoImportShared shared(DateTime{});
  EXPECT_EQ(shared.busy_reason(), "もう空いています（ちょうど終わったところ）");
  shared.hold_replay(100);
  EXPECT_EQ(shared.busy_reason(), "再生中");
  shared.busy_requests.store(2);
  EXPECT_EQ(shared.busy_reason(), "検証・条件検索などの要求が走っている最中");
  shared.busy_requests.store(0);
  shared.hold_until.store(now_s() - 1);
  EXPECT_EQ(shared.busy_reason(), "もう空いています（ちょうど終わったところ）");
}

}  // namespace
}  // namespace kovalin::auto_import
