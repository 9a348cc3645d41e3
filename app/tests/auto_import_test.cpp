/*
 * Runs the stored auto-import settings, the shared run state and the snapshot of the loaded bars
 * against a temporary local.db. The settings tests write keys one by one or through the save call,
 * then read them back; the JSON tests do the same through text. The snapshot tests put bars and
 * sessions into the app state, set the newest official bar time in the database and compare what
 * read_mem_tail returns. That time is cached in the shared state after the first lookup, so a test
 * that moves it must store 0 in the cache before reading again.
 */
#include "auto_import.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "local_db/bar_sources.hpp"
#include "local_db/fixture.hpp"
#include "local_db/store.hpp"
#include "local_state/db.hpp"
#include "local_state_fixture.hpp"
#include "zu225_vavivavu/platform/civil_time.hpp"
#include "zu225_vavivavu/testing/session_rows.hpp"
#include "zu225_vavivavu/testing/synthetic_bars.hpp"

namespace kovalin::auto_import {
namespace {

namespace json = zu225_vavivavu::platform::json;
using local_db::testing::TempDir;

// Whole seconds, rounded down, in the unit hold_until is compared with. A test takes it before and
// after a call and checks the range, since the clock may tick in between.
int64_t now_s() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Each test gets its own empty database. conn_ is declared after dir_, so it is destroyed first
// and the file is closed before its folder goes.
class AutoImportSettingsTest : public ::testing::Test {
 protected:
  // Stores the text as given, with no check, so tests can plant values that saving would never
  // write. A failed ASSERT here leaves only this helper; the test itself goes on.
  void put(const std::string& member, const std::string& value) {
    ASSERT_TRUE(local_db::set_setting(conn_, "auto_import.zi225." + member, value));
  }
  TempDir dir_;
  local_db::Connection conn_ = local_db::testing::init_or_die(dir_.path() / "local.db");
};

// on_startup is the one flag that is on with nothing stored. An absent last run is nullopt, not a
// zero time.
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

// time1 has no flag of its own, so its non-empty text turns it on. time2 is set too, but its
// stored "0" wins over that default. The "x" comes back unchanged: loading does not check that a
// time is a time.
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
  // Only "1" and "true" in any letter case are true. Nothing is trimmed, so " 1" and "true " are
  // false, and numbers are not parsed, so "01" is false as well.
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
    // The default passed is the opposite of the expected value, so a match proves that the stored
    // text decided. For "yes" the default is true and false must come back; unknown text does not
    // fall back to the default.
    EXPECT_EQ(flag(conn_, "auto_import.zi225.enabled", !c.value), c.value) << c.stored;
    // on_startup defaults to true, so the false rows show here too that a stored but unknown or
    // empty text differs from a missing key.
    EXPECT_EQ(load_settings(conn_).on_startup, c.value) << c.stored;
  }
  // With no such key stored, the default comes back whichever it is.
  EXPECT_TRUE(flag(conn_, "auto_import.zi225.none", true));
  EXPECT_FALSE(flag(conn_, "auto_import.zi225.none", false));
}

TEST_F(AutoImportSettingsTest, SavedSettingsReadBackAndAreStoredAsText) {
  // The members are given in declaration order: both times come before both of their flags. time1
  // is set but switched off, the reverse of its default, so the flag must really be stored. The
  // spaces around the folder and before 9:00 must survive.
  const AutoImportSettings s{true, " C:\\データ ", "NK", false, " 9:00", "15:30", false, true};
  ASSERT_TRUE(save_settings(conn_, s));
  const AutoImportSettings back = load_settings(conn_);
  // Comparing the JSON texts covers all the fields at once, without an equality operator on the
  // type.
  EXPECT_EQ(json::to_text(back), json::to_text(s));
  // Flags are stored as 1 and 0, the form the boolean reading accepts. The exact list also shows
  // that saving adds no further key.
  EXPECT_EQ(
      local_db::testing::texts(conn_, "SELECT key || '=' || value FROM app_settings ORDER BY key"),
      (std::vector<std::string>{
          "auto_import.zi225.dir= C:\\データ ", "auto_import.zi225.enabled=1",
          "auto_import.zi225.name_prefix=NK", "auto_import.zi225.on_startup=0",
          "auto_import.zi225.time1= 9:00", "auto_import.zi225.time1_enabled=0",
          "auto_import.zi225.time2=15:30", "auto_import.zi225.time2_enabled=1"}));
}

