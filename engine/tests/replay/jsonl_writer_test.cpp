#include "zu225_vavivavu/replay/jsonl_writer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "zu225_vavivavu/replay/jsonl_events.hpp"
#include "zu225_vavivavu/testing/temp_dir.hpp"

namespace {

using namespace zu225_vavivavu::replay;
using jsonl_writer::JsonlWriter;
using zu225_vavivavu::testing::TempDir;

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

jsonl_events::ExitFilledEvent exit_fill() {
  jsonl_events::ExitFilledEvent e;
  e.event_type = "exit_filled";
  e.trade_id = "t";
  e.entry_price = 38000;
  e.profit = NAN;
  return e;
}

TEST(JsonlWriter, LinesValuesAndEscapes) {
  TempDir dir;
  const auto path = dir.path() / "events.jsonl";
  {
    std::ofstream(path) << "old content that must go\n";
  }
  auto w = JsonlWriter::create(path.string());
  ASSERT_TRUE(w);
  jsonl_events::ExitFilledEvent e = exit_fill();
  ASSERT_TRUE(w->write_event(e));
  e.trade_id = "a\nb\x01\"\\/\xe5\x90\x8d";
  ASSERT_TRUE(w->write_event(e));
  jsonl_events::RunnerFinishedEvent done;
  done.datetime_i = 20240106085959;
  ASSERT_TRUE(w->write_event(done));
  ASSERT_TRUE(w->flush());
  const std::string text = read_file(path);
  size_t lines = 0;
  for (char c : text) lines += c == '\n';
  EXPECT_EQ(lines, 3u);
  EXPECT_EQ(text.find('\r'), std::string::npos);
  EXPECT_EQ(text.back(), '\n');
  EXPECT_TRUE(text.starts_with("{\"event_type\":\"exit_filled\",\"trade_id\":\"t\",")) << text;
  EXPECT_NE(text.find("\"profit\":null"), std::string::npos);
  EXPECT_NE(text.find("\"entry_price\":38000.0"), std::string::npos);
  EXPECT_NE(text.find("\"trade_id\":\"a\\nb\\u0001\\\"\\\\/\xe5\x90\x8d\""), std::string::npos)
      << text;
  EXPECT_NE(text.find("{\"event_type\":\"runner_finished\",\"datetime_i\":20240106085959,"
                      "\"report\":{\"total_seconds_processed\":0,"),
            std::string::npos);
  EXPECT_TRUE(text.ends_with("\"mode\":null}\n"));
}

TEST(JsonlWriter, CreateFailsInAMissingFolderAndCreatesNothing) {
  TempDir dir;
  const auto path = dir.path() / "missing" / "events.jsonl";
  auto w = JsonlWriter::create(path.string());
  ASSERT_FALSE(w);
  const std::string text = display_text(w.error());
  EXPECT_TRUE(text.starts_with("JSONL I/O error: File::create(\"" + path.string() + "\") failed: "))
      << text;
  EXPECT_FALSE(std::filesystem::exists(path.parent_path()));
}

TEST(JsonlWriter, DropWritesWhatIsBufferedAndAnEmptyRunLeavesAnEmptyFile) {
  TempDir dir;
  const auto empty = dir.path() / "empty.jsonl";
  { ASSERT_TRUE(JsonlWriter::create(empty.string())); }
  EXPECT_EQ(read_file(empty), "");

  const auto path = dir.path() / "unflushed.jsonl";
  {
    auto w = JsonlWriter::create(path.string());
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->write_event(exit_fill()));
    EXPECT_EQ(read_file(path), "");  // still buffered
  }
  const std::string text = read_file(path);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
}

TEST(JsonlWriter, LongLinesAndFullBuffersAllArrive) {
  TempDir dir;
  const auto path = dir.path() / "many.jsonl";
  jsonl_events::ExitFilledEvent big = exit_fill();
  big.exit_reason = std::string(JsonlWriter::kBufferSize + 10, 'x');
  {
    auto w = JsonlWriter::create(path.string());
    ASSERT_TRUE(w);
    for (int i = 0; i < 500; ++i) ASSERT_TRUE(w->write_event(exit_fill()));
    ASSERT_TRUE(w->write_event(big));
    ASSERT_TRUE(w->write_event(exit_fill()));
  }
  const std::string text = read_file(path);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 502);
  EXPECT_NE(text.find(big.exit_reason), std::string::npos);
}

TEST(JsonlWriter, AFullDeviceFailsTheFlush) {
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  auto w = JsonlWriter::create("/dev/full");
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->write_event(exit_fill()));
  const auto r = w->flush();
  ASSERT_FALSE(r);
  EXPECT_TRUE(display_text(r.error()).starts_with("JSONL I/O error: flush buffer failed: "));
}

}  // namespace
