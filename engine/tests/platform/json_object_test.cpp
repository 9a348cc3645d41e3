// The generic object keeps its members side by side in key order. These
// tests hold it to what a std::map<std::string, Value, std::less<>> gives:
// the same members in the same order after any sequence of changes, and the
// same choice between two values of one key on every way an object is built.

#include "zu225_vavivavu/platform/json.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace json = zu225_vavivavu::platform::json;

namespace {

using Model = std::map<std::string, json::Value, std::less<>>;

// Both overloads copy into one type, with keys as std::string, so one comparison covers the
// members, their values and their order.
std::vector<std::pair<std::string, json::Value>> members_of(const json::Object& o) {
  return {o.begin(), o.end()};
}
std::vector<std::pair<std::string, json::Value>> members_of(const Model& m) {
  return {m.begin(), m.end()};
}

// Ten keys over 4000 steps make the same key come up again and again, so the changes meet both
// present and absent members. The fixed seed repeats the same sequence on each run.
TEST(JsonObject, RandomChangesLeaveTheMembersAMapWouldHave) {
  // Keys share prefixes, differ in case and include bytes above 0x7f, so the
  // order is byte order and not a locale's.
  const std::vector<std::string> keys = {"",   "a",    "ab",          "B",   "b",
                                         "ba", "a\x7f", "\xe6\x97\xa5", "aa", "long_key_beyond_sso"};
  std::mt19937 rng(20260901);
  json::Object o;
  Model m;
  for (int step = 0; step < 4000; ++step) {
    const std::string& k = keys[rng() % keys.size()];
    // The step number makes each value unique, so a comparison shows whether the old or the new
    // value stayed.
    const json::Value v(static_cast<uint64_t>(step));
    switch (rng() % 6) {
      case 0: {
        // try_emplace leaves a present member alone, while insert_or_assign in the next case
        // replaces it; both report whether a member was added.
        auto [it, added] = o.try_emplace(k, v);
        auto [mit, madded] = m.try_emplace(k, v);
        ASSERT_EQ(added, madded);
        ASSERT_EQ(it->first, mit->first);
        ASSERT_EQ(it->second, mit->second);
        break;
      }
      case 1: {
        auto [it, added] = o.insert_or_assign(k, v);
        auto [mit, madded] = m.insert_or_assign(k, v);
        ASSERT_EQ(added, madded);
        ASSERT_EQ(it->second, mit->second);
        break;
      }
      case 2:
        ASSERT_EQ(o.insert({k, v}).second, m.insert({k, v}).second);
        break;
      case 3:
        // Erasing by key gives the number removed, 0 or 1, and an absent key is no error.
        ASSERT_EQ(o.erase(std::string_view(k)), m.erase(k));
        break;
      case 4:
        o[k] = v;
        m[k] = v;
        break;
      default: {
        auto it = o.find(k);
        auto mit = m.find(k);
        ASSERT_EQ(it == o.end(), mit == m.end());
        // Erasing the end iterator is undefined, so the erase by position runs only when the key
        // was found.
        if (mit != m.end()) {
          ASSERT_EQ(it->second, mit->second);
          o.erase(it);
          m.erase(mit);
        }
        break;
      }
    }
    // Checked after each step, so a difference is caught at the change that caused it; the full
    // comparison of members waits until the end.
    ASSERT_EQ(o.size(), m.size());
    ASSERT_EQ(o.contains(k), m.contains(k));
    ASSERT_EQ(o.count(k), m.count(k));
  }
  EXPECT_EQ(members_of(o), members_of(m));
}

TEST(JsonObject, LookupByViewAndMissingMembers) {
  // Listed out of order on purpose for the lookups below, which rely on sorted members.
  json::Object o{{"b", json::Value(2)}, {"a", json::Value(1)}};
  const std::string_view key = "a";
  EXPECT_EQ(o.at(key), json::Value(1));
  // aa is not a member; it falls between a and b, so the first member not before it is b.
  EXPECT_EQ(o.lower_bound("aa")->first, "b");
  EXPECT_EQ(o.lower_bound("c"), o.end());
  EXPECT_THROW((void)o.at("c"), std::out_of_range);
  EXPECT_FALSE(o.contains("c"));
  // Reading through operator[] adds a null member, as a map's does.
  EXPECT_TRUE(o["c"].is_null());
  // The null member stays behind after the read, which makes three.
  EXPECT_EQ(o.size(), 3u);
  EXPECT_EQ(o.rbegin()->first, "c");
}

// Of two members with one key, which one stays: std::map's insert (and so
// its initializer list) keeps the first; reading text and writing a value
// assign one after the other and keep the later.
TEST(JsonObject, EqualKeysKeepTheValueEachWayOfBuildingDid) {
  // The first 1 stays for k and the later 2 is dropped, unlike in the three ways of building
  // below.
  const json::Object listed{{"k", json::Value(1)}, {"a", json::Value(0)}, {"k", json::Value(2)}};
  EXPECT_EQ(listed.at("k"), json::Value(1));
  EXPECT_EQ(listed.size(), 2u);

  auto parsed = json::parse(R"({"k":1,"a":0,"k":2})");
  ASSERT_TRUE(parsed.has_value()) << parsed.error().text();
  EXPECT_EQ(json::to_text(*parsed), R"({"a":0,"k":2})");

  json::Value written;
  json::Writer w(written);
  // The count given is 2 although three members follow, two of them with the same key, so it does
  // not limit what may be written.
  w.begin_object(2);
  w.key("k");
  w.u64(1);
  w.key("a");
  w.u64(0);
  w.key("k");
  w.u64(2);
  w.end_object();
  EXPECT_EQ(json::to_text(written), R"({"a":0,"k":2})");

  // from_members takes pairs in any order with repeated keys, sorts them and keeps the last value
  // of each key. For that, the sort must not lose which of two equal keys came first.
  std::vector<json::Object::value_type> members;
  members.emplace_back("k", json::Value(1));
  members.emplace_back("a", json::Value(0));
  members.emplace_back("k", json::Value(2));
  EXPECT_EQ(json::to_text(json::Value(json::Object::from_members(std::move(members)))),
            R"({"a":0,"k":2})");
}

// Large objects take the other sorting path: keys in falling order, every
// key given twice, the second value kept.
TEST(JsonObject, LargeObjectsInAnyOrderComeOutSorted) {
  constexpr int kKeys = 500;
  std::string text = "{";
  // The first round gives k7 the value 7 and the second gives it 1007, so the value left shows
  // which of the two was kept.
  for (int round = 0; round < 2; ++round) {
    for (int i = kKeys - 1; i >= 0; --i) {
      // A length of 1 means only the opening brace is there, and the first member takes no comma
      // before it.
      if (text.size() > 1) text += ',';
      text += "\"k" + std::to_string(i) + "\":" + std::to_string(round * 1000 + i);
    }
  }
  text += '}';
  auto parsed = json::parse(text);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().text();
  const json::Object& o = *parsed->as_object();
  ASSERT_EQ(o.size(), static_cast<size_t>(kKeys));
  Model m;
  // Only the second round's values are expected. Keys are ordered by bytes and not by number, so
  // k10 comes before k2.
  for (int i = 0; i < kKeys; ++i) m["k" + std::to_string(i)] = json::Value(1000 + i);
  EXPECT_EQ(members_of(o), members_of(m));
}

// A value built member by member, nested deeper than the writer keeps
// inline, with objects inside arrays inside objects.
TEST(JsonObject, WrittenValuesNestDeeplyWithMembersSorted) {
  json::Value built;
  json::Writer w(built);
  // Each level writes z, list and inner, the reverse of sorted order for z. At the deepest point
  // fourteen containers are open: twelve objects, then the array and the object within it.
  constexpr int kDepth = 12;
  for (int d = 0; d < kDepth; ++d) {
    w.begin_object();
    w.key("z");
    w.u64(static_cast<uint64_t>(d));
    w.key("list");
    w.begin_array();
    w.begin_object();
    w.key("y");
    w.boolean(true);
    w.key("x");
    w.null();
    w.end_object();
    w.end_array();
    // The key is left without a value at the end of the pass. The next level's object becomes its
    // value, and after the last level the string does.
    w.key("inner");
  }
  w.string("end");
  // One end for each object opened above; the arrays were already closed within their level.
  for (int d = 0; d < kDepth; ++d) w.end_object();

  // The expected text grows from the inside out, so the loop counts down and the outermost object,
  // with z equal to 0, is wrapped on last.
  std::string expected = "\"end\"";
  for (int d = kDepth - 1; d >= 0; --d) {
    expected = R"({"inner":)" + expected + R"(,"list":[{"x":null,"y":true}],"z":)" +
               std::to_string(d) + "}";
  }
  EXPECT_EQ(json::to_text(built), expected);
  auto reread = json::parse(expected);
  ASSERT_TRUE(reread.has_value());
  EXPECT_EQ(*reread, built);
}

// One name is longer than the 15 bytes a key keeps inline and one is shorter, so both lengths pass
// through a record.
struct KeyedRecord {
  uint64_t a_rather_long_member_name = 0;
  std::string b = "x";
};

// One value has a short text and the other a long one, so strings of both lengths are written for
// it.
enum class Venue { Osaka, OverTheCounterAfterHours };

// Names declared far from byte order: upper case before lower, a name before
// its longer forms, bytes above 0x7f last.
struct Shuffled {
  Venue venue = Venue::Osaka;
  std::string note;
  uint64_t ab = 1;
  uint64_t a = 2;
  uint64_t a_b = 3;
  uint64_t B = 4;
  uint64_t jp = 5;
  // An empty optional is still written as a member: the test of the key order expects maybe for a
  // default record too.
  std::optional<Venue> maybe;
};

struct Cash {
  uint64_t amount = 0;
};
struct Margin {
  uint64_t rate = 0;
};
using Funding = std::variant<Cash, Margin>;

struct Funded {
  Funding funding;
  std::string owner;
};

}  // namespace

