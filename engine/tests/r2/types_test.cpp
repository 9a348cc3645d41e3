/*
 * Checks the JSON form and the event texts of the shared R2 types. Enumerations are written as
 * their exact variant names and read back just as strictly, while events use separate lower-case
 * words. Records go out to text and back and must compare equal, so a field lost on either side
 * shows up as a difference.
 */
#include "zu225_vavivavu/r2/types.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "zu225_vavivavu/platform/json.hpp"

namespace {

namespace json = zu225_vavivavu::platform::json;
using namespace zu225_vavivavu::r2::types;

TEST(R2Types, EnumerationsWriteAndReadTheirVariantNames) {
  EXPECT_EQ(json::to_text(SignalSource::CandleBreak), "\"CandleBreak\"");
  EXPECT_EQ(json::to_text(SignalSource::PbPullback), "\"PbPullback\"");
  EXPECT_EQ(json::to_text(EntryDropReason::SimultaneousBreakSkip), "\"SimultaneousBreakSkip\"");
  EXPECT_EQ(json::to_value(R2Direction::Short), json::Value("Short"));

  EXPECT_EQ(json::from_text<R2Direction>("\"Long\""), R2Direction::Long);
  EXPECT_EQ(json::from_text<R2Direction>("\"Short\""), R2Direction::Short);
  // Reading is case-sensitive and takes neither a number nor null, so the lower-case event word
  // "long" cannot be read back as a direction.
  for (const char* bad : {"\"long\"", "\"LONG\"", "0", "null"}) {
    EXPECT_FALSE(json::from_text<R2Direction>(bad)) << bad;
  }
  EXPECT_FALSE(json::from_text<SignalSource>("\"candle_break\""));
  EXPECT_EQ(json::from_text<EntryDropReason>("\"ConcurrencyLimit\""),
            EntryDropReason::ConcurrencyLimit);
}

TEST(R2Types, EventTexts) {
  EXPECT_EQ(direction_event_text(R2Direction::Long), "long");
  EXPECT_EQ(direction_event_text(R2Direction::Short), "short");
  EXPECT_EQ(bar_kind_text(R2BarKind::Regular), "regular");
  EXPECT_EQ(bar_kind_text(R2BarKind::EntryMinute), "entry_minute");
  EXPECT_EQ(bar_kind_text(R2BarKind::EntryParent), "entry_parent");
  EXPECT_EQ(exit_bar_source_text(ExitBarSource::Minute), "minute");
  EXPECT_EQ(exit_bar_source_text(ExitBarSource::Parent), "parent");
}

TEST(R2Types, PositionViewAsAGenericValue) {
  ActivePositionView v;
  v.direction = R2Direction::Short;
  v.entry_price = NAN;
  v.entry_datetime_i14 = 20260901093000;
  v.entry_bar_index = 7;
  v.bars_since_entry = 0;
  v.num_units = 2;
  std::string out;
  json::Writer w(out);
  w.value(json::to_value(v));
  // The generic value writes its keys in alphabetical order, not in the order the fields are set
  // above. JSON has no NaN, so the entry price becomes null.
  EXPECT_EQ(out,
            "{\"bars_since_entry\":0,\"direction\":\"Short\",\"entry_bar_index\":7,"
            "\"entry_datetime_i14\":20260901093000,\"entry_price\":null,\"num_units\":2}");

  // A real price is needed before the round trip: NaN never equals itself, so the comparison below
  // could not hold with it.
  v.entry_price = 38000;
  const auto back = json::from_text<ActivePositionView>(json::to_text(v));
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, v);
  // The text lacks num_units and is refused, so that field has no silent default.
  EXPECT_FALSE(json::from_text<ActivePositionView>(
      "{\"bars_since_entry\":0,\"direction\":\"Short\",\"entry_bar_index\":7,"
      "\"entry_datetime_i14\":1,\"entry_price\":1.0}"));
}

TEST(R2Types, OutcomeRecordsReadBack) {
  ObservedSignal sig;
  sig.source_signal_index = 4;
  // The values are given by position, so they must follow the declared order of the signal's
  // fields. Inserting a field there shifts them.
  sig.signal = {8, 30000, 30010, 29980, 0, R2Direction::Short, true};
  sig.signal_parent_index = 8;
  sig.observed_datetime_i14 = 20260901093000;
  sig.signal_kind = SignalSource::IrBreakout;

  EntryAllocation a;
  a.signal = sig.signal;
  a.intent_entry_datetime_i14_1s = 20260901093112;
  a.entry_fill_kind = "intrabar_break";
  a.target_unit_index = 1;
  a.intent_entry_price = 29995;
  a.intent_entry_datetime_i14 = 20260901093100;
  a.creates_new_position = true;

  EntryResolution er;
  // The allocation is used both as the optional pending entry and as a list item, which takes one
  // record through both forms. The dropped entry adds a nested pair of signal and reason.
  er.pending = a;
  er.allocations = {a};
  er.dropped = {{sig, EntryDropReason::ConcurrencyLimit}};
  const auto er_back = json::from_text<EntryResolution>(json::to_text(er));
  ASSERT_TRUE(er_back) << er_back.error().message;
  EXPECT_EQ(*er_back, er);

  ExitResolution xr;
  xr.exits.push_back({"target", std::nullopt, 1, 30100, 20260901093100, false, false, true});
  xr.exiting_unit_indices = {1};
  // One checker present and one absent: the gap has to survive as an empty element, or the list
  // would no longer line up with the units.
  xr.state_updates.checker_snapshots = {ExitCheckerSnapshot::fresh(), std::nullopt};
  const auto xr_back = json::from_text<ExitResolution>(json::to_text(xr));
  ASSERT_TRUE(xr_back) << xr_back.error().message;
  EXPECT_EQ(*xr_back, xr);

  // Three fields are enough to read a unit; the entry price, time, bar index and direction may be
  // left out.
  EXPECT_TRUE(json::from_text<R2UnitSnapshot>("{\"unit_index\":1,\"bars_since_entry\":0,\"is_open\":true}"));
  EXPECT_TRUE(json::from_text<R2BarKind>("\"EntryParent\""));
  EXPECT_TRUE(json::from_text<ExitBarSource>("\"Minute\""));
}

}  // namespace
