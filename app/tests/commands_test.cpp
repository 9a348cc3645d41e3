/*
 * Calls the app's commands directly and through the dispatcher, with a fake shell in place of the
 * desktop. The fake hands out queued dialog answers and records each request, opened target,
 * message box, exit and restart, so a test checks both the command's answer and what reached the
 * shell. Folders come from environment variables that the fixture points into a temporary
 * directory, and the stored data folder goes through a real local.db there. With no answer queued,
 * a dialog counts as cancelled and the command answers with an empty string.
 */
#include "commands.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app_paths.hpp"
#include "data_loader/temp_dir.hpp"
#include "local_db/store.hpp"
#include "log_capture.hpp"
#include "platform/fake_shell.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = zu225_vavivavu::platform::json;
using kovalin::data_loader::testing::read_file;
using kovalin::data_loader::testing::TempDir;
using kovalin::data_loader::testing::write_file;
using kovalin::platform::shell::testing::EnvGuard;
using kovalin::platform::shell::testing::FakeShell;
using kovalin::testing::LogCapture;
using namespace kovalin;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

using Answer = zu225_vavivavu::platform::result::Result<std::optional<std::string>>;

// A dialog has three outcomes: a chosen path, nothing chosen, or a failure. This builds the first,
// for the shell's queue of answers.
Answer chosen(const fs::path& p) {
  return std::optional<std::string>(p.string());
}

class Commands : public ::testing::Test {
 protected:
  EnvGuard env;
  TempDir t;
  FakeShell shell;
  void SetUp() override {
    // Under this folder the app keeps Kovalin/local.db; LOCALAPPDATA holds the default data folder
    // and USERPROFILE the Downloads folder. None of them exists yet, so a test creates what it
    // needs.
    env.set("APPDATA", (t.path() / "roaming").string());
    env.set("LOCALAPPDATA", (t.path() / "local").string());
    env.set("USERPROFILE", (t.path() / "profile").string());
    shell.exe = t.path() / "bin" / "kovalin";
  }
  // Writes to the local.db that the commands find through the same shell, so it works only after
  // the variables are set. A failed ASSERT leaves just this helper.
  void store_market_dir(const std::string& value) {
    auto conn = local_db::init_db(resolve_app_state_dir(shell) / "local.db");
    ASSERT_TRUE(conn) << conn.error();
    ASSERT_TRUE(local_db::set_setting(*conn, "market_data_dir", value));
  }
};

TEST_F(Commands, SaveCsvSuggestsACleanedName) {
  // Control characters and those not allowed in Windows file names are dropped, outer spaces and
  // dots trimmed, and .csv added unless the name has it in any letter case; an empty rest becomes
  // "export". So "  .a<b>c.  " gives "abc.csv". "a.csv." loses its dot first and so does not get a
  // second .csv. The literal with \x07 is split because the e after it would be read as part of
  // the hex escape.
  const std::pair<std::string, std::string> cases[] = {
      {"  .a<b>c.  ", "abc.csv"},
      {"", "export.csv"},
      {"   ", "export.csv"},
      {"...", "export.csv"},
      {"DATA.CSV", "DATA.CSV"},
      {"r\x07"
       "ep:o|r?t*\"/\\",
       "report.csv"},
      {"\xc2\x85x\x7f.csv", "x.csv"},  // U+0085 and U+007F are control characters
      {"　損益 ", "損益.csv"},         // ideographic space trimmed
      {"a.csv.", "a.csv"},
      {"b.tsv", "b.tsv.csv"},
  };
  for (const auto& [in, want] : cases) {
    // No answer is queued, so each call is cancelled after the request was recorded. The suggested
    // name can be checked without writing a file.
    auto r = save_csv_file(shell, in, "x");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, "") << in;  // cancelled
    EXPECT_EQ(shell.save_requests.back().suggested_name, want) << in;
  }
  const auto& req = shell.save_requests.back();
  EXPECT_EQ(req.title, "CSVの保存先を選択してください");
  EXPECT_EQ(req.filter_name, "CSVファイル");
  EXPECT_EQ(req.filter_extension, "csv");
  EXPECT_EQ(req.start_dir, std::nullopt);  // no Downloads folder
}

