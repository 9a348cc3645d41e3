// The writer's texts for a table of values of every kind it writes, in every
// layout and form it writes them, kept as a golden file: whatever inner form
// the writer takes, every text must stay byte-identical.
//
// KOVALIN_WRITE_GOLDEN=1 in the environment writes the file from the texts at
// hand instead of comparing them (and the test then fails, so that a rewrite
// is never mistaken for a pass). Run from `engine/`, as ctest does.

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "zu225_vavivavu/platform/boxed.hpp"
#include "zu225_vavivavu/platform/json.hpp"
#include "zu225_vavivavu/platform/short_text.hpp"
#include "zu225_vavivavu/testing/golden_texts.hpp"

namespace json = zu225_vavivavu::platform::json;
namespace boxed = zu225_vavivavu::platform::boxed;
namespace short_text = zu225_vavivavu::platform::short_text;
namespace golden_texts = zu225_vavivavu::testing::golden_texts;

namespace {

// json::Enum<Mood> below gives the three enumerators a plain text, one with a quote and a
// backslash that must be escaped, and one outside ASCII.
enum class Mood { Calm, Odd, Long };

struct Inner {
  int32_t n = 0;
  std::string s;
};

// A record without fields: the writer has to open and close an object it puts nothing into, in
// both layouts.
struct Nothing {};

// Cut, Note and Bare are the alternatives of Choice: one with a required member, one with a member
// that can be left out, and one with no members, where nothing but the tag is left to write.
struct Cut {
  double x = 0;
};
struct Note {
  std::string text;
  std::optional<int64_t> at;
};
struct Bare {};
using Choice = std::variant<Cut, Note, Bare>;

// One member of every kind a record may hold, with every writing option.
struct Wide {
  bool b = false;
  int8_t i8 = 0;
  int16_t i16 = 0;
  int32_t i32 = 0;
  int64_t i64 = 0;
  uint8_t u8 = 0;
  uint16_t u16 = 0;
  uint32_t u32 = 0;
  uint64_t u64 = 0;
  __int128 i128 = 0;
  unsigned __int128 u128 = 0;
  double d = 0;
  std::string s;
  short_text::ShortText st;
  // Of the members that may be absent, od, ou, boxed and ov are left out when they hold nothing.
  // os, ob, sp, omood, choice and ost have no such option, so the texts pin both ways of treating
  // an absent value.
  std::optional<double> od;
  std::optional<std::string> os;
  std::optional<bool> ob;
  std::optional<uint64_t> ou;
  boxed::Boxed<Inner> boxed;
  std::vector<double> vd;
  std::vector<std::string> vs;
  std::vector<Inner> vi;
  std::vector<std::optional<double>> vod;
  std::vector<Mood> vm;
  std::map<std::string, int32_t> m;
  std::map<std::string, Inner> mi;
  std::pair<int32_t, std::string> p;
  std::shared_ptr<const Inner> sp;
  json::Value any;
  Mood mood = Mood::Calm;
  std::optional<Mood> omood;
  std::optional<Choice> choice;
  Inner inner;
  std::optional<std::vector<uint16_t>> ov;
  // zero and flag are left out at 0 and false. filled() sets them to 3 and true so that they are
  // written, and other() sets them back.
  uint32_t zero = 0;
  bool flag = false;
  // The key is what counts here, not the value: the record gives this member a key with a quote, a
  // backslash, a tab and a control byte, and wide_key one outside ASCII.
  std::string odd_key;
  std::string wide_key;
  std::optional<short_text::ShortText> ost;
};

// The first field can be missing, so a comma cannot depend on a field's position. With a and c
// empty only b is written and needs no comma; with all three set there are two commas.
struct FirstLeftOut {
  std::optional<int32_t> a;
  int32_t b = 0;
  std::optional<std::string> c;
};

// Each field has its own rule for being left out, so a record that does have fields can still end
// up as an empty object.
struct AllLeftOut {
  std::optional<int32_t> a;
  std::vector<int32_t> b;
  bool c = false;
};

}  // namespace

