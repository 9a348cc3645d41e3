/*
 * Runs import passes over files on disk and checks what they report and leave behind. A test
 * writes CSV files with chosen modification times, then calls run_once_with(), which starts a pass
 * at once under a given trigger, or tick(), which first decides whether one is due. Results are
 * read from the returned RunSummary, the stored last summary, the ledger and the loaded bars. Test
 * and pass share the flags and counters in f.state, so a test sets them by hand to stage a
 * conflict such as a running data update. The notice script, the status and the JSON form are
 * covered towards the end.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "../local_db/fixture.hpp"
#include "../log_capture.hpp"
#include "auto_import.hpp"
#include "fixture.hpp"
#include "local_db/store.hpp"
#include "local_state/db.hpp"
#include "platform/sha256.hpp"
#include "zu225_vavivavu/platform/json.hpp"

namespace kovalin::auto_import {
namespace {

namespace json = zu225_vavivavu::platform::json;
namespace ct = zu225_vavivavu::platform::civil_time;
using testing::concat;
using testing::csv_of;
using testing::jst;
using testing::now_s;
using testing::set_mtime;
using testing::slice;
using testing::ts_of;
using zu225_vavivavu::models::market_data::OhlcBar;

// Starts each test with import switched on, the watched folder stored as its folder and no pass
// run yet.
class PassTest : public ::testing::Test, public testing::AutoImportFixture {
 public:
  void SetUp() override {
    ASSERT_EQ(last(), jst(2024, 11, 7, 9, 59));
    // Pins the first two hours of f.next to unbroken minutes, so that an index reads as a time:
    // next[0] is 10:00, next[9] is 10:09, next[119] is 11:59. The tests below rely on this when
    // they expect bar counts and end times. A hole in the generated bars shows up here instead of
    // as a puzzling gap question later.
    for (size_t i = 0; i < 120; ++i) {
      ASSERT_EQ(ts_of(f.next[i]), jst(2024, 11, 7, 10, 0) + static_cast<int64_t>(i) * 60);
    }
    settings.enabled = true;
    settings.dir = watch_dir().string();
    save();
  }

  // The pass reads its settings from the database, so a test that edits `settings` has to call
  // this before the next pass or tick. The assertion inside ends save() alone, not the test that
  // called it.
  void save() {
    local_state::DbLock db(*f.state.db);
    ASSERT_TRUE(save_settings(db.conn(), settings));
  }

  // A failed read and a key that was never stored both come back as nullopt.
  std::optional<std::string> stored_last_run() {
    local_state::DbLock db(*f.state.db);
    auto v = local_db::get_setting(db.conn(), kLastRunAtKey);
    return v ? *v : std::nullopt;
  }

  // Copies the summary while holding its mutex, so the result stays unchanged when a later pass
  // stores another. It is nullopt until one has been stored.
  std::optional<RunSummary> last_summary() {
    std::lock_guard lock(f.state.auto_import->last_summary_mutex);
    return f.state.auto_import->last_summary;
  }

  /// The last held bars, then new ones from..to.
  std::vector<OhlcBar> continuing(size_t from, size_t to) const {
    // The leading bars overlap what is already known, which keeps the file from raising a gap
    // question. continuing(0, 10) has 15 lines, 5 held and 10 new; continuing(60, 120) has 61,
    // starting with the 10:59 bar that an import of next[0..60) would have brought.
    const std::vector<OhlcBar> before =
        from == 0 ? slice(f.held, f.held.size() - 5, f.held.size()) : slice(f.next, from - 1, from);
    return concat(before, slice(f.next, from, to));
  }

  AutoImportSettings settings;
};

// Keeps the order of s.files, so comparing the whole list checks the order of the outcomes along
// with their results.
std::vector<std::string> results_of(const RunSummary& s) {
  std::vector<std::string> out;
  for (const FileOutcome& o : s.files) out.push_back(o.file_name + "=" + o.result);
  return out;
}

TEST_F(PassTest, PassesThatStopEarly) {
  struct Case {
    const char* name;
    std::string trigger;
    // Receives the fixture as an argument because the lambdas capture nothing; it runs just before
    // the pass, not when the table is built.
    std::function<void(PassTest&)> arrange;
    std::string reason;
    std::string dir;
    // Whether the pass replaces the stored last summary. The one false case is a scheduled pass
    // that finds the data locked, while a manual one in the same state does store its result.
    bool stored;
  };
  const std::string dir = watch_dir().string();
  const std::vector<Case> cases = {
      {"data update", "startup",
       [](PassTest& t) { t.f.state.data_update_in_progress->store(true); },
       "data_update_in_progress", "", true},
      {"disabled", "daily",
       [](PassTest& t) {
         t.settings.enabled = false;
         t.save();
       },
       "disabled", dir, true},
      {"blank folder", "manual",
       [](PassTest& t) {
         t.settings.dir = " \t\u3000";
         t.save();
       },
       "dir_not_set", " \t\u3000", true},
      {"missing folder", "manual",
       [](PassTest& t) {
         t.settings.dir = (t.watch_dir() / "none").string();
         t.save();
       },
       "no_dir", (watch_dir() / "none").string(), true},
      {"a file as folder", "daily",
       [](PassTest& t) {
         t.settings.dir = t.write("x.csv", "").string();
         t.save();
       },
       "no_dir", (watch_dir() / "x.csv").string(), true},
      // Stored before such names were refused: the system would scan the
      // watched folder itself.
      {"a NUL in the folder", "manual",
       [](PassTest& t) {
         // The length of 2 is needed: built from the pointer alone, the string would end at the
         // NUL and be empty, leaving the plain watched folder.
         t.settings.dir = t.watch_dir().string() + std::string("\0x", 2);
         t.save();
       },
       "no_dir", watch_dir().string() + std::string("\0x", 2), true},
      {"locked, manual", "manual", [](PassTest& t) { t.f.state.market_data_writing->store(true); },
       "locked", dir, true},
      {"locked, scheduled", "daily",
       [](PassTest& t) { t.f.state.market_data_writing->store(true); }, "locked", dir, false},
      {"no bars", "daily",
       [](PassTest& t) { t.f.state.bars_1m->value = std::make_shared<local_state::Bars1mCache>(); },
       "data_not_ready", dir, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PassTest& t = *this;
    // A summary of an earlier pass, to tell whether this one was stored.
    store(*f.state.auto_import, RunSummary::skipped("manual", "earlier", ""));
    c.arrange(t);
    // The last argument names the content whose gap the user has accepted; nullopt accepts none.
    const RunSummary s = run_once_with(f.state, c.trigger, std::nullopt);
    EXPECT_EQ(s.skipped_reason, c.reason);
    EXPECT_EQ(s.trigger, c.trigger);
    EXPECT_EQ(s.dir, c.dir);
    EXPECT_EQ(s.candidates, 0u);
    EXPECT_TRUE(s.files.empty());
    EXPECT_FALSE(s.changed);
    EXPECT_TRUE(std::regex_match(s.ran_at, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)")))
        << s.ran_at;
    EXPECT_EQ(last_summary()->skipped_reason, c.stored ? c.reason : "earlier");
    // A pass that stops early does not count as a run: the stored time stays unset even where the
    // summary was stored.
    EXPECT_EQ(stored_last_run(), std::nullopt);
    // Only the locked cases find the flag held, and they leave it so.
    EXPECT_EQ(f.state.market_data_writing->load(), c.reason == "locked");

    // The cases share one fixture, so flags, bars and settings go back to their starting state
    // before the next one. Without this a raised flag would decide the outcome of the following
    // cases.
    f.state.data_update_in_progress->store(false);
    f.state.market_data_writing->store(false);
    f.state.bars_1m->value =
        std::make_shared<local_state::Bars1mCache>(local_state::Bars1mCache::from_bars(f.held));
    settings.enabled = true;
    settings.dir = dir;
    save();
  }
}

TEST_F(PassTest, AScheduledPassSkipsFilesOlderThanTheNewestBar) {
  write("a.csv", csv_of(continuing(0, 10)));
  write("b.csv", csv_of(continuing(10, 20)));
  set_mtime(watch_dir() / "a.csv", jst(2024, 11, 1, 12, 0));
  // The boundary case: a modification time equal to the start of the newest held bar, 09:59:00,
  // still counts as old. Both files hold new bars, so it is their age alone that keeps them out.
  set_mtime(watch_dir() / "b.csv", last());
  const RunSummary s = run_once_with(f.state, "daily", std::nullopt);
  EXPECT_EQ(s.skipped_reason, "");
  EXPECT_EQ(s.candidates, 2u);
  EXPECT_EQ(s.skipped_old, 2u);
  EXPECT_TRUE(s.files.empty());
  EXPECT_FALSE(s.changed);
  EXPECT_EQ(finished_notice_js(f.state, s), std::nullopt);
  // Having looked at the folder is enough to count as a run, even with no file handled and nothing
  // changed.
  EXPECT_EQ(stored_last_run(), s.ran_at);
  EXPECT_FALSE(f.state.market_data_writing->load());

  // A manual pass looks at them.
  const RunSummary m = run_once_with(f.state, "manual", std::nullopt);
  EXPECT_EQ(m.candidates, 2u);
  EXPECT_EQ(m.skipped_old, 0u);
  EXPECT_EQ(m.files.size(), 2u);
}

// new.csv starts at 10:59 while the held bars end at 09:59, so it cannot join until old.csv has
// brought 10:00 to 10:59. Being newer, it is nevertheless taken first, and the pass has to come
// back to it.
TEST_F(PassTest, NewestFirstAndAGapFileAgainOnceTheGapIsFilled) {
  write("old.csv", csv_of(continuing(0, 60)), 120);
  write("new.csv", csv_of(continuing(60, 120)), 60);
  // These three must not be counted as candidates: a wrong extension, a folder with a matching
  // name, and a symbolic link to a file that is itself watched.
  write("other.txt", "not watched");
  std::filesystem::create_directory(watch_dir() / "dir.csv");
  std::filesystem::create_symlink(watch_dir() / "old.csv", watch_dir() / "link.csv");

  const RunSummary s = run_once_with(f.state, "daily", std::nullopt);
  EXPECT_EQ(s.candidates, 2u);
  EXPECT_EQ(s.skipped_old, 0u);
  // new.csv first asked about the gap; handled again after old.csv it is
  // imported, in its own place.
  EXPECT_EQ(results_of(s), (std::vector<std::string>{"new.csv=imported", "old.csv=imported"}));
  EXPECT_FALSE(s.files[0].gap_ask);
  EXPECT_EQ(s.imported, 2u);
  // The files have 65 and 61 lines. Five of them are held bars and the 10:59 bar is in both files,
  // which leaves 120 new ones; lines equal to known bars do not count as updates.
  EXPECT_EQ(s.bars_inserted, 120u);
  EXPECT_EQ(s.bars_updated, 0u);
  EXPECT_TRUE(s.changed);
  EXPECT_EQ(loaded(), concat(f.held, slice(f.next, 0, 120)));
  // The ledger saw new.csv twice.
  const auto rows = ledger();
  // Two rows, not three: the second handling of new.csv updated the row of the first. That row
  // therefore keeps the lowest id and comes first, although its import finished last.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].file_name, "new.csv");
  EXPECT_EQ(rows[0].result, "imported");
  EXPECT_EQ(rows[0].trigger_kind, "daily");
  EXPECT_FALSE(f.state.market_data_writing->load());
}

TEST_F(PassTest, AFileSavedAgainAfterItsLastMinuteBringsTheBarLeftOut) {
  const int64_t last_bar = ts_of(f.next[9]);
  write("live.csv", csv_of(continuing(0, 10)));
  // The last line is the 10:09 bar and the file was saved at 10:09:30, when that minute was still
  // running. The bar may yet change, so it is left out and nine of the ten new bars go in.
  set_mtime(watch_dir() / "live.csv", last_bar + 30);
  RunSummary s = run_once_with(f.state, "daily", std::nullopt);
  EXPECT_EQ(results_of(s), std::vector<std::string>{"live.csv=imported"});
  EXPECT_EQ(s.bars_inserted, 9u);
  EXPECT_EQ(loaded(), concat(f.held, slice(f.next, 0, 9)));

  // The charting program writes the same lines again once the minute is over.
  set_mtime(watch_dir() / "live.csv", last_bar + 125);
  s = run_once_with(f.state, "daily", std::nullopt);
  EXPECT_EQ(results_of(s), std::vector<std::string>{"live.csv=imported"});
  EXPECT_EQ(s.bars_inserted, 1u);
  EXPECT_TRUE(s.changed);
  EXPECT_EQ(loaded(), concat(f.held, slice(f.next, 0, 10)));
}

TEST_F(PassTest, AGapFileThatStaysApartKeepsItsQuestion) {
  // Starts at 11:01. Even after near.csv has brought the bars up to 10:29, the 31 minutes from
  // 10:30 to 11:00 are missing.
  write("far.csv", csv_of(slice(f.next, 61, 120)), 60);
  write("near.csv", csv_of(continuing(0, 30)), 120);
  const RunSummary s = run_once_with(f.state, "manual", std::nullopt);
  EXPECT_EQ(results_of(s), (std::vector<std::string>{"far.csv=skipped_gap", "near.csv=imported"}));
  ASSERT_TRUE(s.files[0].gap_ask);
  // The question is the one from the second handling: it names 10:29, the end after near.csv was
  // imported, not the 09:59 at which the pass began.
  EXPECT_EQ(s.files[0].gap_ask->have_until, "2024-11-07T10:29:00");
  EXPECT_EQ(s.imported, 1u);

  // The manual run that names its content imports it.
  const RunSummary allowed = run_once_with(f.state, "manual", s.files[0].gap_ask->sha);
  EXPECT_EQ(results_of(allowed),
            (std::vector<std::string>{"far.csv=imported", "near.csv=imported"}));
  // near.csv is recognised from the ledger, yet it is listed with its earlier result, so
  // "imported" here does not mean that bars went in again.
  EXPECT_EQ(allowed.files[1].message, "前に見たファイル");
  EXPECT_EQ(loaded().back(), f.next[119]);
}

TEST_F(PassTest, FilesStillBeingWritten) {
  write("now.csv", csv_of(continuing(0, 5)), 0);
  // A modification time 100 seconds ahead of the clock is treated like a file that is still
  // changing, and it sorts before now.csv as the newer one.
  write("future.csv", csv_of(continuing(0, 5)), -100);
  const RunSummary s = run_once_with(f.state, "daily", std::nullopt);
  EXPECT_EQ(s.candidates, 2u);
  ASSERT_EQ(results_of(s), (std::vector<std::string>{"future.csv=writing", "now.csv=writing"}));
  for (const FileOutcome& o : s.files) {
    EXPECT_EQ(o.message, "まだ書き込み中です（次回に回します）");
    EXPECT_EQ(o.bars_inserted + o.bars_updated, 0u);
    EXPECT_FALSE(o.gap_ask);
  }
  // No row is written for a file put off, so the next pass meets it as a new one.
  EXPECT_TRUE(ledger().empty());
  EXPECT_FALSE(s.changed);

  // A manual pass waits for the file that is a second old.
  std::filesystem::remove(watch_dir() / "future.csv");
  set_mtime(watch_dir() / "now.csv", now_s() - 1);
  const RunSummary m = run_once_with(f.state, "manual", std::nullopt);
  EXPECT_EQ(results_of(m), std::vector<std::string>{"now.csv=imported"});
}

// The prefix is compared with regard to case, the extension without: nk_d.csv is left out while
// NK_a.CSV is taken.
TEST_F(PassTest, TheScanTakesRegularWatchedFilesNewestFirst) {
  write("NK_b.csv", "", 50);
  write("NK_a.CSV", "", 50);
  write("NK_c.csv", "", 10);
  write("nk_d.csv", "", 5);
  write("NK_e.txt", "", 5);
  write(
      "\xff"
      "NK.csv",
      "", 5);
  std::filesystem::create_directory(watch_dir() / "NK_dir.csv");
  std::filesystem::create_symlink(watch_dir() / "NK_c.csv", watch_dir() / "NK_link.csv");
  write("NK_old.csv", "", 0);
  // Ten seconds before 1970. The count of three below shows that a file with a negative time is
  // left out.
  set_mtime(watch_dir() / "NK_old.csv", -10);
  // The ages are set again from one reading of the clock: the writes above
  // may straddle a second.
  const int64_t now = now_s();
  // Two files share an age on purpose, to reach the tie; the third is newer and has to come first.
  const std::pair<const char*, int64_t> ages[] = {{"NK_b.csv", 50}, {"NK_a.CSV", 50}, {"NK_c.csv", 10}};
  for (const auto& [name, age] : ages) set_mtime(watch_dir() / name, now - age);
  const auto list = scan_dir(watch_dir(), "NK", now);
  std::vector<std::string> names;
  for (const Candidate& c : list) names.push_back(c.name);
  ASSERT_EQ(names.size(), 3u);
  EXPECT_EQ(names[0], "NK_c.csv");
  // Equal times keep the listing order, whichever that is.
  EXPECT_TRUE((names[1] == "NK_b.csv" && names[2] == "NK_a.CSV") ||
              (names[1] == "NK_a.CSV" && names[2] == "NK_b.csv"));
  EXPECT_EQ(list[0].mtime_s, now - 10);
  EXPECT_EQ(list[0].mtime_ns, (now - 10) * 1'000'000'000);
  EXPECT_EQ(list[0].size, 0u);
  EXPECT_FALSE(list[0].writing);

  const auto all = scan_dir(watch_dir(), "", now);
  bool replaced = false;
  // The byte 0xFF is not valid UTF-8, so the scan reports the name with U+FFFD, three bytes, in
  // its place.
  for (const Candidate& c : all) replaced = replaced || c.name == "\xEF\xBF\xBDNK.csv";
  EXPECT_TRUE(replaced);
  // A folder that does not exist gives an empty list and raises no error.
  EXPECT_TRUE(scan_dir(watch_dir() / "none", "", now).empty());
}

// Drives the scheduler one step at a time. A step returns a summary if it ran a pass, even one
// that was skipped, and nullopt if it did nothing.
class TickTest : public PassTest {
 protected:
  std::optional<RunSummary> tick_once() { return tick(f.state); }
  AutoImportShared& shared() { return *f.state.auto_import; }
};

TEST_F(TickTest, ADuePassWaitsWhileTheUserIsBusy) {
  write("new.csv", csv_of(continuing(0, 5)));
  kovalin::testing::LogCapture logs;
  shared().busy_requests.store(1);
  // Three ticks are put off and counted. startup_done stays false meanwhile, which keeps the
  // startup pass due until the request has ended.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(tick_once(), std::nullopt);
  EXPECT_EQ(shared().waiting_ticks.load(), 3u);
  EXPECT_FALSE(shared().startup_done.load());
  shared().busy_requests.store(0);
  const auto s = tick_once();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->trigger, "startup");
  EXPECT_EQ(s->imported, 1u);
  EXPECT_TRUE(shared().startup_done.load());
  EXPECT_EQ(shared().waiting_ticks.load(), 0u);

  const std::string text = logs.text();
  const std::string wait =
      "info kovalin::auto_import: auto-import: "
      "待ちます（検証・条件検索などの要求が走っている最中）\n";
  const std::string resume =
      "info kovalin::auto_import: auto-import: 作業が終わったので取り込みます\n";
  ASSERT_NE(text.find(wait), std::string::npos) << text;
  // Searches from one past the first match to prove that the line was logged once, not once per
  // tick. The assertion before it matters: if nothing had been found, npos + 1 would wrap to 0 and
  // the search would start from the beginning.
  EXPECT_EQ(text.find(wait, text.find(wait) + 1), std::string::npos) << text;
  ASSERT_NE(text.find(resume), std::string::npos) << text;
  EXPECT_EQ(text.find(resume, text.find(resume) + 1), std::string::npos) << text;
  EXPECT_LT(text.find(wait), text.find(resume));
  // The text stops at "elapsed=" because the duration differs from run to run.
  EXPECT_NE(text.find("info kovalin::auto_import: auto-import: trigger=startup dir=" +
                      watch_dir().string() +
                      " candidates=1 skipped_old=0 imported=1 inserted=5 updated=0 elapsed="),
            std::string::npos)
      << text;

  // Started once; without times nothing more is due.
  EXPECT_EQ(tick_once(), std::nullopt);
}

TEST_F(TickTest, AReplayHoldMakesItWaitToo) {
  kovalin::testing::LogCapture logs;
  shared().hold_replay(60);
  EXPECT_EQ(tick_once(), std::nullopt);
  EXPECT_NE(logs.text().find("auto-import: 待ちます（再生中）"), std::string::npos) << logs.text();
  // A hold that has passed does not.
  shared().hold_until.store(now_s() - 1);
  // The watched folder is empty, but a pass over no files is still a pass and returns a summary.
  EXPECT_TRUE(tick_once());
}

TEST_F(TickTest, DisabledOrNotDueTicksDoNothing) {
  settings.enabled = false;
  save();
  EXPECT_EQ(tick_once(), std::nullopt);
  // A tick with import switched off leaves no trace: the startup pass is not used up and no
  // summary is stored, unlike run_once_with(), which stores "disabled".
  EXPECT_FALSE(shared().startup_done.load());
  EXPECT_EQ(last_summary(), std::nullopt);

  settings.enabled = true;
  settings.on_startup = false;
  save();
  EXPECT_EQ(tick_once(), std::nullopt);
  // A daily slot that has passed since the last run.
  {
    // The block releases the lock before save() and the tick take it themselves.
    local_state::DbLock db(*f.state.db);
    ASSERT_TRUE(local_db::set_setting(db.conn(), kLastRunAtKey, "2024-01-01T00:00:00"));
  }
  const auto now = ct::jst_from_unix_seconds(now_s() - 60);
  // The slot is the minute before now in Japan time, written without padding, so 09:05 becomes
  // "9:5" and has to be understood in that form.
  settings.time2 = fmt::format("{}:{}", now.hour, now.minute);
  settings.time2_enabled = true;
  save();
  const auto s = tick_once();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->trigger, "daily");
  EXPECT_EQ(stored_last_run(), s->ran_at);
  // The run just stored is later than the slot, so the same slot is not due a second time.
  EXPECT_EQ(tick_once(), std::nullopt);
}

TEST_F(TickTest, AStartupPassThatMeetsADataUpdateIsNotRepeated) {
  f.state.data_update_in_progress->store(true);
  const auto s = tick_once();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->skipped_reason, "data_update_in_progress");
  EXPECT_EQ(s->dir, "");
  // Unlike a busy user, who only delays the pass, a data update uses it up: the skipped pass
  // counts as the startup pass, and the tick after the update finds nothing due.
  EXPECT_TRUE(shared().startup_done.load());
  EXPECT_EQ(last_summary()->skipped_reason, "data_update_in_progress");
  f.state.data_update_in_progress->store(false);
  EXPECT_EQ(tick_once(), std::nullopt);
}

TEST_F(PassTest, TheFinishedNoticeOfAScheduledPass) {
  write("new.csv", csv_of(continuing(0, 30)));
  const RunSummary s = run_once_with(f.state, "daily", std::nullopt);
  ASSERT_TRUE(s.changed);
  const auto script = finished_notice_js(f.state, s);
  ASSERT_TRUE(script);
  // The prefix ends with the opening quote of the literal and the suffix begins with the closing
  // one. The cut below starts at prefix.size() - 1 and adds 2 to the length to keep both quotes,
  // since the JSON parser needs them to read a string.
  const std::string prefix =
      "window.dispatchEvent(new CustomEvent(\"kovalin:auto-import-finished\", { detail: "
      "JSON.parse(\"";
  const std::string suffix = "\") }));";
  ASSERT_TRUE(script->starts_with(prefix)) << *script;
  ASSERT_TRUE(script->ends_with(suffix)) << *script;
  // The argument is a JSON string literal of the detail text.
  auto literal = json::parse(
      script->substr(prefix.size() - 1, script->size() - prefix.size() - suffix.size() + 2));
  ASSERT_TRUE(literal) << literal.error().text();
  ASSERT_TRUE(literal->as_string());
  const std::string detail_text = *literal->as_string();
  EXPECT_TRUE(detail_text.starts_with("{\"end\":\"2024-11-07 10:29\",\"run\":{")) << detail_text;
  // Parsed a second time: the first parse gave the text that JSON.parse receives in the page, this
  // one gives the object it returns.
  auto detail = json::parse(detail_text);
  ASSERT_TRUE(detail);
  EXPECT_EQ(detail->as_object()->size(), 2u);
  const json::Value* run = detail->find("run");
  ASSERT_NE(run, nullptr);
  EXPECT_EQ(*run, json::to_value(*last_summary()));
  EXPECT_EQ(json::to_text(*run), json::to_text(json::to_value(s)));
  EXPECT_TRUE(json::to_text(*run).starts_with(
      "{\"bars_inserted\":30,\"bars_updated\":0,\"candidates\":1,\"changed\":true,\"dir\":"))
      << json::to_text(*run);
  // Japanese text stays as it is inside the literal.
  EXPECT_EQ(script->find("\\u"), std::string::npos);

  // A manual pass gives none, and neither does one that changed nothing.
  RunSummary manual = s;
  manual.trigger = "manual";
  EXPECT_EQ(finished_notice_js(f.state, manual), std::nullopt);
  RunSummary unchanged = s;
  unchanged.changed = false;
  EXPECT_EQ(finished_notice_js(f.state, unchanged), std::nullopt);
}

TEST_F(PassTest, TheNoticeEndIsNullWithoutBars) {
  // A summary made by hand: the empty reason and `changed` make it look like a pass that imported
  // something, while the emptied bar cache leaves no newest bar to name.
  RunSummary s = RunSummary::skipped("daily", "", "d");
  s.changed = true;
  s.files.push_back(FileOutcome{"a\"\\\n.csv", "imported", "改行\n", std::nullopt, 1, 0});
  f.state.bars_1m->value = std::make_shared<local_state::Bars1mCache>();
  const auto script = finished_notice_js(f.state, s);
  ASSERT_TRUE(script);
  EXPECT_NE(script->find("JSON.parse(\"{\\\"end\\\":null,\\\"run\\\":{"), std::string::npos)
      << *script;
  // Quotes, backslashes and line feeds of the detail text are escaped once
  // more inside the literal.
  EXPECT_NE(script->find("a\\\\\\\"\\\\\\\\\\\\n.csv"), std::string::npos) << *script;
}

TEST_F(PassTest, TheStatus) {
  json::Value st = status(f.state);
  ASSERT_TRUE(st.is_object());
  std::vector<std::string> keys;
  for (const auto& [k, v] : *st.as_object()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"last_result", "last_run_at", "running", "settings"}));
  EXPECT_TRUE(st.find("last_result")->is_null());
  EXPECT_TRUE(st.find("last_run_at")->is_null());
  EXPECT_EQ(*st.find("running"), json::Value(false));
  EXPECT_EQ(*st.find("settings"), json::to_value(settings));

  const RunSummary s = run_once_with(f.state, "manual", std::nullopt);
  // "running" follows this flag, so it turns true here with no pass under way. The flag stays
  // raised, which is what locks the scheduled pass below.
  f.state.market_data_writing->store(true);
  st = status(f.state);
  EXPECT_EQ(*st.find("last_result"), json::to_value(s));
  EXPECT_EQ(*st.find("last_run_at"), json::Value(s.ran_at));
  EXPECT_EQ(*st.find("running"), json::Value(true));
  // A locked scheduled pass leaves the last result as it was.
  run_once_with(f.state, "daily", std::nullopt);
  EXPECT_EQ(*status(f.state).find("last_result"), json::to_value(s));
}

TEST_F(PassTest, ADatabaseLeftHalfUsedIsNotAsked) {
  write("new.csv", csv_of(continuing(0, 5)));
  f.state.db->failed.store(true);
  const RunSummary s = run_once_with(f.state, "manual", std::nullopt);
  EXPECT_EQ(s.skipped_reason, "db_unavailable");
  // With the database marked as failed the result goes to the caller alone and is not kept as the
  // last summary. The writing flag must still be released, or later passes would find the data
  // locked.
  EXPECT_EQ(last_summary(), std::nullopt);
  EXPECT_FALSE(f.state.market_data_writing->load());
  EXPECT_EQ(tick(f.state), std::nullopt);
  // The startup pass stays due, since the tick gave up before using it.
  EXPECT_FALSE(f.state.auto_import->startup_done.load());
  const json::Value st = status(f.state);
  // Settings and run time come from the database, so the status reports null for them instead of
  // failing as a whole.
  EXPECT_TRUE(st.find("settings")->is_null());
  EXPECT_TRUE(st.find("last_run_at")->is_null());
  EXPECT_EQ(loaded(), f.held);
}

TEST(RunSummaryJson, KeysInAscendingOrder) {
  RunSummary s = RunSummary::skipped("manual", "no_dir", "/d");
  s.files.push_back(FileOutcome{"a.csv", "writing", "", std::nullopt, 0, 0});
  // Fixes the exact text, because the order of keys is part of what is checked. A file without a
  // gap question has no key for it, not a null one. The time is taken from the summary, as it
  // comes from the clock.
  EXPECT_EQ(json::to_text(json::to_value(s)),
            "{\"bars_inserted\":0,\"bars_updated\":0,\"candidates\":0,\"changed\":false,"
            "\"dir\":\"/d\",\"files\":[{\"bars_inserted\":0,\"bars_updated\":0,\"file_name\":"
            "\"a.csv\",\"message\":\"\",\"result\":\"writing\"}],\"imported\":0,\"ran_at\":\"" +
                s.ran_at +
                "\",\"skipped_old\":0,\"skipped_reason\":\"no_dir\",\"trigger\":\"manual\"}");
}

}  // namespace
}  // namespace kovalin::auto_import