TEST_F(AutoImportSettingsTest, SavingStopsAtTheFirstFailingKeyAndKeepsTheEarlierOnes) {
  // The trigger refuses one key in the middle of the save, so the keys written before it and those
  // after it can be told apart. ABORT undoes the failing insert only.
  local_db::testing::exec(conn_,
                          "CREATE TRIGGER refuse BEFORE INSERT ON app_settings "
                          "WHEN NEW.key = 'auto_import.zi225.on_startup' "
                          "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  const AutoImportSettings s{true, "/data", "NK", false, "09:00", "", true, false};
  auto saved = save_settings(conn_, s);
  ASSERT_FALSE(saved);
  EXPECT_NE(saved.error().message.find("refused"), std::string::npos) << saved.error();
  // The save is not one transaction: enabled, dir and name_prefix stay stored after the error, and
  // neither on_startup nor a time key is there. A caller that gets an error must expect a
  // half-saved set.
  EXPECT_EQ(local_db::testing::texts(conn_, "SELECT key FROM app_settings ORDER BY key"),
            (std::vector<std::string>{"auto_import.zi225.dir", "auto_import.zi225.enabled",
                                      "auto_import.zi225.name_prefix"}));
}

TEST_F(AutoImportSettingsTest, LastRunAtReadsTheStoredForm) {
  put("last_run_at", "2024-03-05T15:30:07");
  // The stored form has no zone and is read field by field into a civil time.
  EXPECT_EQ(last_run_at(conn_), (DateTime{{2024, 3, 5}, 15, 30, 7}));
  // The form is strict: a T between date and time, seconds present, nothing after them. Dates and
  // hours must exist too, so 30 February and 24:00:00 are refused. A bad value reads like a
  // missing one rather than as an error.
  for (const char* bad : {"2024-03-05 15:30:07", "2024-02-30T15:30:07", "2024-03-05T24:00:00",
                          "2024-03-05T15:30", "x", "", "2024-03-05T15:30:07Z"}) {
    put("last_run_at", bad);
    EXPECT_EQ(last_run_at(conn_), std::nullopt) << bad;
  }
}

TEST(AutoImportSettingsJson, ObjectAndArrayForms) {
  // The keys stand in another order than the members and one is unknown. Order does not matter,
  // and "extra" is skipped whatever its value holds.
  const std::string full =
      R"({"time2_enabled":false,"time2":"","time1_enabled":true,"time1":"09:00",)"
      R"("on_startup":true,"name_prefix":"NK","dir":"/d","enabled":true,"extra":[1]})";
  auto read = json::from_text<AutoImportSettings>(full);
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(read->dir, "/d");
  EXPECT_TRUE(read->time1_enabled);
  // Going through a JSON value writes the keys in alphabetical order, not in the order read, and
  // "extra" is gone.
  EXPECT_EQ(json::to_text(json::to_value(*read)),
            R"({"dir":"/d","enabled":true,"name_prefix":"NK","on_startup":true,)"
            R"("time1":"09:00","time1_enabled":true,"time2":"","time2_enabled":false})");

  // JSON input has no defaults, unlike the stored settings: one absent field fails the whole read.
  auto missing = json::from_text<AutoImportSettings>(
      R"({"enabled":true,"dir":"","name_prefix":"","on_startup":true,"time1":"","time2":"",)"
      R"("time1_enabled":true})");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "missing field `time2_enabled`");
  // Other fields are missing here as well, yet the repeated one is reported: it is caught while
  // the keys are read, before the check for missing fields.
  auto twice = json::from_text<AutoImportSettings>(R"({"enabled":true,"enabled":false})");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message, "duplicate field `enabled`");
  // The text "1" is a true flag in the database but not in JSON, where a real boolean is needed.
  // The error's path names the field at fault.
  auto wrong = json::from_text<AutoImportSettings>(
      R"({"enabled":"1","dir":"","name_prefix":"","on_startup":true,"time1":"","time2":"",)"
      R"("time1_enabled":true,"time2_enabled":true})");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().path, "enabled");

  // An array is read by position in declaration order, so the fourth element is on_startup and the
  // fifth time1. Reordering the members would change the meaning of such input.
  auto array =
      json::from_text<AutoImportSettings>(R"([true,"/d","NK",false,"9:00","",true,false])");
  ASSERT_TRUE(array) << array.error().text();
  EXPECT_FALSE(array->on_startup);
  EXPECT_EQ(array->time1, "9:00");
  // Seven elements instead of eight: the last flag is not filled in by a default.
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

  // A request for 500 seconds is cut to 120. The end lies between before + 120 and after + 120, as
  // the call read the clock at some moment between the two.
  const int64_t before = now_s();
  shared.hold_replay(500);
  const int64_t after = now_s();
  EXPECT_GE(shared.hold_until.load(), before + 120);
  EXPECT_LE(shared.hold_until.load(), after + 120);
  // A later call replaces the hold even when that shortens it: the end drops from about 120
  // seconds ahead to about 30.
  shared.hold_replay(30);
  EXPECT_GE(shared.hold_until.load(), before + 30);
  EXPECT_LE(shared.hold_until.load(), now_s() + 30);
  // Zero clears the hold to 0 instead of setting it to the present second.
  shared.hold_replay(0);
  EXPECT_EQ(shared.hold_until.load(), 0);
  shared.hold_replay(60);
  // A negative length clears as well, so it never leaves an end time in the past.
  shared.hold_replay(-5);
  EXPECT_EQ(shared.hold_until.load(), 0);

  // Built without a time: now in Japan time, which is never before 2024.
  AutoImportShared now;
  EXPECT_GE(now.started_at.date.year, 2024);
}