template <>
struct json::Enum<Venue> {
  static constexpr std::string_view name = "Venue";
  static constexpr std::array values = {
      json::variant(Venue::Osaka, "osaka"),
      json::variant(Venue::OverTheCounterAfterHours, "over_the_counter_after_hours")};
};

template <>
struct json::Record<Shuffled> {
  static constexpr std::string_view name = "Shuffled";
  // The order here follows neither the struct nor the bytes, so sorted output cannot come from the
  // declaration by chance.
  static constexpr auto fields = json::fields(
      json::required("venue", &Shuffled::venue), json::required("note", &Shuffled::note),
      json::required("ab", &Shuffled::ab), json::required("\xe6\x97\xa5", &Shuffled::jp),
      json::required("a", &Shuffled::a), json::required("a_b", &Shuffled::a_b),
      json::required("B", &Shuffled::B), json::optional("maybe", &Shuffled::maybe));
};

template <>
struct json::Record<Cash> {
  static constexpr std::string_view name = "Cash";
  static constexpr auto fields = json::fields(json::required("amount", &Cash::amount));
};
template <>
struct json::Record<Margin> {
  static constexpr std::string_view name = "Margin";
  static constexpr auto fields = json::fields(json::required("rate", &Margin::rate));
};
template <>
struct json::Tagged<Funding> {
  static constexpr std::string_view name = "Funding";
  static constexpr std::string_view tag_key = "kind";
  using variant_type = Funding;
  // Tags pair with the variant's alternatives by position, Cash with the first and Margin with the
  // second. Reordering one without the other would write the wrong tag for a value.
  static constexpr std::array<std::string_view, 2> tags = {"cash_account_of_the_owner", "margin"};
};
template <>
struct json::Record<Funded> {
  static constexpr std::string_view name = "Funded";
  // Declared with owner first, while the written object has funding first because members are
  // sorted by key.
  static constexpr auto fields = json::fields(json::required("owner", &Funded::owner),
                                              json::required("funding", &Funded::funding));
};

