#include "platform/shell.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "../data_loader/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using kovalin::data_loader::testing::read_file;
using kovalin::data_loader::testing::TempDir;
using kovalin::data_loader::testing::write_file;
using kovalin::platform::shell::system_shell;
using ::testing::HasSubstr;

// Stand-in desktop programs that write their arguments, one a line, to a
// file; PATH holds only their folder while a test runs.
class DesktopPrograms : public ::testing::Test {
 protected:
  TempDir t;
  std::string saved_path = ::getenv("PATH") ? ::getenv("PATH") : "";
  fs::path log_file = t.path() / "args.txt";

  void SetUp() override { ::setenv("PATH", t.path().c_str(), 1); }
  void TearDown() override { ::setenv("PATH", saved_path.c_str(), 1); }

  void program(const std::string& name, const std::string& tail) {
    const fs::path p = t.path() / name;
    write_file(p, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" +
                      log_file.string() + "'\n" + tail);
    ::chmod(p.c_str(), 0755);
  }
  std::string wait_for_log() {
    for (int i = 0; i < 200 && !fs::exists(log_file); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return read_file(log_file);
  }
};

TEST_F(DesktopPrograms, OpenerGetsTheTargetAsItsOneArgument) {
  program("xdg-open", "sleep 1\n");
  const std::string target = "/tmp/a b; $(touch pwned) 'q'";
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(system_shell().open(target));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(900));
  EXPECT_EQ(wait_for_log(), target + "\n");
  EXPECT_FALSE(fs::exists(t.path() / "pwned"));

  fs::remove(t.path() / "xdg-open");
  auto r = system_shell().open("/x");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), HasSubstr("xdg-open"));
}

TEST_F(DesktopPrograms, ChoosersGetAnArgumentVectorAndTheirAnswerIsRead) {
  auto& shell = system_shell();
  kovalin::platform::shell::SaveDialogRequest save{"題名 $HOME", "CSVファイル", "csv", "a.csv",
                                                   fs::path("/start")};
  // no chooser installed
  auto r = shell.save_file_dialog(save);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), HasSubstr("zenity"));

  program("zenity", "echo /chosen/a.csv\n");
  r = shell.save_file_dialog(save);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, std::optional<std::string>("/chosen/a.csv"));
  EXPECT_EQ(read_file(log_file),
            "--file-selection\n--save\n--title=題名 $HOME\n--filename=/start/a.csv\n"
            "--file-filter=CSVファイル | *.csv\n");

  program("zenity", "exit 1\n");
  r = shell.pick_folder_dialog({"T", std::nullopt});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, std::nullopt);  // cancelled
  EXPECT_EQ(read_file(log_file), "--file-selection\n--directory\n--title=T\n");

  program("zenity", "exit 5\n");
  EXPECT_FALSE(shell.pick_folder_dialog({"T", std::nullopt}));

  fs::remove(t.path() / "zenity");
  program("kdialog", "echo /picked\n");
  r = shell.pick_folder_dialog({"T", fs::path("/s")});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, std::optional<std::string>("/picked"));
  EXPECT_EQ(read_file(log_file), "--title\nT\n--getexistingdirectory\n/s\n");

  shell.message_box("題", "<b>m</b>");
  EXPECT_EQ(read_file(log_file), "--title\n題\n--error\n<b>m</b>\n");
}

}  // namespace
