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
    // Written aside and renamed into place, so a log that exists is whole.
    write_file(p, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" +
                      log_file.string() + ".part' && /bin/mv '" + log_file.string() + ".part' '" +
                      log_file.string() + "'\n" + tail);
    ::chmod(p.c_str(), 0755);
  }
  std::string wait_for_log() {
    // Generous: a loaded machine may take long to start the stand-in.
    for (int i = 0; i < 6000 && !fs::exists(log_file); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return read_file(log_file);
  }
};

TEST_F(DesktopPrograms, OpenerGetsTheTargetAsItsOneArgument) {
  // The opener runs until the test lets it go: open must come back while it
  // still runs, without waiting for it. (PATH holds only the stand-ins, so
  // the script names its tools in full.)
  const fs::path release = t.path() / "release";
  const fs::path done = t.path() / "done";
  program("xdg-open", "i=0; while [ ! -e '" + release.string() +
                          "' ] && [ $i -lt 1200 ]; do /bin/sleep 0.05; i=$((i+1)); done; "
                          "/usr/bin/touch '" + done.string() + "'\n");
  const std::string target = "/tmp/a b; $(touch pwned) 'q'";
  ASSERT_TRUE(system_shell().open(target));
  EXPECT_FALSE(fs::exists(done)) << "open waited for the opener to finish";
  write_file(release, "");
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