template <>
struct json::Record<KeyedRecord> {
  static constexpr std::string_view name = "KeyedRecord";
  static constexpr auto fields = json::fields(
      json::required("a_rather_long_member_name", &KeyedRecord::a_rather_long_member_name),
      json::required("b", &KeyedRecord::b));
};

namespace {

TEST(JsonKey, EveryFormComparesAndCopiesByItsBytes) {
  // Either side of the 15 bytes kept inline, bytes above 0x7f, an empty key.
  const std::vector<std::string> texts = {"",
                                          "a",
                                          "a\x7f",
                                          "\xe6\x97\xa5",
                                          std::string(15, 'k'),
                                          std::string(16, 'k'),
                                          std::string(15, 'k') + "j",
                                          "a_key_well_beyond_the_inline_room"};
  // of_static does not copy, so the string passed must outlive the key; the texts above live until
  // the end of the test.
  auto make = [](const std::string& s, bool is_static) {
    return is_static ? json::Key::of_static(s) : json::Key(s);
  };
  for (const auto& x : texts) {
    for (const bool xs : {false, true}) {
      const json::Key kx = make(x, xs);
      EXPECT_EQ(kx.view(), x);
      EXPECT_EQ(kx.is_static(), xs);
      json::Key copy = kx;
      EXPECT_EQ(copy.view(), x);
      json::Key moved = std::move(copy);
      EXPECT_EQ(moved.view(), x);
      // A move carries the form along with the text, so a viewed key stays viewed.
      EXPECT_EQ(moved.is_static(), xs);
      copy = moved;  // a moved-from key takes a new value
      EXPECT_EQ(copy.view(), kx.view());
      for (const auto& y : texts) {
        for (const bool ys : {false, true}) {
          const json::Key ky = make(y, ys);
          // All pairs of texts are compared in all four pairings of forms, and the result must
          // match that of the plain strings, so the form has no part in the order.
          EXPECT_EQ(kx <=> ky, x <=> y) << x << " / " << y;
          EXPECT_EQ(kx == ky, x == y) << x << " / " << y;
          EXPECT_EQ(kx < y, x < y) << x << " / " << y;
        }
      }
    }
  }
}

TEST(JsonKey, RecordNamesAreViewedEveryOtherKeyIsCopied) {
  const json::Value built = json::to_value(KeyedRecord{7, "y"});
  ASSERT_TRUE(built.is_object());
  // These keys refer to the names in the record's description, which are literals and last for the
  // whole run.
  for (const auto& [k, v] : *built.as_object()) EXPECT_TRUE(k.is_static()) << k.view();

  // Parsed keys and keys a caller writes outlive the text they came from.
  std::string text = json::to_text(built);
  auto parsed = json::parse(text);
  ASSERT_TRUE(parsed.has_value());
  // Overwrites the text in place at the same length. A key still pointing into it would now read
  // as # characters and the comparison would fail.
  text.assign(text.size(), '#');
  EXPECT_EQ(*parsed, built);
  for (const auto& [k, v] : *parsed->as_object()) EXPECT_FALSE(k.is_static()) << k.view();

  json::Value written;
  {
    json::Writer w(written);
    std::string name = "a_caller_supplied_key_name";
    w.begin_object();
    w.key(name);
    // Changed between the key and its value, so the writer has to copy the name when key is called
    // and not when the value arrives.
    name.assign(name.size(), '#');
    w.u64(1);
    w.end_object();
  }
  ASSERT_TRUE(written.is_object());
  EXPECT_EQ(json::to_text(written), R"({"a_caller_supplied_key_name":1})");
  EXPECT_FALSE(written.as_object()->begin()->first.is_static());

  json::Object o;
  std::string owned = "an_inserted_key_beyond_inline";
  o.try_emplace(owned, 1);
  // The literal lasts for the whole run, which a key stored by view needs; the one above it is
  // copied and may be overwritten.
  o.try_emplace_static("a_static_key_beyond_inline", 2);
  owned.assign(owned.size(), '#');
  // The static key comes first although it was added second, because the underscore sorts before
  // n.
  EXPECT_EQ(json::to_text(json::Value(o)),
            R"({"a_static_key_beyond_inline":2,"an_inserted_key_beyond_inline":1})");
}

TEST(JsonKey, AWriterMixingViewedAndCopiedKeysGivesEachMemberItsOwn) {
  // Each key written is the next member's, whichever form came before it,
  // inside nested objects too; a copied key outlives the caller's text.
  struct Step {
    const char* key;
    bool is_static;
  };
  const std::vector<std::vector<Step>> cases = {
      {{"b_static_key_beyond_inline", true}, {"a_copied_key_beyond_inline", false},
       {"c", true}, {"d", false}},
      {{"z", false}, {"y", false}, {"x_static_key_beyond_inline", true}, {"w", true}},
      {{"m", false}, {"n_static", true}, {"o_copied_key_beyond_inline", false}},
  };
  for (const auto& steps : cases) {
    json::Value built;
    {
      json::Writer w(built);
      w.begin_object();
      int n = 0;
      for (const auto& s : steps) {
        std::string copy = s.key;
        // The pointer in the table leads to a literal, so viewing it is sound, while the copy is
        // about to be overwritten and has to go through key.
        if (s.is_static) w.static_key(s.key);
        else w.key(copy);
        copy.assign(copy.size(), '#');
        // Each value is itself an object with a viewed key, so the writer's note of the outer
        // key's form must not be mixed up with the inner one.
        w.begin_object();
        w.static_key("inner");
        // Members are numbered in the order written. The object sorts them by key, so the number
        // is what ties a member to its step.
        w.u64(static_cast<uint64_t>(n++));
        w.end_object();
      }
      w.end_object();
    }
    ASSERT_TRUE(built.is_object());
    ASSERT_EQ(built.as_object()->size(), steps.size());
    for (size_t i = 0; i < steps.size(); ++i) {
      // Looked up by name, since position i of the steps is not position i of the sorted object.
      const auto it = built.as_object()->find(steps[i].key);
      ASSERT_NE(it, built.as_object()->end()) << steps[i].key;
      EXPECT_EQ(it->first.is_static(), steps[i].is_static) << steps[i].key;
      const json::Value* inner = it->second.find("inner");
      ASSERT_NE(inner, nullptr) << steps[i].key;
      EXPECT_EQ(*inner, json::Value(static_cast<uint64_t>(i))) << steps[i].key;
      EXPECT_TRUE(it->second.as_object()->begin()->first.is_static());
    }
  }
}

TEST(JsonStaticString, RecordsBuildTheValuesTheirTextParsesTo) {
  // Built values name their members in byte order however the record declares
  // them, and equal what their text reads back as, member for member.
  const std::vector<Shuffled> cases = {
      Shuffled{},
      Shuffled{Venue::OverTheCounterAfterHours, "a note well beyond the inline room", 0, 0, 0, 0,
               0, Venue::OverTheCounterAfterHours},
      Shuffled{Venue::Osaka, "over_the_counter_after_hours", 9, 8, 7, 6, 5, Venue::Osaka},
  };
  for (const auto& c : cases) {
    const json::Value built = json::to_value(c);
    ASSERT_TRUE(built.is_object());
    std::vector<std::string> keys;
    for (const auto& [k, v] : *built.as_object()) keys.push_back(k.str());
    // Byte order puts upper case first, a_b before ab because the underscore is 0x5f and b is
    // 0x62, and the name with bytes above 0x7f last.
    EXPECT_EQ(keys, (std::vector<std::string>{"B", "a", "a_b", "ab", "maybe", "note", "venue",
                                              "\xe6\x97\xa5"}));
    auto parsed = json::parse(json::to_text(c));
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(*parsed, built);
    // Checked in both directions because the two sides store keys and enumeration texts
    // differently, viewed in one and owned in the other.
    EXPECT_EQ(built, *parsed);
    EXPECT_EQ(json::to_text(built), json::to_text(*parsed));
    auto back = json::from_value<Shuffled>(built);
    ASSERT_TRUE(back.has_value()) << back.error().text();
    // The records are compared through their texts, as Shuffled defines no equality of its own.
    EXPECT_EQ(json::to_text(*back), json::to_text(c));
  }
}

TEST(JsonStaticString, EnumerationTextsAndTagsAreViewedOtherStringsAreCopied) {
  // venue and note carry the same characters, one from the enumeration and one from an ordinary
  // string, so a difference between them can come only from how they are stored.
  const Shuffled rec{Venue::OverTheCounterAfterHours, "over_the_counter_after_hours", 0, 0, 0, 0,
                     0, Venue::Osaka};
  const json::Value built = json::to_value(rec);
  const json::Value* venue = built.find("venue");
  const json::Value* maybe = built.find("maybe");
  const json::Value* note = built.find("note");
  ASSERT_TRUE(venue && maybe && note);
  EXPECT_TRUE(venue->is_static_string());
  EXPECT_TRUE(maybe->is_static_string());
  EXPECT_FALSE(note->is_static_string());
  // Same text, one viewed and one owned: equal both ways, and as strings.
  EXPECT_EQ(*venue, *note);
  EXPECT_EQ(*note, *venue);
  EXPECT_NE(*venue, *maybe);
  ASSERT_NE(venue->as_string(), nullptr);
  EXPECT_EQ(*venue->as_string(), "over_the_counter_after_hours");
  EXPECT_EQ(venue->kind(), json::Value::Kind::String);
  // A viewed string must not be taken for another kind of value when compared with a number.
  EXPECT_NE(*venue, json::Value(uint64_t{0}));

  // Copies keep viewing; a parse of the text owns its strings.
  const json::Value copy = built;
  EXPECT_TRUE(copy.find("venue")->is_static_string());
  EXPECT_EQ(copy, built);
  auto parsed = json::parse(json::to_text(built));
  ASSERT_TRUE(parsed.has_value());
  EXPECT_FALSE(parsed->find("venue")->is_static_string());

  // A tag is viewed too, inside a member that is a tagged choice.
  for (const Funded& f : {Funded{Cash{5}, "o"}, Funded{Margin{3}, "o"}}) {
    const json::Value v = json::to_value(f);
    const json::Value* funding = v.find("funding");
    ASSERT_TRUE(funding != nullptr && funding->is_object());
    // The tag sits in the same object as the alternative's own fields, under the declared tag key.
    const json::Value* kind = funding->find("kind");
    ASSERT_TRUE(kind != nullptr);
    EXPECT_TRUE(kind->is_static_string());
    auto reread = json::parse(json::to_text(f));
    ASSERT_TRUE(reread.has_value());
    EXPECT_EQ(*reread, v);
    EXPECT_EQ(json::to_text(v), json::to_text(*reread));
  }
  EXPECT_EQ(json::to_text(json::to_value(Funded{Cash{5}, "o"})),
            R"({"funding":{"amount":5,"kind":"cash_account_of_the_owner"},"owner":"o"})");
}

TEST(JsonStaticString, AViewedStringIsAStringToEveryReader) {
  // Static because the value refers to this very string object, as the address check below shows,
  // so it has to outlive the values made from it.
  static const std::string kept = "a text kept for the whole run";
  const json::Value v = json::Value::of_static(kept);
  EXPECT_TRUE(v.is_string());
  EXPECT_EQ(v.as_string(), &kept);
  EXPECT_EQ(json::to_text(v), "\"a text kept for the whole run\"");
  // Reading into a std::string gives the caller a copy of its own.
  auto read = json::from_value<std::string>(v);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, kept);
  json::Array a{v, json::Value(kept)};
  // One element is viewed and the other owned, and equality goes by the text alone.
  EXPECT_EQ(a[0], a[1]);
  json::Value moved = std::move(a[0]);
  // Moving a viewed string moves the reference and does not turn it into an owned one.
  EXPECT_TRUE(moved.is_static_string());
}

}  // namespace
