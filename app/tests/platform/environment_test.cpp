/*
 * Checks how Windows variable names and known folders are answered on a freedesktop system.
 * variable() prefers a value that is set and otherwise derives one from the XDG variables or HOME,
 * while the shell's folders ignore APPDATA. Each test changes the environment step by step through
 * an EnvGuard, so later checks depend on the values set before them.
 */
#include "platform/environment.hpp"

#include <gtest/gtest.h>

#include "fake_shell.hpp"
#include "platform/shell.hpp"

namespace {

namespace fs = std::filesystem;
using kovalin::platform::environment::variable;
using kovalin::platform::shell::system_shell;
using kovalin::platform::shell::testing::EnvGuard;

TEST(Environment, SetVariablesWinThenFreedesktopStandIns) {
  EnvGuard env;
  for (const char* name : {"APPDATA", "LOCALAPPDATA", "USERPROFILE"}) {
    EXPECT_EQ(variable(name), std::nullopt) << name;
  }
  // The trailing slash is not doubled when a folder is appended, yet USERPROFILE returns HOME
  // exactly as written.
  env.set("HOME", "/home/u/");
  EXPECT_EQ(variable("APPDATA"), "/home/u/.config");
  EXPECT_EQ(variable("LOCALAPPDATA"), "/home/u/.local/share");
  EXPECT_EQ(variable("USERPROFILE"), "/home/u/");
  env.set("XDG_CONFIG_HOME", "/cfg");
  env.set("XDG_DATA_HOME", "");  // empty: as if unset
  EXPECT_EQ(variable("APPDATA"), "/cfg");
  EXPECT_EQ(variable("LOCALAPPDATA"), "/home/u/.local/share");
  env.set("LOCALAPPDATA", "");  // set but empty is kept as it is
  EXPECT_EQ(variable("LOCALAPPDATA"), "");
  env.set("APPDATA", "C:\\Roaming");
  EXPECT_EQ(variable("APPDATA"), "C:\\Roaming");
  // The last two bytes begin a three-byte character that never ends. The result is no value at
  // all, not a fallback to HOME.
  env.set("USERPROFILE", "/p\xe3\x81");  // cut-off UTF-8
  EXPECT_EQ(variable("USERPROFILE"), std::nullopt);
  EXPECT_EQ(variable("OneDrive"), std::nullopt);
  env.set("OneDrive", "/od");
  EXPECT_EQ(variable("OneDrive"), "/od");
}

TEST(SystemShell, KnownFoldersFollowTheFreedesktopVariables) {
  EnvGuard env;
  auto& shell = system_shell();
  EXPECT_EQ(shell.documents_dir(), std::nullopt);
  EXPECT_EQ(shell.local_data_dir(), std::nullopt);
  env.set("HOME", "/home/u");
  env.set("APPDATA", "/ignored");  // the known folders are not the variables
  EXPECT_EQ(shell.documents_dir(), fs::path("/home/u/Documents"));
  EXPECT_EQ(shell.local_data_dir(), fs::path("/home/u/.local/share"));
  EXPECT_EQ(shell.app_local_data_dir(), fs::path("/home/u/.local/share/jp.kovalin.desktop"));
  EXPECT_EQ(shell.app_data_dir(), fs::path("/home/u/.config/jp.kovalin.desktop"));
  // An XDG variable replaces the whole default path, so nothing from HOME remains in it.
  env.set("XDG_DOCUMENTS_DIR", "/docs");
  env.set("XDG_DATA_HOME", "/data");
  EXPECT_EQ(shell.documents_dir(), fs::path("/docs"));
  EXPECT_EQ(shell.local_data_dir(), fs::path("/data"));
  auto exe = shell.executable_path();
  ASSERT_TRUE(exe);
  // The file of this very test program, whatever the build names it.
  EXPECT_TRUE(fs::equivalent(*exe, "/proc/self/exe"));
  EXPECT_EQ(kovalin::platform::shell::executable_dir_or_dot(shell), exe->parent_path());
}

}  // namespace