TEST(AutoImportShared, BusyReasonInTheOrderOfItsTests) {
  AutoImportShared shared(DateTime{});
  EXPECT_EQ(shared.busy_reason(), "もう空いています（ちょうど終わったところ）");
  // A hold that is still running gives the replay as the reason.
  shared.hold_replay(100);
  EXPECT_EQ(shared.busy_reason(), "再生中");
  // Running requests are tested before the hold, so their text wins while both apply.
  shared.busy_requests.store(2);
  EXPECT_EQ(shared.busy_reason(), "検証・条件検索などの要求が走っている最中");
  shared.busy_requests.store(0);
  // The end time is not zero but already past. The reason depends on comparing it with the clock,
  // so an expired hold needs no clearing.
  shared.hold_until.store(now_s() - 1);
  EXPECT_EQ(shared.busy_reason(), "もう空いています（ちょうど終わったところ）");
}

// --- The memory tail ---------------------------------------------------------

namespace ct = zu225_vavivavu::platform::civil_time;
namespace rules = zu225_vavivavu::models::import_rules;
namespace synth = zu225_vavivavu::testing::synthetic_bars;
using zu225_vavivavu::models::market_data::Bars1mCache;
using zu225_vavivavu::models::market_data::OhlcBar;
using zu225_vavivavu::models::market_data::SessionBoundaryRow;

/// UTC seconds of a Japan time.
int64_t jst(int32_t y, uint32_t mo, uint32_t d, uint32_t h, uint32_t mi) {
  return ct::unix_seconds_from_jst({ct::Date{y, mo, d}, h, mi, 0});
}

// Gives read_mem_tail a whole app state over a temporary folder. Bars and sessions are set in
// memory, while the official bar times go through the database.
class MemTailTest : public ::testing::Test {
 protected:
  // Sets bars and sessions independently, so that a test can have one without the other or
  // sessions that the bars do not show.
  void load(std::vector<OhlcBar> bars, std::vector<SessionBoundaryRow> sessions) {
    state_.bars_1m->value = std::make_shared<Bars1mCache>(Bars1mCache::from_bars(std::move(bars)));
    state_.sessions->value = std::make_shared<const local_state::SessionList>(std::move(sessions));
  }
  void load(std::vector<OhlcBar> bars) {
    // The sessions are worked out before the bars are moved away; the other way round they would
    // be read from an emptied vector.
    auto sessions = zu225_vavivavu::testing::session_rows::sessions_of(bars);
    load(std::move(bars), std::move(sessions));
  }
  /// Makes `t` the newest official bar time in local.db.
  void official_until(int64_t t) {
    // The lock is held to the end of the helper, so a caller must not hold it already.
    local_state::DbLock lock(*state_.db);
    // The batch row is inserted once, and later calls add only bar rows that name it. Rows are
    // never removed, so `t` has to be later than in earlier calls to become the newest.
    if (!batch_made_) {
      ASSERT_TRUE(local_db::insert_batch(
          lock.conn(), local_db::DataBatch{"b", "official", "", "", "", 1, "", ""}));
      batch_made_ = true;
    }
    const std::vector<local_db::BarSourceRow> rows = {{t, "official", "b"}};
    ASSERT_TRUE(local_db::upsert_bar_sources(lock.conn(), rows));
  }
  // Reads the cache without filling it: 0 means not looked up yet, -1 looked up and none found,
  // any other value is the time found.
  int64_t cached() const { return state_.auto_import->official_last_ts.load(); }