TEST_F(Commands, SaveCsvWritesTheBytesAsSentAndStartsInDownloads) {
  // Downloads is offered as the start only if it exists, hence it is created here.
  fs::create_directories(t.path() / "profile" / "Downloads");
  const fs::path target = t.path() / "out.csv";
  // A byte order mark, a CRLF and a bare LF: the comparison of the whole file below would notice
  // any of them being added, dropped or changed.
  const std::string bom_csv =
      "\xEF\xBB\xBF"
      "日時,終値\r\n2024-01-04 09:00,33000\n";
  shell.dialog_answers.push_back(chosen(target));
  LogCapture log;
  auto r = save_csv_file(shell, "out", bom_csv);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, target.string());
  EXPECT_EQ(read_file(target), bom_csv);
  EXPECT_EQ(shell.save_requests.back().start_dir, t.path() / "profile" / "Downloads");
  EXPECT_THAT(log.text(), HasSubstr("save_csv_file completed: " + target.string()));

  // The second text is shorter than the first, so leftovers would show if the old file were not
  // cut.
  shell.dialog_answers.push_back(chosen(target));
  ASSERT_TRUE(save_csv_file(shell, "out", "a,b\n"));
  EXPECT_EQ(read_file(target), "a,b\n");  // replaced, no mark added

  // cancelling writes nothing
  ASSERT_EQ(*save_csv_file(shell, "none", "x"), "");
  EXPECT_FALSE(fs::exists(t.path() / "profile" / "Downloads" / "none.csv"));
  // The log names the cleaned file with its ending, not the name as sent.
  EXPECT_THAT(log.text(), HasSubstr("save_csv_file canceled: none.csv"));
}

TEST_F(Commands, SaveCsvFailures) {
  shell.dialog_answers.push_back(zu225_vavivavu::platform::result::fail("no chooser"));
  auto r = save_csv_file(shell, "a", "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "選択されたパスを解釈できませんでした: no chooser");

  // A relative path is refused with the same message as a failing dialog, because it would depend
  // on the working directory. Nothing may be written there.
  shell.dialog_answers.push_back(std::optional<std::string>("relative.csv"));
  r = save_csv_file(shell, "a", "x");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), StartsWith("選択されたパスを解釈できませんでした: "));
  EXPECT_FALSE(fs::exists("relative.csv"));

  // The folder of the chosen path does not exist. Saving does not create it; the write fails, with
  // its own message and a line in the log.
  shell.dialog_answers.push_back(chosen(t.path() / "missing" / "a.csv"));
  LogCapture log;
  r = save_csv_file(shell, "a", "x");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), StartsWith("CSVファイルを書き込めませんでした: "));
  EXPECT_THAT(log.text(), HasSubstr("error kovalin: save_csv_file failed: path="));
}

TEST_F(Commands, PickFolderTitleAndStart) {
  const fs::path start = t.path() / "start";
  fs::create_directories(start);
  shell.dialog_answers.push_back(chosen(t.path() / "picked"));
  // The title is present but empty, which is not the same as absent: only nullopt brings in the
  // default title.
  auto r = pick_data_dir_folder(shell, start.string(), std::string(""));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (t.path() / "picked").string());
  EXPECT_EQ(shell.folder_requests.back().title, "");  // an empty title is still a title
  EXPECT_EQ(shell.folder_requests.back().start_dir, start);

  // A start folder that does not exist is left out of the request instead of failing the command,
  // and the dialog opens without one.
  r = pick_data_dir_folder(shell, (t.path() / "nope").string(), std::nullopt);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "");
  EXPECT_EQ(shell.folder_requests.back().title, "相場データの保存先フォルダを選択してください");
  EXPECT_EQ(shell.folder_requests.back().start_dir, std::nullopt);
  // An empty start text counts as none given.
  pick_data_dir_folder(shell, std::string(""), std::nullopt);
  EXPECT_EQ(shell.folder_requests.back().start_dir, std::nullopt);

  shell.dialog_answers.push_back(zu225_vavivavu::platform::result::fail("gone"));
  r = pick_data_dir_folder(shell, std::nullopt, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "選択されたパスを解釈できませんでした: gone");
}