template <>
struct json::Enum<Mood> {
  static constexpr std::string_view name = "Mood";
  static constexpr std::array values = {json::variant(Mood::Calm, "calm"),
                                        json::variant(Mood::Odd, "o\"d\\d"),
                                        json::variant(Mood::Long, "ずっと")};
};
template <>
struct json::Record<Inner> {
  static constexpr std::string_view name = "Inner";
  static constexpr auto fields =
      json::fields(json::required("n", &Inner::n), json::required("s", &Inner::s));
};
template <>
struct json::Record<Nothing> {
  static constexpr std::string_view name = "Nothing";
  static constexpr auto fields = json::fields();
};
template <>
struct json::Record<Cut> {
  static constexpr std::string_view name = "Cut";
  static constexpr auto fields = json::fields(json::required("x", &Cut::x));
};
template <>
struct json::Record<Note> {
  static constexpr std::string_view name = "Note";
  static constexpr auto fields = json::fields(json::required("text", &Note::text),
                                              json::optional("at", &Note::at).omit_if_none());
};
template <>
struct json::Record<Bare> {
  static constexpr std::string_view name = "Bare";
  static constexpr auto fields = json::fields();
};
template <>
struct json::Tagged<Choice> {
  static constexpr std::string_view name = "Choice";
  static constexpr std::string_view tag_key = "kind";
  using variant_type = Choice;
  // One tag for each alternative, in the order Choice lists them: index 1 is Note, whose tag holds
  // a quote and so must be escaped.
  static constexpr std::array<std::string_view, 3> tags = {"cut", "no\"te", "bare"};
};
// The golden texts hang on this list: renaming or moving a field, or changing its omit option,
// changes every wide/ entry.
template <>
struct json::Record<Wide> {
  using T = Wide;
  static constexpr std::string_view name = "Wide";
  // clang-format off
  static constexpr auto fields = json::fields(
      json::required("b", &T::b),
      json::required("i8", &T::i8),
      json::required("i16", &T::i16),
      json::required("i32", &T::i32),
      json::required("i64", &T::i64),
      json::required("u8", &T::u8),
      json::required("u16", &T::u16),
      json::required("u32", &T::u32),
      json::required("u64", &T::u64),
      json::required("i128", &T::i128),
      json::required("u128", &T::u128),
      json::required("d", &T::d),
      json::required("s", &T::s),
      json::required("st", &T::st),
      json::optional("od", &T::od).omit_if_none(),
      json::optional("os", &T::os),
      json::optional("ob", &T::ob),
      json::optional("ou", &T::ou).omit_if_none(),
      json::optional("boxed", &T::boxed).omit_if_none(),
      json::required("vd", &T::vd),
      json::required("vs", &T::vs),
      json::defaulted("vi", &T::vi).omit_if_empty(),
      json::required("vod", &T::vod),
      json::required("vm", &T::vm),
      json::required("m", &T::m),
      json::required("mi", &T::mi),
      json::required("p", &T::p),
      json::optional("sp", &T::sp),
      json::defaulted("any", &T::any),
      json::required("mood", &T::mood),
      json::optional("omood", &T::omood),
      json::optional("choice", &T::choice),
      json::required("inner", &T::inner),
      json::optional("ov", &T::ov).omit_if_none(),
      json::defaulted("zero", &T::zero).omit_if_zero(),
      json::defaulted("flag", &T::flag).omit_if_false(),
      json::required("we\"ird\\key\t\x01", &T::odd_key),
      json::required("日本", &T::wide_key),
      json::optional("ost", &T::ost));
  // clang-format on
};
template <>
struct json::Record<FirstLeftOut> {
  static constexpr std::string_view name = "FirstLeftOut";
  static constexpr auto fields = json::fields(
      json::optional("a", &FirstLeftOut::a).omit_if_none(), json::required("b", &FirstLeftOut::b),
      json::optional("c", &FirstLeftOut::c).omit_if_none());
};
template <>
struct json::Record<AllLeftOut> {
  static constexpr std::string_view name = "AllLeftOut";
  // The plus sign in the last field turns the lambda, which captures nothing, into a plain
  // function pointer.
  static constexpr auto fields =
      json::fields(json::optional("a", &AllLeftOut::a).omit_if_none(),
                   json::defaulted("b", &AllLeftOut::b).omit_if_empty(),
                   json::defaulted("c", &AllLeftOut::c).omit_if(+[](const bool& c) { return !c; }));
};