  TempDir dir_;
  local_state::LocalAppState state_ = local_state::testing::make_state(dir_.path());
  bool batch_made_ = false;
};

/// The generator's bars on the Japan dates given, without the minutes given.
std::vector<OhlcBar> bars_without(ct::Date first, ct::Date last,
                                  const std::vector<int64_t>& missing) {
  auto bars = synth::minute_bars({.first = first, .last = last});
  // Taking out n minutes in a row leaves a step of n + 1 minutes: without 03:06 and 03:07, the bar
  // of 03:05 is followed by that of 03:08, 180 seconds later.
  std::erase_if(bars, [&](const OhlcBar& b) {
    return std::find(missing.begin(), missing.end(), ct::to_unix_seconds(b.datetime)) !=
           missing.end();
  });
  return bars;
}

// An empty state gives an empty snapshot with the default shape, not an error. The lookup still
// happens and leaves -1 behind.
TEST_F(MemTailTest, NothingLoaded) {
  const MemTail tail = read_mem_tail(state_);
  EXPECT_EQ(tail.last_ts, std::nullopt);
  EXPECT_EQ(tail.step_sen, std::nullopt);
  EXPECT_TRUE(tail.tail.empty());
  EXPECT_TRUE(tail.close_minutes.empty());
  EXPECT_TRUE(tail.shape.breaks.empty());
  EXPECT_EQ(tail.shape.max_gap, rules::NormalShape{}.max_gap);
  EXPECT_EQ(cached(), -1);
}

TEST_F(MemTailTest, SnapshotOfTheLoadedBars) {
  // Three-minute gaps at 03:05 on two nights inside the learning year, at
  // 10:05 on two days after the newest official bar and at 10:20 on two days
  // more than a year before it.
  std::vector<OhlcBar> bars = bars_without({2023, 10, 2}, {2023, 10, 6},
                                           {jst(2023, 10, 3, 10, 21), jst(2023, 10, 3, 10, 22),
                                            jst(2023, 10, 4, 10, 21), jst(2023, 10, 4, 10, 22)});
  const auto recent =
      bars_without({2024, 11, 1}, {2024, 11, 20},
                   {jst(2024, 11, 7, 3, 6), jst(2024, 11, 7, 3, 7), jst(2024, 11, 8, 3, 6),
                    jst(2024, 11, 8, 3, 7), jst(2024, 11, 18, 10, 6), jst(2024, 11, 18, 10, 7),
                    jst(2024, 11, 19, 10, 6), jst(2024, 11, 19, 10, 7)});
  bars.insert(bars.end(), recent.begin(), recent.end());
  // Passed as a copy, because the expected values below are taken from `bars`.
  load(bars);
  // Puts the gaps of 7 and 8 November inside the learned range and those of 18 and 19 November
  // after it.
  official_until(jst(2024, 11, 15, 15, 45));

  const MemTail tail = read_mem_tail(state_);
  EXPECT_EQ(tail.last_ts, ct::to_unix_seconds(bars.back().datetime));
  // The tail is the last five bars, oldest first, including those after the newest official bar.
  EXPECT_EQ(tail.tail, std::vector<OhlcBar>(bars.end() - 5, bars.end()));
  // The step is in sen, a hundredth of a yen, so 500 is a step of 5 yen.
  EXPECT_EQ(tail.step_sen, 500);
  // Night sessions close at 06:00 and day sessions at 15:45, at 05:30 and
  // 15:15 before November 2024.
  EXPECT_EQ(tail.close_minutes, (std::vector<uint32_t>{330, 360, 915, 945}));
  // Slots are quarter hours of the day: 03:05 is minute 185, and 185 / 15 gives slot 12. The gaps
  // outside the learning year fall into 40 (minute 605) and 41 (minute 620), which must stay 0.
  EXPECT_EQ(tail.shape.max_gap[12], 180);
  EXPECT_EQ(tail.shape.max_gap[40], 0);
  EXPECT_EQ(tail.shape.max_gap[41], 0);
  for (size_t slot = 0; slot < rules::kQuarterSlots; ++slot) {
    if (slot != 12) {
      EXPECT_EQ(tail.shape.max_gap[slot], 0) << slot;
    }
  }
  // Day to night and night to day, as the stored sessions show them.
  const auto has = [&](int64_t gap, uint32_t from, uint32_t to) {
    return std::find(tail.shape.breaks.begin(), tail.shape.breaks.end(),
                     rules::SessionBreak{gap, from, to}) != tail.shape.breaks.end();
  };
  // A break holds its length in seconds and the minutes of the day at both ends: 15:45 is 945,
  // 17:00 is 1020, and 75 minutes lie between. Likewise 06:00 to 08:45 is 360 to 525, 165 minutes.
  EXPECT_TRUE(has(75 * 60, 945, 1020));
  EXPECT_TRUE(has(165 * 60, 360, 525));
  EXPECT_EQ(cached(), jst(2024, 11, 15, 15, 45));

  // The snapshot is a copy: a later swap leaves it as it was.
  load({});
  EXPECT_EQ(tail.tail.size(), 5u);
}

