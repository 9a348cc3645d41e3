// The bar times read from packed minutes alone answer every question as the
// same bars' label texts do.

#include "zu225_vavivavu/engine/bar_times.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using zu225_vavivavu::engine::bar_times::BarTimes;
using zu225_vavivavu::engine::bar_times::LabelBuffer;

// Two days with a gap and a repeated minute, in time order.
const std::vector<std::string> kLabels = {"2024-03-04 23:59", "2024-03-05 00:00",
                                          "2024-03-05 09:07", "2024-03-05 09:07",
                                          "2024-03-07 15:30", "2024-12-31 23:59"};
const std::vector<int64_t> kMinutes = {202403042359, 202403050000, 202403050907,
                                       202403050907, 202403071530, 202412312359};

TEST(BarTimes, MinutesGiveTheLabelsAndTheirMinutes) {
  const BarTimes labels = BarTimes::of_labels(kLabels);
  const BarTimes minutes = BarTimes::of_minutes(kMinutes);
  ASSERT_EQ(minutes.size(), labels.size());
  for (size_t i = 0; i < kLabels.size(); ++i) {
    LabelBuffer buffer;
    EXPECT_EQ(minutes.label(i, buffer), kLabels[i]);
    EXPECT_EQ(minutes.label_text(i), kLabels[i]);
    EXPECT_EQ(labels.minute(i), kMinutes[i]);
    EXPECT_EQ(minutes.minute(i), kMinutes[i]);
  }
  // Held together, the labels are read as they are.
  const BarTimes both{kLabels, kMinutes};
  LabelBuffer buffer;
  EXPECT_EQ(both.label(2, buffer).data(), kLabels[2].data());
}

// Texts of every shape a start or a searched label may take: labels in and
// between the bars, dates, a prefix, texts that are no label.
TEST(BarTimes, SearchesOnMinutesAgreeWithTheLabels) {
  const std::vector<std::string> texts = {
      "",
      "2024",
      "2024-03-05",
      "2024-03-06",
      "2024-03-05 09:07",
      "2024-03-05 09:08",
      "2024-03-05 09:07:30",
      "2024-03-05 9:07",
      "2024-03-04 23:59",
      "2023-12-31",
      "2025-01-01",
      "2024-12-31 23:59",
      "2024-13-01",
      "x",
  };
  const BarTimes labels = BarTimes::of_labels(kLabels);
  const BarTimes minutes = BarTimes::of_minutes(kMinutes);
  for (const std::string& text : texts) {
    EXPECT_EQ(minutes.find(text), labels.find(text)) << text;
    EXPECT_EQ(minutes.first_at_or_after(text), labels.first_at_or_after(text)) << text;
    for (size_t i = 0; i < kLabels.size(); ++i) {
      EXPECT_EQ(minutes.compare(i, text), labels.compare(i, text)) << text << " at " << i;
      EXPECT_EQ(labels.compare(i, text), kLabels[i] <=> text) << text << " at " << i;
    }
  }
  EXPECT_EQ(minutes.find("2024-03-05 09:07"), 2u);
  EXPECT_EQ(minutes.first_at_or_after("2024-03-06"), 4u);
  EXPECT_EQ(minutes.first_at_or_after("2025-01-01"), kMinutes.size());
}

}  // namespace