namespace {

constexpr const char* kFile = "tests/platform/golden/json_writer.txt";

using golden_texts::encode;
using golden_texts::Texts;
using golden_texts::writing;

// Every form a value is written in: compact, indented, through the generic
// value, appended after text already there, and twice inside an array that
// has a value before them (the separators around it).
template <class T>
void add_forms(Texts& out, const std::string& name, const T& v) {
  // The name and a suffix label each text, so a name must not be used for two values. The two
  // value forms first build a json::Value from v and write that, which takes a different way
  // through the writer than v itself.
  out.emplace_back(name + "/compact", json::to_text(v));
  out.emplace_back(name + "/pretty", json::to_pretty_text(v));
  out.emplace_back(name + "/value", json::to_text(json::to_value(v)));
  out.emplace_back(name + "/value_pretty", json::to_pretty_text(json::to_value(v)));
  // The array is left open on purpose: only the bytes count, and append_text must add to the text
  // without clearing or changing what stands there.
  std::string appended = "[0,";
  json::append_text(appended, v);
  out.emplace_back(name + "/appended", appended);
  std::string listed;
  {
    // The inner block ends the writer's life before the text it wrote into is read.
    json::Writer w(listed);
    w.begin_array();
    // The 7 makes the first copy of v follow a plain number, and the second copy follows v itself.
    // An empty record should thus give two commas: after the 7 and between the objects.
    w.u64(7);
    json::write(w, v);
    json::write(w, v);
    w.end_array();
  }
  out.emplace_back(name + "/listed", listed);
  std::string keyed;
  {
    json::Writer w(keyed, json::Writer::Layout::Pretty);
    w.begin_object();
    // This key needs escaping; the one given to static_key below has nothing to escape.
    w.key("k\"1");
    json::write(w, v);
    w.static_key("k2");
    json::write(w, v);
    w.end_object();
  }
  out.emplace_back(name + "/keyed_pretty", keyed);
}

// The forms of long lists of scalars: compact, through the generic value and
// appended (the layouts and separators are the same as for any value).
template <class T>
void add_list_forms(Texts& out, const std::string& name, const T& v) {
  out.emplace_back(name + "/compact", json::to_text(v));
  out.emplace_back(name + "/value", json::to_text(json::to_value(v)));
  std::string appended = "[0,";
  json::append_text(appended, v);
  out.emplace_back(name + "/appended", appended);
}

// Texts with every character the writer treats apart, at many positions.
std::vector<std::string> strings() {
  // The first twelve strings are fixed and 300 random ones follow, 312 in all. texts() takes the
  // first 24 for every form, so a string added here shifts that selection and the pairs of the
  // map. The lone zero byte needs its length given, because a string built from a bare literal
  // would stop at it and be empty.
  std::vector<std::string> out = {"",
                                  "plain",
                                  "\"",
                                  "\\",
                                  std::string("\0", 1),
                                  "\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f",
                                  "\x10\x11\x12\x13\x14\x15\x16\x17\x18\x19\x1a\x1b\x1c\x1d\x1e\x1f",
                                  "\x20\x7f\x80\xff",
                                  "日本語のテキスト",
                                  "2024-11-05 09:00",
                                  "a\"b\\c\nd\re\tf\bg\fh",
                                  "\xe2\x80\xa8\xe2\x80\xa9 </script>"};
  // A char array rather than a string literal, so sizeof is exactly its 20 entries, with no
  // terminator counted. Bytes are drawn one at a time, so pieces of UTF-8 sequences also turn up
  // without the rest.
  static const char alphabet[] = {'a', 'Z', '0', ' ', '/', '"', '\\', '\n', '\t', '\x01', '\x1f',
                                  '\x7f', '\xc3', '\xa9', '\xe6', '\x97', '\xa5', '\0', '\r', '~'};
  // The standard fixes the output of this engine for a given seed, but not that of its
  // distributions, hence the plain remainders below. One draw more or less changes every string
  // after it.
  std::mt19937_64 rng(20250105);
  for (int i = 0; i < 300; ++i) {
    // From 0 to 39 bytes, so empty strings come up again among the random ones.
    const size_t n = rng() % 40;
    const bool rare = rng() % 2 == 0;  // mostly plain text, as most texts are
    std::string s;
    for (size_t k = 0; k < n; ++k) {
      // One draw decides both the kind of character and the character. With rare set, r = 9 leaves
      // remainder 1 by 8 and gives 'a' + 9, which is 'j'; r = 1280 leaves 0, and 1280 >> 8 = 5
      // picks the quote. The shift keeps the pick apart from the low bits just tested.
      const uint64_t r = rng();
      s += rare && r % 8 != 0 ? static_cast<char>('a' + r % 26) : alphabet[(r >> 8) % sizeof alphabet];
    }
    out.push_back(s);
  }
  return out;
}

std::vector<double> doubles() {
  // Chosen at edges: both zeros, powers of ten and two around which notation or precision may
  // change, the largest double, the smallest normal one and the subnormal just below it, and the
  // smallest of all. 9007199254740993 is 2^53 + 1, which no double holds, so it rounds to 2^53.
  // NaN and infinity have no number form in JSON; the golden file pins what is written for them.
  std::vector<double> out = {0.0,
                             -0.0,
                             1.0,
                             -1.0,
                             0.1,
                             0.5,
                             300.0,
                             38250.0,
                             123.75,
                             -0.0015,
                             1e-5,
                             9.99999e-6,
                             1e-7,
                             1e15,
                             1e16,
                             1e17,
                             9007199254740993.0,
                             0x1p50,
                             0x1p50 - 0.5,
                             0x1p52,
                             0x1p53,
                             1e21,
                             1e22,
                             1e23,
                             1.7976931348623157e308,
                             -1.7976931348623157e308,
                             2.2250738585072014e-308,
                             2.2250738585072009e-308,
                             4.9406564584124654e-324,
                             -4.9406564584124654e-324,
                             0.30000000000000004,
                             std::numeric_limits<double>::quiet_NaN(),
                             -std::numeric_limits<double>::quiet_NaN(),
                             std::numeric_limits<double>::infinity(),
                             -std::numeric_limits<double>::infinity()};
  std::mt19937_64 rng(20250106);
  for (int i = 0; i < 1000; ++i) {
    const uint64_t r = rng();
    // The two lowest bits choose the group. The sign in the second group comes from bit 4, which
    // this choice does not touch, so both signs occur.
    switch (r % 4) {
      case 0: out.push_back(std::bit_cast<double>(rng()));  // any magnitude, NaN and all
        break;
      case 1: {  // prices and amounts with few decimals
        // Up to ten digits divided by 10^0 to 10^7: 12345 with exponent 2 gives 123.45.
        const double digits = static_cast<double>(rng() % 10'000'000'000ULL);
        const double sign = r & 16 ? -1 : 1;
        out.push_back(sign * digits / std::pow(10.0, static_cast<double>(rng() % 8)));
        break;
      }
      case 2:  // whole values up to and past 2^53
        // Shifting by 0 to 63 bits gives numbers of every length rather than nearly always the
        // longest. The left draw is made before the right one, as C++17 orders the operands of a
        // shift.
        out.push_back(static_cast<double>(rng() >> (rng() % 64)));
        break;
      default:  // quotients, with every digit
        // The added 1 keeps the divisor between 1 and 997, never zero.
        out.push_back(static_cast<double>(rng() % 1'000'000) / static_cast<double>(1 + rng() % 997));
    }
  }
  return out;
}

// Every member gets a value that is written out, many of them at the end of their range or with
// characters to escape. other() starts from this one, so a change here reaches its texts and the
// list's too.
Wide filled() {
  Wide w;
  w.b = true;
  w.i8 = -128;
  w.i16 = -32768;
  w.i32 = std::numeric_limits<int32_t>::min();
  w.i64 = std::numeric_limits<int64_t>::min();
  w.u8 = 255;
  w.u16 = 65535;
  w.u32 = std::numeric_limits<uint32_t>::max();
  w.u64 = std::numeric_limits<uint64_t>::max();
  // 1 << 127 does not fit a signed 128-bit integer, so -2^126 is doubled instead, which lands
  // exactly on -2^127 without overflow.
  w.i128 = -(static_cast<__int128>(1) << 126) * 2;  // the lowest
  w.u128 = ~static_cast<unsigned __int128>(0);
  w.d = -0.0;
  w.s = "a\"b\\c\n\x01日本";
  w.st = "2024-11-05 09:00";
  // Reads as the smallest subnormal, the double nearest to this literal.
  w.od = 5e-324;
  w.os = "x";
  w.ob = false;
  // Present but zero: omit_if_none looks at whether there is a value, so this one stays in the
  // text. The empty vector in ov below is the same case.
  w.ou = 0;
  w.boxed.emplace() = Inner{-1, "in\"box"};
  w.vd = {0.1, 1e16, std::nan(""), -std::numeric_limits<double>::infinity(), 38250.0};
  w.vs = {"", "a", "\"", "日本"};
  w.vi = {Inner{1, "x"}, Inner{2, "\x1f"}};
  w.vod = {std::nullopt, 2.5, std::nullopt};
  w.vm = {Mood::Odd, Mood::Long, Mood::Calm};
  w.m = {{"", 1}, {"k\"ey", -2}, {"日本", 3}};
  w.mi = {{"a", Inner{4, "y"}}};
  w.p = {-7, "pa\tir"};
  w.sp = std::make_shared<const Inner>(Inner{9, "shared"});
  // The keys stand out of alphabetical order, so the text also pins the order in which a generic
  // object gives its members.
  w.any = json::parse(R"({"z":[1,-2,3.5,"t\"x",null,true],"a":{"b":{}},"e":[]})").value();
  w.mood = Mood::Odd;
  w.omood = Mood::Long;
  w.choice = Note{"no\"te text", -5};
  w.inner = Inner{std::numeric_limits<int32_t>::max(), "\\"};
  w.ov = std::vector<uint16_t>{};
  w.zero = 3;
  w.flag = true;
  w.odd_key = "v";
  w.wide_key = "語";
  w.ost = short_text::ShortText("a label longer than the inline bytes \"quoted\"");
  return w;
}