TEST_F(MemTailTest, LooksTheOfficialBarUpOnceUntilItIsReset) {
  // One missing minute on each of two days makes a step of 120 seconds in slot 40. Both days lie
  // after the first official time and before the second.
  load(bars_without({2024, 11, 5}, {2024, 11, 15},
                    {jst(2024, 11, 12, 10, 6), jst(2024, 11, 13, 10, 6)}));
  official_until(jst(2024, 11, 11, 15, 45));
  EXPECT_EQ(read_mem_tail(state_).shape.max_gap[40], 0);
  EXPECT_EQ(cached(), jst(2024, 11, 11, 15, 45));

  // Newer official bars are not seen while the cached time stands.
  official_until(jst(2024, 11, 15, 15, 45));
  EXPECT_EQ(read_mem_tail(state_).shape.max_gap[40], 0);
  EXPECT_EQ(cached(), jst(2024, 11, 11, 15, 45));

  // Storing 0 is what makes the next read ask the database again. Code that adds official bars has
  // to do this for them to count.
  state_.auto_import->official_last_ts.store(0);
  EXPECT_EQ(read_mem_tail(state_).shape.max_gap[40], 120);
  EXPECT_EQ(cached(), jst(2024, 11, 15, 15, 45));
}

TEST_F(MemTailTest, ThePriceStepOfTheLast100000Bars) {
  auto recent = synth::minute_bars({.first = {2024, 6, 3}, .last = {2024, 11, 15}});
  // The erase below counts back 100,000 from the end and would start before the first bar if there
  // were fewer.
  ASSERT_GT(recent.size(), 100'000u);
  recent.erase(recent.begin(), recent.end() - 100'000);
  // Before them, 60,000 bars moving in 1-yen steps.
  std::vector<OhlcBar> bars;
  // Sets the older bars a minute apart so that the last of them, at start + 59,999 minutes, comes
  // one minute before the first recent bar.
  const int64_t start = ct::to_unix_seconds(recent.front().datetime) - 60'000 * 60;
  for (int64_t i = 0; i < 60'000; ++i) {
    // Prices run from 38,000 to 38,006 and start over, which makes every whole yen appear.
    const int64_t p = 38'000 + i % 7;
    bars.push_back(synth::make_bar(ct::jst_from_unix_seconds(start + i * 60), p, p + 1, p - 1, p));
  }
  EXPECT_EQ(rules::price_step_sen(bars), 100);
  bars.insert(bars.end(), recent.begin(), recent.end());
  // Over all 160,000 bars the step is still 1 yen, so the 500 below can only come from leaving the
  // older 60,000 out.
  EXPECT_EQ(rules::price_step_sen(bars), 100);
  load(std::move(bars), {});
  EXPECT_EQ(read_mem_tail(state_).step_sen, 500);
}

/// A day session and the night session after it, on Japan date `d`.
std::vector<SessionBoundaryRow> day_and_night(uint32_t d) {
  // The night ends on day d + 1 of the same month, so `d` must stay below 30.
  const auto at = [](uint32_t day, uint32_t h, uint32_t mi) {
    return ct::from_unix_seconds(jst(2024, 11, day, h, mi));
  };
  const auto price = zu225_vavivavu::platform::decimal::from_int64(38'000);
  return {{"NK225M", "day", at(d, 8, 45), at(d, 15, 45), price, price},
          {"NK225M", "night", at(d, 17, 0), at(d + 1, 6, 0), price, price}};
}

TEST_F(MemTailTest, BreaksAfterTheNewestOfficialBarAreNotLearned) {
  std::vector<SessionBoundaryRow> sessions;
  for (uint32_t d = 5; d <= 7; ++d) {
    const auto two = day_and_night(d);
    sessions.insert(sessions.end(), two.begin(), two.end());
  }
  // No bars at all: the breaks are learned from the session rows alone.
  load({}, sessions);
  const rules::SessionBreak day_to_night{75 * 60, 945, 1020};
  const rules::SessionBreak night_to_day{165 * 60, 360, 525};

  // Up to the second night's start: day to night twice, night to day once.
  official_until(jst(2024, 11, 6, 17, 0));
  MemTail tail = read_mem_tail(state_);
  EXPECT_EQ(tail.shape.breaks, std::vector<rules::SessionBreak>{day_to_night});
  // The last session, still running, is not a close.
  EXPECT_EQ(tail.close_minutes, std::vector<uint32_t>{945});

  state_.auto_import->official_last_ts.store(0);
  // The start of the third day session brings the second night to day break, which is enough to
  // learn it.
  official_until(jst(2024, 11, 7, 8, 45));
  tail = read_mem_tail(state_);
  EXPECT_EQ(tail.shape.breaks, (std::vector<rules::SessionBreak>{day_to_night, night_to_day}));
}

TEST_F(MemTailTest, ADatabaseErrorCountsAsNoOfficialBar) {
  std::vector<SessionBoundaryRow> sessions;
  for (uint32_t d = 5; d <= 7; ++d) {
    const auto two = day_and_night(d);
    sessions.insert(sessions.end(), two.begin(), two.end());
  }
  load(bars_without({2024, 11, 5}, {2024, 11, 8},
                    {jst(2024, 11, 5, 10, 6), jst(2024, 11, 6, 10, 6)}),
       sessions);
  {
    // The inner block releases the lock before read_mem_tail needs the same database.
    local_state::DbLock lock(*state_.db);
    local_db::testing::exec(lock.conn(), "DROP TABLE bar_sources;");
  }
  const MemTail tail = read_mem_tail(state_);
  // A failed lookup is cached in the same way as an empty one.
  EXPECT_EQ(cached(), -1);
  // No learning year, and every break pair counts.
  EXPECT_EQ(tail.shape.max_gap, rules::NormalShape{}.max_gap);
  // Without an official time there is no upper bound: day to night counts three times and night to
  // day twice, so both are learned.
  EXPECT_EQ(tail.shape.breaks.size(), 2u);
  // The price step comes from the bars in memory and does not suffer from the database error.
  EXPECT_EQ(tail.step_sen, 500);

  // A cached "none" is not looked up again, even once the table answers.
  {
    local_state::DbLock lock(*state_.db);
    local_db::testing::exec(lock.conn(),
                            "CREATE TABLE bar_sources (datetime_i INTEGER PRIMARY KEY, "
                            "source TEXT NOT NULL, batch_id TEXT NOT NULL);");
  }
  official_until(jst(2024, 11, 8, 15, 45));
  // The gaps of 5 and 6 November now lie before an official bar, but the cached -1 still hides it.
  // Only the reset below lets them be learned.
  EXPECT_EQ(read_mem_tail(state_).shape.max_gap[40], 0);
  state_.auto_import->official_last_ts.store(0);
  EXPECT_EQ(read_mem_tail(state_).shape.max_gap[40], 120);
}

TEST_F(MemTailTest, AFailedConnectionIsNotAsked) {
  load(bars_without({2024, 11, 5}, {2024, 11, 8},
                    {jst(2024, 11, 5, 10, 6), jst(2024, 11, 6, 10, 6)}));
  official_until(jst(2024, 11, 8, 15, 45));
  // The official row is already stored, so the unlearned gap and the -1 below come from this flag
  // alone.
  state_.db->failed.store(true);
  EXPECT_EQ(read_mem_tail(state_).shape.max_gap[40], 0);
  EXPECT_EQ(cached(), -1);
}

}  // namespace
}  // namespace kovalin::auto_import