TEST_F(Commands, OpenExternalUrlAllowList) {
  ASSERT_TRUE(open_external_url(shell, "https://example.org/a"));
  // Characters beyond ASCII are accepted and reach the shell as sent, without percent encoding.
  ASSERT_TRUE(open_external_url(shell, "http://example.org/?q=相場"));
  EXPECT_THAT(shell.opened, ElementsAre("https://example.org/a", "http://example.org/?q=相場"));
  // Cleared so that the check after the loop sees the refused addresses alone.
  shell.opened.clear();

  LogCapture log;
  for (const char* bad : {"HTTPS://example.org/", "ftp://example.org/", "https://a..b/",
                          "https://example.org/a\\b", "https://example.org/\ta",
                          "https://example.org/\xc2\x9f", "javascript:alert(1)", "", "https:/x"}) {
    auto r = open_external_url(shell, bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), "この URL は許可リストに含まれていません");
  }
  EXPECT_THAT(shell.opened, IsEmpty());
  EXPECT_THAT(log.text(), HasSubstr("warning kovalin: open_external_url: blocked non-whitelisted URL: "
                                    "ftp://example.org/"));

  // The address passes the check here, so the failure comes from the shell and gets another
  // message than a refused one.
  shell.open_answer = zu225_vavivavu::platform::result::fail("no browser");
  auto r = open_external_url(shell, "https://example.org/");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "既定ブラウザで開けませんでした: no browser");
}

TEST_F(Commands, OpenDataFolderCreatesAndOpensTheStoredFolder) {
  // Neither market nor root exists, so the command has to create the whole chain and not just the
  // last folder.
  const fs::path stored = t.path() / "market" / "root";
  store_market_dir(stored.string());
  LogCapture log;
  auto r = open_data_folder(shell);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, stored.string());
  EXPECT_TRUE(fs::is_directory(stored));
  EXPECT_THAT(shell.opened, ElementsAre(stored.string()));
  EXPECT_THAT(log.text(), HasSubstr("open_data_folder: created on demand: " + stored.string()));

  // The folder now exists from the first call, so only the opening can fail.
  shell.open_answer = zu225_vavivavu::platform::result::fail("xdg-open missing");
  r = open_data_folder(shell);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "エクスプローラーで開けませんでした: xdg-open missing");
}

TEST_F(Commands, OpenDataFolderRefusesWhatIsNotAFolder) {
  // Opening a file through the desktop could start it. The command therefore checks that the path
  // is a folder before handing it over, and the shell receives nothing.
  const fs::path program = t.path() / "run-me.sh";
  write_file(program, "#!/bin/sh\n");
  store_market_dir(program.string());
  auto r = open_data_folder(shell);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "エクスプローラーで開けませんでした: フォルダではありません");
  EXPECT_THAT(shell.opened, IsEmpty());

  // A folder cannot be made below a plain file, so this fails one step earlier, at creation, and
  // the message says so.
  write_file(t.path() / "file", "");
  store_market_dir((t.path() / "file" / "sub").string());
  r = open_data_folder(shell);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), StartsWith("データフォルダを作成できませんでした: "));
  EXPECT_THAT(shell.opened, IsEmpty());
}

TEST_F(Commands, OpenDataFolderFallsBackToTheDefaultRoot) {
  const fs::path fallback = t.path() / "local" / "Kovalin" / "data";
  auto r = open_data_folder(shell);  // no stored value
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, fallback.string());
  EXPECT_TRUE(fs::is_directory(fallback));
  // Removed so that the next call has to create it again; otherwise its check would pass on the
  // folder left by this one.
  fs::remove_all(fallback);

  // local.db cannot be opened: a folder stands where the file should be
  fs::remove(t.path() / "roaming" / "Kovalin" / "local.db");
  // The database file left by the first call had to go first, since a folder cannot take the place
  // of a file. An unreadable setting is treated like a missing one, not as an error.
  fs::create_directories(t.path() / "roaming" / "Kovalin" / "local.db");
  r = open_data_folder(shell);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, fallback.string());
  EXPECT_TRUE(fs::is_directory(fallback));

  // no LOCALAPPDATA at all: the app-data root's data folder
  ::unsetenv("LOCALAPPDATA");
  // The database still cannot be opened here, so both the stored value and the usual default are
  // out of reach. The data folder then lies beside local.db.
  r = open_data_folder(shell);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (t.path() / "roaming" / "Kovalin" / "data").string());
}

TEST_F(Commands, ExitAndRestartAskTheShell) {
  LogCapture log;
  exit_app(shell);
  restart_app(shell);
  // A single exit with code 0: the restart is asked for separately and does not show up as an
  // exit.
  EXPECT_THAT(shell.exits, ElementsAre(0));
  EXPECT_EQ(shell.restarts, 1);
  EXPECT_THAT(log.text(), HasSubstr("exit_app requested from frontend"));
  EXPECT_THAT(log.text(), HasSubstr("restart_app requested from frontend"));
}

