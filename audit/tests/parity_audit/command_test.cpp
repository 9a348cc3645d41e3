// The command as a user runs it: arguments in, exit status and files out.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <string>

#include "zu225_vavivavu/testing/temp_dir.hpp"

namespace {

// The status stays -1 when the command could not be started or did not exit by itself, so it
// matches none of the expected exit codes.
struct CommandRun {
  int status = -1;
  std::string out;
};

// Runs the command with `args` (quoted by the caller), its standard error
// joined to its output.
CommandRun run_command(const std::string& args) {
  // The line goes through a shell, which is why callers put folder paths in quotes. Joining the
  // streams lets one string hold both the error texts and the report.
  const std::string command = std::string(PARITY_AUDIT_PATH) + " " + args + " 2>&1";
  CommandRun r;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return r;
  std::array<char, 4096> buf{};
  size_t n = 0;
  while ((n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0) r.out.append(buf.data(), n);
  // pclose waits for the command and returns a wait status, not the exit code; the code must be
  // taken out with the macros below.
  const int raw = ::pclose(pipe);
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return r;
}

TEST(ParityAuditCommandTest, BadArgumentsAndUnreadableDataExitWithTwo) {
  zu225_vavivavu::testing::TempDir tmp;
  const CommandRun bad = run_command("--suite Nope");
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.out.find("不明な suite: Nope"), std::string::npos) << bad.out;
  EXPECT_NE(bad.out.find("usage: parity_audit"), std::string::npos);

  // The folder exists but is empty. read_folder loads the minute file first, so that is the name
  // the error must carry.
  const CommandRun missing = run_command("--data '" + tmp.path().string() + "'");
  EXPECT_EQ(missing.status, 2);
  EXPECT_NE(missing.out.find("de225d_1m.bin"), std::string::npos) << missing.out;
}

TEST(ParityAuditCommandTest, EmptySuitePassesAndSavesItsReport) {
  zu225_vavivavu::testing::TempDir tmp;
  // A single day keeps the generated data small. The suite has no presets, so this run tests the
  // path from bars to saved files.
  const CommandRun r = run_command("--suite LowCount1y --from 2024-11-05 --to 2024-11-05 --out '" +
                    tmp.path().string() + "'");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("=== R4 MATRIX AUDIT: suite=LowCount1y / 2024-11-05..2024-11-05 seed=1 / "
                       "synthetic_1s ===\n"),
            std::string::npos)
      << r.out;
  // With nothing to run, 0 of 0 counts as complete and the verdict rests on the status.
  EXPECT_NE(r.out.find("VERDICT: PASS   status=PASS executed=0/0\n"), std::string::npos);
  EXPECT_TRUE(std::filesystem::is_regular_file(tmp.path() / "LowCount1y_report.json"));
  EXPECT_TRUE(std::filesystem::is_regular_file(tmp.path() / "LowCount1y_compact.txt"));
}

TEST(ParityAuditCommandTest, AFailingPresetFailsTheRun) {
  zu225_vavivavu::testing::TempDir tmp;
  // No --suite is given, so SmokeSmall runs; --stem replaces its name in the saved files.
  const CommandRun r = run_command("--from 2024-11-05 --to 2024-11-05 --examples-cap 3 --stem day --out '" +
                    tmp.path().string() + "'");
  // The close-break presets are refused by the backtest side: never a pass.
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("STATUS: FAIL   total_presets=22 executed=22 skipped=0\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("=== R4 PARITY AUDIT: matrix-zenken / "), std::string::npos);
  EXPECT_NE(r.out.find("=== R4 PARITY AUDIT: matrix-projection / "), std::string::npos);
  EXPECT_NE(r.out.find("report: " + (tmp.path() / "day_report.json").string() + "\n"),
            std::string::npos);
  // All 22 presets ran, so the failure comes from the report's status and not from missing
  // results.
  EXPECT_NE(r.out.find("VERDICT: FAIL   status=FAIL executed=22/22\n"), std::string::npos);
}

}  // namespace