// The opposite ends of the signed ranges, and the absent or empty side of the members that have
// one. What is not set here keeps its value from filled().
Wide other() {
  Wide w = filled();
  w.i8 = 127;
  w.i16 = 32767;
  w.i32 = std::numeric_limits<int32_t>::max();
  w.i64 = std::numeric_limits<int64_t>::max();
  w.i128 = (static_cast<__int128>(1) << 100) + 12345;
  // 2^64, the first value that needs the upper half, with the lower half all zero:
  // 18446744073709551616. The line above has bits in both halves.
  w.u128 = static_cast<unsigned __int128>(1) << 64;
  w.d = 1e21;
  w.od = std::nullopt;
  w.os = std::nullopt;
  w.ob = std::nullopt;
  w.boxed.reset();
  w.vi.clear();
  w.vod.clear();
  w.sp.reset();
  w.any = json::Value();
  w.omood = std::nullopt;
  w.choice = Cut{std::numeric_limits<double>::infinity()};
  w.ov = std::vector<uint16_t>{0, 65535};
  w.zero = 0;
  w.flag = false;
  w.ost = std::nullopt;
  return w;
}

Texts texts() {
  Texts out;
  add_forms(out, "wide/default", Wide{});
  add_forms(out, "wide/filled", filled());
  add_forms(out, "wide/other", other());
  add_forms(out, "wide/list", std::vector<Wide>{filled(), Wide{}, other()});
  add_forms(out, "first_left_out/none", FirstLeftOut{});
  add_forms(out, "first_left_out/all", FirstLeftOut{1, 2, "3"});
  add_forms(out, "all_left_out/none", AllLeftOut{});
  // a holds 0 and is still written, since only an absent value is left out.
  add_forms(out, "all_left_out/all", AllLeftOut{0, {1, 2}, true});
  add_forms(out, "nothing", Nothing{});
  add_forms(out, "nothing/list", std::vector<Nothing>(3));
  add_forms(out, "choice/bare", Choice{Bare{}});
  add_forms(out, "choice/note", Choice{Note{"t", std::nullopt}});
  add_forms(out, "choice/list", std::vector<Choice>{Cut{0.5}, Bare{}, Note{"\"", 1}});
  add_forms(out, "empty/vector", std::vector<int32_t>{});
  add_forms(out, "empty/map", std::map<std::string, Inner>{});
  add_forms(out, "empty/value_object", json::Value(json::Object{}));
  add_forms(out, "empty/value_array", json::Value(json::Array{}));
  const std::vector<std::string> all_strings = strings();
  add_list_forms(out, "strings", all_strings);
  // The twelve fixed strings and the first twelve random ones.
  add_forms(out, "strings/first", std::vector<std::string>(all_strings.begin(), all_strings.begin() + 24));
  std::map<std::string, std::string> keyed;
  // 7 and 312 share no factor, so each index serves once as a value: key 50 gets string 350 % 312
  // = 38. A string that occurs twice is one key, and the later value wins.
  for (size_t i = 0; i < all_strings.size(); ++i) keyed[all_strings[i]] = all_strings[(i * 7) % all_strings.size()];
  out.emplace_back("strings/map", json::to_text(keyed));
  std::string quoted;
  for (const std::string& s : all_strings) {
    json::append_quoted(quoted, s);
    // Line feeds inside a string are escaped, so a raw one can only be the end of an entry.
    quoted += '\n';
  }
  out.emplace_back("strings/append_quoted", quoted);
  const std::vector<double> all_doubles = doubles();
  // Pieces of 100 keep a difference easy to place. The 1035 values make eleven pieces, and
  // std::min cuts the last to 35.
  for (size_t at = 0; at < all_doubles.size(); at += 100) {
    const std::vector<double> part(all_doubles.begin() + static_cast<std::ptrdiff_t>(at),
                                   all_doubles.begin() + static_cast<std::ptrdiff_t>(
                                       std::min(at + 100, all_doubles.size())));
    out.emplace_back("doubles/" + std::to_string(at), json::to_text(part));
    out.emplace_back("doubles/value/" + std::to_string(at), json::to_text(json::to_value(part)));
  }
  std::string formatted;
  for (double d : all_doubles) {
    // NaN and infinity are tested in the lists above; here only finite values reach format_double.
    // Its return value marks how much of buf is appended.
    if (!std::isfinite(d)) continue;
    char buf[32];
    formatted.append(buf, json::format_double(d, buf));
    formatted += ' ';
  }
  out.emplace_back("doubles/format_double", formatted);
  std::mt19937_64 rng(20250107);
  std::vector<int64_t> signed_values = {0, -1, 1, std::numeric_limits<int64_t>::min(),
                                        std::numeric_limits<int64_t>::max()};
  std::vector<uint64_t> unsigned_values = {0, 1, 9, 10, 99, 100, std::numeric_limits<uint64_t>::max()};
  for (int i = 0; i < 200; ++i) {
    // The shift is arithmetic, so negative numbers stay negative and shrink towards -1: -5 >> 1 is
    // -3.
    signed_values.push_back(static_cast<int64_t>(rng()) >> (rng() % 64));
    unsigned_values.push_back(rng() >> (rng() % 64));
  }
  add_list_forms(out, "integers/signed", signed_values);
  add_list_forms(out, "integers/unsigned", unsigned_values);
  add_forms(out, "integers/signed_first", std::vector<int64_t>(signed_values.begin(), signed_values.begin() + 8));
  std::vector<unsigned __int128> wide_values = {0, ~static_cast<unsigned __int128>(0)};
  // The last two are the ends of the range: -2^127, and all bits but the top one, 2^127 - 1.
  std::vector<__int128> signed_wide = {0, -1, -(static_cast<__int128>(1) << 126) * 2,
                                       ~(static_cast<unsigned __int128>(1) << 127)};
  for (int i = 0; i < 40; ++i) {
    wide_values.push_back((static_cast<unsigned __int128>(rng()) << 64 | rng()) >> (rng() % 128));
    signed_wide.push_back(static_cast<__int128>(static_cast<unsigned __int128>(rng()) << 64 | rng()) >>
                          (rng() % 128));
  }
  out.emplace_back("integers/u128", json::to_text(wide_values));
  out.emplace_back("integers/i128", json::to_text(signed_wide));
  out.emplace_back("integers/u128_value", json::to_text(json::to_value(wide_values)));
  out.emplace_back("integers/i128_value", json::to_text(json::to_value(signed_wide)));
  for (const char* text :
       {R"({"a":[1,{"b":[],"c":{"d":[null]}}],"e":"\u0000\u001f\"","f":-0.0,"g":1e300})",
        R"([[[],[[]]],{},[{},{"":{}}]])"}) {
    // The JSON text itself is part of the name, so editing it also renames its entries.
    add_forms(out, std::string("value/") + text, json::parse(text).value());
  }
  return out;
}

TEST(GoldenJsonWriter, EveryTextStaysByteIdentical) {
  const Texts now = texts();
  if (writing()) {
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // FAIL leaves the test. Binary mode here and in the read below keeps line ends as they are.
    std::ofstream(kFile, std::ios::binary) << encode(now);
    FAIL() << "golden texts written to " << kFile << "; run again without KOVALIN_WRITE_GOLDEN";
  }
  std::ifstream in(kFile, std::ios::binary);
  ASSERT_TRUE(in.good()) << "no golden file " << kFile << " (run from engine/)";
  std::stringstream stored;
  stored << in.rdbuf();
  golden_texts::expect_same(stored.str(), now, kFile, 80);
}

}  // namespace
