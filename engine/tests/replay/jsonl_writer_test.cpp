/*
 * Checks the JSONL log writer from the outside: events go in through write_event or write_line,
 * and the bytes are read back from disk. Output waits in a buffer of kBufferSize bytes, so a test
 * reads the file after flush() or after the writer is destroyed, except where it looks at the
 * unflushed state on purpose. Write errors are provoked with /dev/full, a Linux device that opens
 * normally and refuses data.
 */
#include "zu225_vavivavu/replay/jsonl_writer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "zu225_vavivavu/replay/jsonl_events.hpp"
#include "zu225_vavivavu/testing/temp_dir.hpp"

namespace {

using namespace zu225_vavivavu::replay;
using jsonl_writer::JsonlWriter;
using zu225_vavivavu::testing::TempDir;

// Binary mode keeps line ends untranslated, so a stray '\r' would show up. A path that cannot be
// opened gives an empty string, just as an empty file does.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The NaN profit is there to be written as null, since JSON has no NaN.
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
    // The temporary stream closes at the end of this statement, so the old text is on disk before
    // create() has to discard it.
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
  // The writer is still alive here, so flush() must have put all three lines in the file.
  const std::string text = read_file(path);
  size_t lines = 0;
  for (char c : text) lines += c == '\n';
  EXPECT_EQ(lines, 3u);
  EXPECT_EQ(text.find('\r'), std::string::npos);
  EXPECT_EQ(text.back(), '\n');
  EXPECT_TRUE(text.starts_with("{\"event_type\":\"exit_filled\",\"trade_id\":\"t\",")) << text;
  EXPECT_NE(text.find("\"profit\":null"), std::string::npos);
  // A whole-number double keeps its ".0"; the integer datetime_i further down has none.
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
  // The writer's destructor has run by now, and it alone wrote the pending line.
  const std::string text = read_file(path);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
}

TEST(JsonlWriter, LongLinesAndFullBuffersAllArrive) {
  TempDir dir;
  const auto path = dir.path() / "many.jsonl";
  jsonl_events::ExitFilledEvent big = exit_fill();
  // This field alone is ten bytes longer than the buffer, so the line cannot be held in it whole.
  big.exit_reason = std::string(JsonlWriter::kBufferSize + 10, 'x');
  {
    auto w = JsonlWriter::create(path.string());
    ASSERT_TRUE(w);
    for (int i = 0; i < 500; ++i) ASSERT_TRUE(w->write_event(exit_fill()));
    ASSERT_TRUE(w->write_event(big));
    // A short line after the oversized one shows that writing goes on normally afterwards.
    ASSERT_TRUE(w->write_event(exit_fill()));
  }
  const std::string text = read_file(path);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 502);
  EXPECT_NE(text.find(big.exit_reason), std::string::npos);
}

TEST(JsonlWriter, AnEventWritesAsItsTextWrittenAsALine) {
  // Lines around the buffer's size, and runs that fill it exactly, to a file
  // and to a device that takes nothing: each step's result and the file's
  // bytes are those of write_line with the event's text.
  const auto text_of = [](const jsonl_events::ExitFilledEvent& e) {
    std::string t;
    zu225_vavivavu::platform::json::append_text(t, e);
    return t;
  };
  // Length of the event's text with an empty exit_reason. Each 'r' added there needs no escape and
  // makes the text exactly one byte longer.
  const size_t base = text_of(exit_fill()).size();
  const size_t k = JsonlWriter::kBufferSize;
  std::vector<jsonl_events::ExitFilledEvent> events;
  for (const size_t line : {k / 2, k / 2 - 1, size_t{100}, k - 1, k, k + 1, k / 4, k / 4, k / 4,
                            k / 4 - 1, 3 * k, base, k - 2, base, k / 2}) {
    jsonl_events::ExitFilledEvent e = exit_fill();
    // The max keeps the unsigned subtraction from wrapping: a target length below base gives an
    // empty reason and a text of base bytes. A target of base + 7 gives seven 'r's.
    e.exit_reason = std::string(std::max(line, base) - base, 'r');
    events.push_back(e);
  }
  TempDir dir;
  for (const bool full : {false, true}) {
    if (full && !std::filesystem::exists("/dev/full")) continue;
    const auto by_event = full ? std::filesystem::path("/dev/full") : dir.path() / "a.jsonl";
    const auto by_line = full ? std::filesystem::path("/dev/full") : dir.path() / "b.jsonl";
    auto a = JsonlWriter::create(by_event.string());
    auto b = JsonlWriter::create(by_line.string());
    ASSERT_TRUE(a && b);
    for (size_t i = 0; i < events.size(); ++i) {
      const auto ra = a->write_event(events[i]);
      const auto rb = b->write_line(text_of(events[i]));
      // On /dev/full an error appears when buffered bytes go out, so both writers must fail at the
      // same event, not merely both fail at some point.
      ASSERT_EQ(ra.has_value(), rb.has_value()) << "event " << i << (full ? " on /dev/full" : "");
      if (!ra) {
        EXPECT_EQ(display_text(ra.error()), display_text(rb.error()));
      }
    }
    const auto fa = a->flush();
    const auto fb = b->flush();
    ASSERT_EQ(fa.has_value(), fb.has_value());
    if (!full) {
      // Both writers are still open, so this comparison relies on the two flushes above.
      EXPECT_EQ(read_file(by_event), read_file(by_line));
    }
  }
}

TEST(JsonlWriter, AFullDeviceFailsTheFlush) {
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  auto w = JsonlWriter::create("/dev/full");
  ASSERT_TRUE(w);
  // Succeeds even on a full device, because the short line only reaches the buffer; the error
  // surfaces at the flush.
  ASSERT_TRUE(w->write_event(exit_fill()));
  const auto r = w->flush();
  ASSERT_FALSE(r);
  EXPECT_TRUE(display_text(r.error()).starts_with("JSONL I/O error: flush buffer failed: "));
}

}  // namespace
