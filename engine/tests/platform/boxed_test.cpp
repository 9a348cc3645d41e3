/*
 * Checks that Boxed behaves like an optional value with deep copies, and that the JSON module
 * reads and writes it as one. The first test takes one value through copying, moving, replacing
 * and clearing. The second sends a Holder through its Record description, which has to be declared
 * before the JSON calls that use it.
 */
#include "zu225_vavivavu/platform/boxed.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zu225_vavivavu/platform/json.hpp"

namespace zu225_vavivavu::platform::boxed {
namespace {

// Both members own heap memory, so a shallow copy would show up as a change in the source.
struct Inner {
  std::string text;
  std::vector<int> values;
};

TEST(Boxed, CopiesItsValueAndNeverSharesIt) {
  Boxed<Inner> a;
  EXPECT_FALSE(a.has_value());
  EXPECT_TRUE(a == std::nullopt);
  a = Inner{"a", {1, 2}};
  ASSERT_TRUE(a);

  Boxed<Inner> copy = a;
  copy->text = "changed";
  copy->values.push_back(3);
  EXPECT_EQ(a->text, "a");
  EXPECT_EQ(a->values.size(), 2u);

  // Assigning over a present value, and a copy of an absent one.
  copy = a;
  EXPECT_EQ(copy->text, "a");
  // Assigning an absent box clears the target instead of leaving the old value in place.
  copy = Boxed<Inner>();
  EXPECT_FALSE(copy.has_value());

  Boxed<Inner> moved = std::move(a);
  EXPECT_EQ(moved->values, (std::vector<int>{1, 2}));

  moved.emplace(Inner{"b", {}});
  EXPECT_EQ((*moved).text, "b");
  moved = std::nullopt;
  EXPECT_FALSE(moved);
  // With no arguments, emplace builds a default Inner and returns a reference to it.
  moved.emplace().text = "c";
  EXPECT_EQ(moved->text, "c");
  moved.reset();
  EXPECT_TRUE(moved == std::nullopt);
}

struct Holder {
  Boxed<std::string> present;
  Boxed<std::string> absent;
};

}  // namespace
}  // namespace zu225_vavivavu::platform::boxed

namespace zu225_vavivavu::platform::json {
template <>
struct Record<boxed::Holder> {
  using T = boxed::Holder;
  static constexpr std::string_view name = "Holder";
  // The json:: prefix is needed, since a plain "fields" here would name the member being declared.
  static constexpr auto fields = json::fields(optional("present", &T::present),
                                              optional("absent", &T::absent).omit_if_none());
};
}  // namespace zu225_vavivavu::platform::json

namespace zu225_vavivavu::platform::boxed {
namespace {

TEST(Boxed, IsWrittenAndReadAsAnOptionalValue) {
  EXPECT_EQ(json::to_text(Holder{.present = std::string("x"), .absent = {}}),
            R"({"present":"x"})");
  // Both boxes are empty, but only the field marked omit_if_none disappears; the other is written
  // as null.
  EXPECT_EQ(json::to_text(Holder{}), R"({"present":null})");

  const auto read = json::from_text<Holder>(R"({"present":"y","absent":null})");
  ASSERT_TRUE(read.has_value());
  ASSERT_TRUE(read->present);
  EXPECT_EQ(*read->present, "y");
  EXPECT_FALSE(read->absent);
  // A value of the wrong type fails the whole read instead of leaving the field empty.
  EXPECT_FALSE(json::from_text<Holder>(R"({"present":1})").has_value());
}

}  // namespace
}  // namespace zu225_vavivavu::platform::boxed