TEST_F(Commands, ErrorDialogWritesStandardErrorBeforeTheBox) {
  std::string before_box;
  // A message box normally blocks until it is closed, so the text has to be out before it opens.
  // The hook takes the captured text at the moment of the box; anything written later would be
  // missing from it. Taking the text also ends the capture, so the hook must run just once.
  shell.on_message_box = [&] { before_box = ::testing::internal::GetCapturedStderr(); };
  ::testing::internal::CaptureStderr();
  show_error_dialog(shell, "t", "m");
  EXPECT_EQ(before_box, "[ERROR] t: m\n");
  EXPECT_THAT(shell.boxes, ElementsAre(std::make_pair(std::string("t"), std::string("m"))));
}

TEST_F(Commands, DispatcherMatchesNamesExactlyAndReadsCamelCaseKeys) {
  // The result has two layers. An empty optional means that no command has this name; a value
  // holds the command's own answer or error. Another letter case or a trailing space is already
  // another name.
  EXPECT_FALSE(dispatch_command(shell, "Exit_App", nullptr).has_value());
  EXPECT_FALSE(dispatch_command(shell, "open_data_folder ", nullptr).has_value());
  EXPECT_THAT(shell.exits, IsEmpty());

  auto a = dispatch_command(shell, "exit_app", nullptr);
  ASSERT_TRUE(a && *a);
  // A command with nothing to return answers JSON null, which still differs from an unknown name.
  EXPECT_TRUE((*a)->is_null());
  EXPECT_THAT(shell.exits, ElementsAre(0));

  const fs::path target = t.path() / "x.csv";
  shell.dialog_answers.push_back(chosen(target));
  a = dispatch_command(shell, "save_csv_file",
                       json::Object{{"filename", "x"}, {"csvContent", "1,2\n"}});
  ASSERT_TRUE(a && *a) << (a ? a->error() : "unhandled");
  EXPECT_EQ(**a, json::Value(target.string()));
  EXPECT_EQ(read_file(target), "1,2\n");

  // the argument reader answers before the command runs
  a = dispatch_command(shell, "save_csv_file", json::Object{{"filename", "x"}});
  ASSERT_TRUE(a);
  ASSERT_FALSE(*a);
  // The error names the missing key as the caller spells it, in camel case.
  EXPECT_THAT(a->error(), HasSubstr("csvContent"));
  // A number is not turned into text for the file name.
  a = dispatch_command(shell, "save_csv_file", json::Object{{"filename", 3}, {"csvContent", ""}});
  ASSERT_TRUE(a && !*a);
  a = dispatch_command(shell, "open_external_url", json::Object{});
  ASSERT_TRUE(a && !*a);
  EXPECT_THAT(shell.opened, IsEmpty());
  // The one request is from the successful call above: neither call with bad arguments got as far
  // as the dialog.
  EXPECT_EQ(shell.save_requests.size(), 1u);

  // A null argument is the same as an absent one, so the default title is used, unlike with an
  // empty text.
  a = dispatch_command(shell, "pick_data_dir_folder",
                       json::Object{{"initialDir", nullptr}, {"title", nullptr}});
  ASSERT_TRUE(a && *a) << (a ? a->error() : "unhandled");
  EXPECT_EQ(**a, json::Value(""));
  EXPECT_EQ(shell.folder_requests.back().title, "相場データの保存先フォルダを選択してください");
  a = dispatch_command(shell, "pick_data_dir_folder", json::Object{{"title", "T"}});
  ASSERT_TRUE(a && *a);
  EXPECT_EQ(shell.folder_requests.back().title, "T");

  // The command's own refusal comes through the dispatcher unchanged.
  a = dispatch_command(shell, "open_external_url", json::Object{{"url", "ftp://x/"}});
  ASSERT_TRUE(a && !*a);
  EXPECT_EQ(a->error(), "この URL は許可リストに含まれていません");
  a = dispatch_command(shell, "open_external_url", json::Object{{"url", "https://x.org/"}});
  ASSERT_TRUE(a && *a);
  EXPECT_TRUE((*a)->is_null());

  a = dispatch_command(shell, "open_data_folder", nullptr);
  ASSERT_TRUE(a && *a);
  EXPECT_EQ(**a, json::Value((t.path() / "local" / "Kovalin" / "data").string()));
  a = dispatch_command(shell, "restart_app", nullptr);
  EXPECT_EQ(shell.restarts, 1);
  // Checks that each listed name is known to the dispatcher. The arguments are null, so some
  // commands may answer with an error; has_value() asks only whether the name was recognised.
  for (auto name : kCommandNames) {
    shell.dialog_answers.clear();
    EXPECT_TRUE(dispatch_command(shell, name, nullptr).has_value()) << name;
  }
}

}  // namespace
