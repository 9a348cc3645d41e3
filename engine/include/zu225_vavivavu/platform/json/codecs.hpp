/*
 * Turns C++ values into JSON and back through Codec<T>, which the compiler picks by type. A
 * reading codec peeks at the kind of the next value, refuses a wrong kind and returns false at the
 * first error, which the Reader keeps for from_text() or from_value() to hand out. Writing has two
 * routes: when the Writer gives access to compact text, codecs with text_room() and put_text()
 * copy bytes straight into a TextRun; otherwise the Writer's own calls produce pretty text or a
 * built Value. Records and tagged choices pass through Compiled<T>, which calls back into their
 * codec's read_body() and write_body(). Nested reads push a path step first and pop it only on
 * success, so a failure leaves the path at the failing value.
 */
#pragma once
// The codecs of the JSON record layer: the entry points (to_text, from_text
// and the others), the codecs of the member types and of declared records,
// enumerations and tagged choices. Part of platform/json.hpp; a file that
// reads or writes records includes this or json.hpp.

#include <algorithm>
#include <array>
#include <bitset>
#include <cmath>
#include <compare>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <initializer_list>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "zu225_vavivavu/platform/boxed.hpp"
#include "zu225_vavivavu/platform/json/error.hpp"
#include "zu225_vavivavu/platform/json/reader.hpp"
#include "zu225_vavivavu/platform/json/record.hpp"
#include "zu225_vavivavu/platform/json/value.hpp"
#include "zu225_vavivavu/platform/json/writer.hpp"
#include "zu225_vavivavu/platform/short_text.hpp"

namespace zu225_vavivavu::platform::json {

// ---------------------------------------------------------------------------
// Entry points

/// Reads the next value of `r` into `out` (for readers of larger records).
template <class T>
bool read(Reader& r, T& out) {
  return Codec<T>::read(r, out);
}
template <class T>
void write(Writer& w, const T& v) {
  Codec<T>::write(w, v);
}
/// Compact JSON text.
template <class T>
std::string to_text(const T& v) {
  std::string out;
  Writer w(out);
  write(w, v);
  return out;
}
template <class T>
void append_text(std::string& out, const T& v) {
  Writer w(out);
  write(w, v);
}
/// Indented JSON text (Writer::Layout::Pretty): members in the order the
/// compact text has them.
template <class T>
std::string to_pretty_text(const T& v) {
  std::string out;
  Writer w(out, Writer::Layout::Pretty);
  write(w, v);
  return out;
}
/// The generic value of a record (members sorted by key at every level).
template <class T>
Value to_value(const T& v) {
  Value out;
  Writer w(out);
  write(w, v);
  return out;
}

// ---------------------------------------------------------------------------
// Implementation details of the codecs

namespace detail {

// Names a record and its field count for the length error of the array form; read_record_array()
// builds it only when that error occurs.
std::string expected_struct_len(std::string_view name, size_t n);
/// "struct variant Choice::Variant with n elements".
std::string expected_variant_len(std::string_view choice, std::string_view variant, size_t n);
// `got` is the text that was read and `texts` the `n` accepted ones; enumerations and the tags of
// tagged choices share it.
std::string unknown_variant(std::string_view got, const std::string_view* texts, size_t n);
// Used only for records that set deny_unknown; other records skip a key they do not know.
std::string unknown_field(std::string_view got, const std::string_view* names, size_t n);
/// Copies of `n` texts that live until the program ends.
const std::string* keep_strings(const std::string_view* texts, size_t n);
// The two integer overloads match the two integer members of Number, so a value out of range is
// quoted with its sign.
std::string integer_text(uint64_t u);
std::string integer_text(int64_t i);
std::string float_text(double f);

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

// Chooses by signedness and size, not by the type's own name, so two distinct 8-byte signed types
// both give "i64". The result is the expected type shown in read errors.
template <std::integral I>
constexpr std::string_view integer_name() {
  if constexpr (std::is_same_v<I, bool>) return "a boolean";
  else if constexpr (std::is_signed_v<I>) {
    if constexpr (sizeof(I) == 1) return "i8";
    else if constexpr (sizeof(I) == 2) return "i16";
    else if constexpr (sizeof(I) == 4) return "i32";
    else return "i64";
  } else {
    if constexpr (sizeof(I) == 1) return "u8";
    else if constexpr (sizeof(I) == 2) return "u16";
    else if constexpr (sizeof(I) == 4) return "u32";
    else return "u64";
  }
}

// Taken from the type of R::fields alone, so it is usable as an array size and a template
// argument.
template <class R>
constexpr size_t field_count() {
  return std::tuple_size_v<std::remove_cvref_t<decltype(R::fields)>>;
}

// Names in declaration order: position i here is the field std::get<i>(R::fields), and
// read_record_object() relies on that when it turns a matched name into a field index.
template <class R>
constexpr auto field_names() {
  constexpr size_t n = field_count<R>();
  std::array<std::string_view, n> names{};
  [&]<size_t... I>(std::index_sequence<I...>) {
    ((names[I] = std::get<I>(R::fields).name), ...);
  }(std::make_index_sequence<n>{});
  return names;
}

// A record's declaration may leave the switch out; unknown keys are then skipped instead of
// refused. The two switches below also count as false when absent.
template <class R>
constexpr bool denies_unknown() {
  if constexpr (requires { R::deny_unknown; }) return R::deny_unknown;
  else return false;
}

// Chooses the number a length error shows for a field after the end of a short array: the field's
// own position, or the count of elements that were read.
template <class R>
constexpr bool length_names_position() {
  if constexpr (requires { R::length_names_position; }) return R::length_names_position;
  else return false;
}

// Chooses the error for an array with more elements than the record has fields: "trailing
// characters" when set, else an invalid length.
template <class R>
constexpr bool extra_elements_trail() {
  if constexpr (requires { R::extra_elements_trail; }) return R::extra_elements_trail;
  else return false;
}

// The key is pushed before the read and stays on the path when the read fails, so the error can
// say where it happened. `out` may then hold a partly read member.
template <class T, class F>
bool read_field(Reader& r, T& out, const F& f) {
  r.push_key(f.name);
  bool ok = Codec<typename F::member_type>::read(r, out.*(f.member));
  if (ok) r.pop();
  return ok;
}

// Gives the reader of each field the same signature, whatever the member's type, so that
// read_field_at() can keep them all in one table.
template <class T, class R, size_t I>
bool read_field_number(Reader& r, T& out) {
  return read_field(r, out, std::get<I>(R::fields));
}

/// Reads field `idx` of R through a table, one indirect call for any count.
template <class T, class R, size_t... I>
bool read_field_at(Reader& r, T& out, size_t idx, std::index_sequence<I...>) {
  // A record without fields would need an array of size zero, which C++ does not allow. No key can
  // match such a record, so this branch has nothing to read.
  if constexpr (sizeof...(I) == 0) {
    return true;
  } else {
    // The index is not checked here: `idx` must be below the field count, which
    // read_record_object() ensures by handling unknown keys first.
    static constexpr bool (*readers[])(Reader&, T&) = {&read_field_number<T, R, I>...};
    return readers[idx](r, out);
  }
}

/// Object or array form of a record whose `fields` are those of R. `skip_key`
/// (when not empty) is a key that is known but not a field (a choice's tag).
template <class T, class R>
bool read_record_object(Reader& r, T& out, std::string_view type_name, std::string_view skip_key) {
  constexpr size_t n = field_count<R>();
  static constexpr auto names = field_names<R>();
  // One bit per field, used twice: to refuse a second member of the same name, and after the last
  // member to find required fields that never came.
  std::bitset<n == 0 ? 1 : n> seen;
  bool skip_seen = false;
  if (!r.begin_object()) return false;
  std::string_view key;
  // The field expected next. Text that has its members in declaration order then matches on the
  // first comparison each time.
  size_t guess = 0;
  while (r.next_member(key)) {
    size_t idx = n;
    // Searches in a circle from `guess`, so members in any order are still found. With 5 fields
    // and guess 3 the candidates are 3, 4, 0, 1, 2.
    for (size_t k = 0; k < n; ++k) {
      size_t cand = guess + k < n ? guess + k : guess + k - n;
      if (names[cand] == key) {
        idx = cand;
        break;
      }
    }
    if (idx == n) {
      // The tag has already been read by find_tag(), but the object is read again from its start
      // here, so the tag turns up once more and is passed over. A second one is a duplicate like
      // that of a field.
      if (!skip_key.empty() && key == skip_key) {
        if (skip_seen) return r.data_error("duplicate field `" + std::string(key) + "`");
        skip_seen = true;
        if (!r.skip_value()) return false;
        continue;
      }
      if constexpr (denies_unknown<R>()) {
        return r.data_error(unknown_field(key, names.data(), n));
      }
      // The value of an ignored key must still be consumed, or the next call of next_member()
      // would not stand at a member. Repeated unknown keys are not noticed.
      if (!r.skip_value()) return false;
      continue;
    }
    // Checked before the read, so the first value is not overwritten by the second.
    if (seen[idx]) return r.data_error("duplicate field `" + std::string(names[idx]) + "`");
    seen[idx] = true;
    // Wraps to 0 after the last field, which keeps `guess` a valid index.
    guess = idx + 1 < n ? idx + 1 : 0;
    if (!read_field_at<T, R>(r, out, idx, std::make_index_sequence<n>{})) return false;
  }
  // next_member() returns false both at the closing brace and on an error; only failed() tells
  // them apart.
  if (r.failed()) return false;
  bool ok = true;
  // Goes through the fields in declaration order and reports the first missing required one; `ok
  // &&` keeps later ones from being reported as well. Missing fields of the other kinds are no
  // error and keep the value `out` came in with.
  [&]<size_t... I>(std::index_sequence<I...>) {
    ((ok = ok && (seen[I] || std::get<I>(R::fields).kind != FieldKind::Required ||
                  r.data_error("missing field `" + std::string(std::get<I>(R::fields).name) + "`"))),
     ...);
  }(std::make_index_sequence<n>{});
  (void)type_name;
  return ok;
}

/// The elements of a record's array form, the '[' already consumed. Element k of
/// the record stands at position first_index + k of the array; `expectation()`
/// names the record in a length error.
template <class T, class R, class Expectation>
bool read_record_elements(Reader& r, T& out, size_t first_index, const Expectation& expectation) {
  constexpr size_t n = field_count<R>();
  // Elements read so far. Until the array ends it equals the position of the field being handled.
  size_t count = 0;
  bool ok = true;
  // Set once the ']' has been met before every field had its element. next_element() must not be
  // called again after that.
  bool ended = false;
  [&]<size_t... I>(std::index_sequence<I...>) {
    // Runs once for each field in declaration order. The fold that calls it cannot be left early,
    // so `ok` and `ended` turn the remaining calls into checks or into nothing.
    auto one = [&](const auto& f, size_t position) {
      if (!ok || ended) {
        // Fields after the end still need a look, because a defaulted field may be followed by one
        // that is not. Unlike in the object form, a missing optional field is an error here; only
        // defaulted ones may be absent.
        if (ok && ended && f.kind != FieldKind::Defaulted) {
          // Example: fields A (required), B (defaulted), C (required) and an array of one element.
          // The end is met at B without an error; at C the position is 2 and the count 1, so the
          // message says 2 or 1 depending on the record's switch.
          size_t shown = length_names_position<R>() ? position : count;
          ok = r.data_error("invalid length " + std::to_string(shown) + ", expected " +
                            expectation());
        }
        return;
      }
      if (!r.next_element()) {
        if (r.failed()) {
          ok = false;
          return;
        }
        ended = true;
        // The end is found at this very field, so count and position are equal and the record's
        // switch makes no difference.
        if (f.kind != FieldKind::Defaulted) {
          ok = r.data_error("invalid length " + std::to_string(count) + ", expected " +
                            expectation());
        }
        return;
      }
      // In the array form of a tagged choice the tag takes index 0, so first_index is 1 there and
      // the path still shows the true place in the array.
      r.push_index(first_index + count);
      ok = Codec<typename std::remove_cvref_t<decltype(f)>::member_type>::read(r, out.*(f.member));
      if (ok) r.pop();
      ++count;
    };
    (void)one;  // a record without fields
    (one(std::get<I>(R::fields), I), ...);
  }(std::make_index_sequence<n>{});
  if (!ok) return false;
  // Every field has its element, but the ']' has not been consumed yet; this extra next_element()
  // does that or finds an element too many.
  if (!ended) {
    if (r.next_element()) {
      if constexpr (extra_elements_trail<R>()) return r.data_error("trailing characters");
      // Stops at the first extra element, so the length shown is one more than the fields however
      // long the array is. For a tagged choice the tag is not counted.
      return r.data_error("invalid length " + std::to_string(count + 1) + ", expected " +
                          expectation());
    }
    if (r.failed()) return false;
  }
  return true;
}

// Expects the reader to stand at an array. The expectation is passed as a function so that its
// string is made only for an error.
template <class T, class R>
bool read_record_array(Reader& r, T& out, std::string_view type_name) {
  if (!r.begin_array()) return false;
  return read_record_elements<T, R>(
      r, out, 0, [&] { return expected_struct_len(type_name, field_count<R>()); });
}

/// A tagged choice takes the array form (the tag first, then the variant's
/// values) only when its declaration says `array_form = true`.
template <class D>
constexpr bool tagged_array_form() {
  if constexpr (requires { D::array_form; }) return D::array_form;
  else return false;
}

// Writes key and value together or neither: the omit test comes first, because a key once written
// would be left without its value.
template <class T, class F>
void write_field(Writer& w, const T& v, const F& field) {
  const auto& m = v.*(field.member);
  // A field without an omit function is written whatever its value.
  if (field.omit != nullptr && field.omit(m)) return;
  w.static_key(field.name);
  Codec<typename F::member_type>::write(w, m);
}

// Gives the writer of each field one signature, so that write_fields() can call them in an order
// held in an array.
template <class T, class R, size_t I>
void write_field_number(Writer& w, const T& v) {
  write_field(w, v, std::get<I>(R::fields));
}

/// The positions of R's fields in ascending byte order of their names,
/// equal names in declaration order.
template <class R>
constexpr auto fields_in_key_order() {
  constexpr size_t n = field_count<R>();
  constexpr auto names = field_names<R>();
  std::array<uint16_t, n> order{};
  // An insertion sort that runs at compile time. Names "dir", "bar", "time" give [0], then [1, 0]
  // as "bar" moves in front, then [1, 0, 2]. The strict `<` stops at an equal name, which keeps
  // equal names in declaration order.
  for (size_t i = 0; i < n; ++i) {
    size_t j = i;
    for (; j > 0 && names[i] < names[order[j - 1]]; --j) order[j] = order[j - 1];
    order[j] = static_cast<uint16_t>(i);
  }
  return order;
}

/// Whether no two of R's fields share a name.
template <class R>
constexpr bool field_names_distinct() {
  constexpr auto names = field_names<R>();
  constexpr auto order = fields_in_key_order<R>();
  // After sorting, equal names stand side by side, so comparing neighbours is enough.
  for (size_t i = 1; i < order.size(); ++i) {
    if (names[order[i - 1]] == names[order[i]]) return false;
  }
  return true;
}

/// Writes R's fields of `v`: in declaration order into text; in key order
/// into a built object, so that it need not sort them when it closes.
template <class T, class R>
void write_fields(Writer& w, const T& v) {
  constexpr size_t n = field_count<R>();
  if constexpr (n > 1) {
    // With a single field both orders are the same, so only larger records carry the table and the
    // sorted order.
    if (w.builds_value()) {
      static constexpr auto order = fields_in_key_order<R>();
      // `order` is walked at run time while a field index must be a compile-time constant; the
      // table of functions bridges the two.
      static constexpr auto writers = []<size_t... I>(std::index_sequence<I...>) {
        return std::array<void (*)(Writer&, const T&), n>{&write_field_number<T, R, I>...};
      }(std::make_index_sequence<n>{});
      for (const uint16_t i : order) writers[i](w, v);
      return;
    }
  }
  // Declaration order, for text. Compact text of records has its own route in write_record_text(),
  // so what arrives here from write_record() is pretty text, or a built object of at most one
  // field.
  std::apply(
      [&](const auto&... f) {
        auto one = [&](const auto& field) {
          const auto& m = v.*(field.member);
          if (field.omit != nullptr && field.omit(m)) return;
          w.static_key(field.name);
          Codec<typename std::remove_cvref_t<decltype(field)>::member_type>::write(w, m);
        };
        (void)one;
        (one(f), ...);
      },
      R::fields);
}

/// A type whose codec writes its compact text straight into a run:
/// `text_room(v)`, the most bytes the text of `v` takes (escapes aside, see
/// put_quoted), and `put_text(run, o, v)`, which writes it at `o` and gives
/// its end. A codec of one's own may give both too.
template <class T>
concept DirectText = requires(const T& v, TextRun& run, char* o) {
  { Codec<T>::text_room(v) } -> std::same_as<size_t>;
  { Codec<T>::put_text(run, o, v) } -> std::same_as<char*>;
};

/// "null" at `o`; gives the end.
inline char* put_null(char* o) {
  std::memcpy(o, "null", 4);
  return o + 4;
}

/// text_room() and put_text() of a value that holds a `T` or nothing (an
/// optional, a box, a shared pointer): the text of what it holds, or null.
template <class T, class Holder>
size_t held_text_room(const Holder& v) {
  // An empty holder needs the four bytes of `null`.
  return v ? Codec<T>::text_room(*v) : 4;
}
template <class T, class Holder>
char* put_held_text(TextRun& run, char* o, const Holder& v) {
  return v ? Codec<T>::put_text(run, o, *v) : put_null(o);
}

/// `,"name":` of field I of R, escaped, as a constant.
template <class R, size_t I>
inline constexpr auto member_key_text = [] {
  constexpr std::string_view name = std::get<I>(R::fields).name;
  // The quoted name plus two bytes, one for the comma and one for the colon: the name "bar" gives
  // `,"bar":`, 7 bytes.
  std::array<char, quoted_size(name) + 2> t{};
  t[0] = ',';
  quote_into(name, t.data() + 1);
  t[t.size() - 1] = ':';
  return t;
}();

/// The most bytes R's fields of `v` take in compact text, each with its
/// separator, its key and its value; a value the writer writes for itself
/// (a list, a record, a codec of one's own) counts for nothing.
template <class T, class R>
size_t fields_text_room(const T& v) {
  return [&]<size_t... I>(std::index_sequence<I...>) {
    // The index comes in as a type, which keeps it a constant inside the lambda; a plain parameter
    // could not be used in std::get or `if constexpr`.
    auto one = [&]<size_t K>(std::integral_constant<size_t, K>) -> size_t {
      constexpr auto& f = std::get<K>(R::fields);
      using M = typename std::remove_cvref_t<decltype(f)>::member_type;
      // Fields that will be omitted are counted too, so the sum is an upper bound and not the
      // exact size.
      size_t n = member_key_text<R, K>.size();
      if constexpr (DirectText<M>) n += Codec<M>::text_room(v.*(f.member));
      return n;
    };
    (void)one;  // a record without fields
    return (size_t{0} + ... + one(std::integral_constant<size_t, I>{}));
  }(std::make_index_sequence<field_count<R>()>{});
}

/// Writes field I of R of `v` at `o` as `,"key":value` unless its option
/// leaves it out; gives the end. A value the run cannot write straight is
/// written through `w`, the run paused around it.
template <class T, class R, size_t I>
char* write_field_text(Writer& w, TextRun& run, char* o, const T& v) {
  constexpr auto& f = std::get<I>(R::fields);
  using M = typename std::remove_cvref_t<decltype(f)>::member_type;
  const M& m = v.*(f.member);
  // Returning `o` unchanged leaves no trace of the field, not even its comma, since the comma is
  // part of the key constant.
  if (f.omit != nullptr && f.omit(m)) return o;
  constexpr auto& key = member_key_text<R, I>;
  std::memcpy(o, key.data(), key.size());
  o += key.size();
  if constexpr (DirectText<M>) {
    return Codec<M>::put_text(run, o, m);
  } else {
    // From here the nested codec writes through `w`, so the pointer held before the pause is out
    // of date. Writing must go on from the one resume() returns.
    run.pause(o);
    // The comma and the key are already in the text. With a comma still due, the nested codec
    // would put one between the colon and the value, as in `"key":,[`.
    TextAccess::set_comma_due(w, false);
    Codec<M>::write(w, m);
    return run.resume();
  }
}

/// R's fields of `v`, each as `,"key":value`, from `o` on; gives the end.
template <class T, class R>
char* write_fields_text(Writer& w, TextRun& run, char* o, const T& v) {
  // `o` is handed from field to field in declaration order; each writer starts where the one
  // before it ended.
  [&]<size_t... I>(std::index_sequence<I...>) {
    ((o = write_field_text<T, R, I>(w, run, o, v)), ...);
  }(std::make_index_sequence<field_count<R>()>{});
  return o;
}

/// A record in compact text: every field is written with a comma before it,
/// and the first comma, if any, becomes the opening brace.
template <class T, class R>
void write_record_text(Writer& w, std::string& text, const T& v) {
  // The 3 bytes are the comma before the record, the opening brace and the closing brace. An empty
  // record after a sibling, `,{}`, uses all three.
  TextRun run(text, 3 + fields_text_room<T, R>(v));
  char* o = run.start();
  // This comma separates the record from the value before it and must stay outside the part whose
  // first comma is replaced.
  if (TextAccess::comma_due(w)) *o++ = ',';
  // Kept as an offset and not as a pointer, because the text may move to a larger buffer while the
  // fields are written.
  const size_t open_at = run.offset(o);
  o = write_fields_text<T, R>(w, run, o, v);
  // Nothing was written when the record has no fields or all were omitted, so there is no comma to
  // replace and the brace is added. Otherwise `,"bar":3,"time":60` becomes `{"bar":3,"time":60`,
  // and the closing brace follows.
  if (run.offset(o) == open_at) *o++ = '{';
  else *run.at(open_at) = '{';
  *o++ = '}';
  run.finish(o);
  // The record is a complete value now, so whatever follows it in the same list or object needs a
  // comma first.
  TextAccess::set_comma_due(w, true);
}

template <class T, class R>
void write_record(Writer& w, const T& v) {
  if (std::string* text = TextAccess::compact_text(w)) return write_record_text<T, R>(w, *text, v);
  // The count is an upper limit, since omitted fields are included in it.
  w.begin_object(field_count<R>());
  write_fields<T, R>(w, v);
  // Closing in key order relies on write_fields() having written sorted, distinct keys. A record
  // that declares a name twice takes the general close instead.
  if constexpr (field_names_distinct<R>()) w.end_object_in_key_order();
  else w.end_object();
}

/// `{"tag_key":` of a tagged choice, escaped, as a constant.
template <class D>
inline constexpr auto tag_key_text = [] {
  // Starts with the opening brace itself. A tagged choice always has its tag as first member, so
  // no comma has to be turned into a brace afterwards.
  std::array<char, quoted_size(D::tag_key) + 2> t{};
  t[0] = '{';
  quote_into(D::tag_key, t.data() + 1);
  t[t.size() - 1] = ':';
  return t;
}();

}  // namespace detail

// ---------------------------------------------------------------------------
// Codecs

template <>
struct Codec<bool> {
  static constexpr std::string_view expecting = "a boolean";
  static bool read(Reader& r, bool& out) {
    // The kind is checked before anything is consumed, so a wrong type is reported as such. On
    // Error the Reader already holds the cause, and a plain false keeps it.
    auto k = r.peek();
    if (k == Reader::Next::True || k == Reader::Next::False) return r.read_bool(out);
    if (k == Reader::Next::Error) return false;
    return r.invalid_type(expecting);
  }
  static void write(Writer& w, bool v) { w.boolean(v); }
  // The length of `false`, the longer of the two texts.
  static size_t text_room(bool) { return 5; }
  static char* put_text(detail::TextRun&, char* o, bool v) {
    if (v) {
      std::memcpy(o, "true", 4);
      return o + 4;
    }
    std::memcpy(o, "false", 5);
    return o + 5;
  }
};

// Integers of up to 64 bits. bool and the 128-bit types have codecs of their own; plain char is
// left out, so it is not taken for a number by accident of its type.
template <std::integral I>
  requires(!std::is_same_v<I, bool> && !std::is_same_v<I, char> && sizeof(I) <= 8)
struct Codec<I> {
  static constexpr std::string_view expecting = detail::integer_name<I>();
  static bool read(Reader& r, I& out) {
    auto k = r.peek();
    if (k == Reader::Next::Error) return false;
    if (k != Reader::Next::Number) return r.invalid_type(expecting);
    Number n;
    if (!r.read_number(n)) return false;
    switch (n.kind) {
      case Number::Kind::PosInt:
        // Compared as uint64_t, which holds the maximum of every type admitted here. Reading 300
        // into a uint8_t finds 300 > 255 and fails with "invalid value: integer `300`, expected
        // u8".
        if (n.u > static_cast<uint64_t>(std::numeric_limits<I>::max())) {
          return r.data_error("invalid value: integer `" + detail::integer_text(n.u) +
                              "`, expected " + std::string(expecting));
        }
        out = static_cast<I>(n.u);
        return true;
      case Number::Kind::NegInt:
        // No negative number fits an unsigned type, so there is no range to test.
        if constexpr (std::is_unsigned_v<I>) {
          return r.data_error("invalid value: integer `" + detail::integer_text(n.i) +
                              "`, expected " + std::string(expecting));
        } else {
          // Only the lower bound matters for a negative number: -129 is refused for int8_t, -128
          // passes.
          if (n.i < static_cast<int64_t>(std::numeric_limits<I>::min())) {
            return r.data_error("invalid value: integer `" + detail::integer_text(n.i) +
                                "`, expected " + std::string(expecting));
          }
          out = static_cast<I>(n.i);
          return true;
        }
      case Number::Kind::Float:
        // A number the reader classes as floating point is refused even when its value is whole;
        // nothing is rounded or cut.
        return r.data_error("invalid type: floating point `" + detail::float_text(n.f) +
                            "`, expected " + std::string(expecting));
    }
    return false;
  }
  static void write(Writer& w, I v) {
    if constexpr (std::is_signed_v<I>) w.i64(v);
    else w.u64(v);
  }
  // 20 bytes: the digits of 2^64 - 1, or the sign and digits of -2^63.
  static size_t text_room(I) { return 20; }
  // The room for 20 bytes must already be there: the text is written without any check of the run.
  static char* put_text(detail::TextRun&, char* o, I v) {
    if constexpr (std::is_signed_v<I>) {
      if (v < 0) {
        *o++ = '-';
        // The magnitude is taken in unsigned arithmetic, since negating the lowest value of a
        // signed type would overflow. For -5 the cast gives 2^64 - 5, and 0 minus that wraps to 5;
        // -2^63 gives 2^63 the same way.
        return detail::put_decimal(o, 0 - static_cast<uint64_t>(v));
      }
    }
    return detail::put_decimal(o, static_cast<uint64_t>(v));
  }
};

template <>
struct Codec<unsigned __int128> {
  static constexpr std::string_view expecting = "u128";
  static bool read(Reader& r, unsigned __int128& out);
  static void write(Writer& w, unsigned __int128 v) { w.u128(v); }
  // 2^128 - 1 has 39 digits, so one byte is spare.
  static size_t text_room(unsigned __int128) { return 40; }
  static char* put_text(detail::TextRun&, char* o, unsigned __int128 v);
};
template <>
struct Codec<__int128> {
  static constexpr std::string_view expecting = "i128";
  static bool read(Reader& r, __int128& out);
  static void write(Writer& w, __int128 v) { w.i128(v); }
  // The sign and the 39 digits of -2^127, the longest value.
  static size_t text_room(__int128) { return 40; }
  static char* put_text(detail::TextRun&, char* o, __int128 v);
};

template <>
struct Codec<double> {
  static constexpr std::string_view expecting = "f64";
  static bool read(Reader& r, double& out) {
    auto k = r.peek();
    if (k == Reader::Next::Error) return false;
    if (k != Reader::Next::Number) return r.invalid_type(expecting);
    Number n;
    if (!r.read_number(n)) return false;
    // Taken whatever the number's kind, so an integer in the text is accepted for a double, while
    // the integer codecs refuse a floating-point number.
    out = n.f;
    return true;
  }
  static void write(Writer& w, double v) { w.f64(v); }
  // Must not be smaller than the longest text format_double() writes, as put_text() gives it no
  // limit.
  static size_t text_room(double) { return 32; }
  static char* put_text(detail::TextRun&, char* o, double v) {
    // JSON has no text for NaN or the infinities. The null written instead reads back into an
    // optional double as no value, but a plain double refuses it as a wrong type.
    if (!std::isfinite(v)) [[unlikely]] return detail::put_null(o);
    return o + format_double(v, o);
  }
};

template <>
struct Codec<std::string> {
  static constexpr std::string_view expecting = "a string";
  static bool read(Reader& r, std::string& out) {
    auto k = r.peek();
    if (k == Reader::Next::Error) return false;
    if (k != Reader::Next::String) return r.invalid_type(expecting);
    std::string_view s;
    if (!r.read_string(s)) return false;
    out.assign(s);
    return true;
  }
  static void write(Writer& w, const std::string& v) { w.string(v); }
  // The text and its two quotes. Escapes are not foreseen here, which is why put_text() passes the
  // run on to put_quoted().
  static size_t text_room(const std::string& v) { return v.size() + 2; }
  static char* put_text(detail::TextRun& run, char* o, const std::string& v) {
    return detail::put_quoted(run, o, v);
  }
};

// Reads and writes exactly as std::string does, so a member can change between the two types
// without changing the JSON.
template <>
struct Codec<short_text::ShortText> {
  static constexpr std::string_view expecting = "a string";
  static bool read(Reader& r, short_text::ShortText& out) {
    auto k = r.peek();
    if (k == Reader::Next::Error) return false;
    if (k != Reader::Next::String) return r.invalid_type(expecting);
    std::string_view s;
    if (!r.read_string(s)) return false;
    out.assign(s);
    return true;
  }
  static void write(Writer& w, const short_text::ShortText& v) { w.string(v.view()); }
  static size_t text_room(const short_text::ShortText& v) { return v.size() + 2; }
  static char* put_text(detail::TextRun& run, char* o, const short_text::ShortText& v) {
    return detail::put_quoted(run, o, v.view());
  }
};

// Takes any kind of value, so there is no check of the kind. It has no put_text(), so lists of
// values and members of this type are written through the Writer.
template <>
struct Codec<Value> {
  static constexpr std::string_view expecting = "any valid JSON value";
  static bool read(Reader& r, Value& out) { return r.read_value(out); }
  static void write(Writer& w, const Value& v) { w.value(v); }
};

template <class T>
struct Codec<std::optional<T>> {
  // The inner type's own text: an error about a wrong type does not mention that null would have
  // been accepted.
  static constexpr std::string_view expecting = Codec<T>::expecting;
  static bool read(Reader& r, std::optional<T>& out) {
    auto k = r.peek();
    if (k == Reader::Next::Error) return false;
    if (k == Reader::Next::Null) {
      out.reset();
      // Even a null has to be consumed, or the reader would stay in front of it.
      return r.read_null();
    }
    // Starts from a fresh default value, so nothing of an earlier content remains. If the read
    // then fails, `out` is left holding a partly read value.
    out.emplace();
    return Codec<T>::read(r, *out);
  }
  static void write(Writer& w, const std::optional<T>& v) {
    if (v) Codec<T>::write(w, *v);
    else w.null();
  }
  // Present only when the inner type has a direct text, so an optional of a list or a record does
  // not count as DirectText and is written through the Writer.
  static size_t text_room(const std::optional<T>& v)
    requires detail::DirectText<T>
  {
    return detail::held_text_room<T>(v);
  }
  static char* put_text(detail::TextRun& run, char* o, const std::optional<T>& v)
    requires detail::DirectText<T>
  {
    return detail::put_held_text<T>(run, o, v);
  }
};

// The same JSON as std::optional: null for an empty box, else the value itself.
template <class T>
struct Codec<boxed::Boxed<T>> {
  static constexpr std::string_view expecting = Codec<T>::expecting;
  static bool read(Reader& r, boxed::Boxed<T>& out) {
    auto k = r.peek();
    if (k == Reader::Next::Error) return false;
    if (k == Reader::Next::Null) {
      out.reset();
      return r.read_null();
    }
    // emplace() replaces any earlier value with a new default one and returns it, so the read
    // fills the box in place.
    return Codec<T>::read(r, out.emplace());
  }
  static void write(Writer& w, const boxed::Boxed<T>& v) {
    if (v) Codec<T>::write(w, *v);
    else w.null();
  }
  static size_t text_room(const boxed::Boxed<T>& v)
    requires detail::DirectText<T>
  {
    return detail::held_text_room<T>(v);
  }
  static char* put_text(detail::TextRun& run, char* o, const boxed::Boxed<T>& v)
    requires detail::DirectText<T>
  {
    return detail::put_held_text<T>(run, o, v);
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static constexpr std::string_view expecting = "a sequence";
  static bool read(Reader& r, std::vector<T>& out) {
    auto k = r.peek();
    if (k == Reader::Next::Error) return false;
    if (k != Reader::Next::Array) return r.invalid_type(expecting);
    // The list replaces what `out` held. On a later error it keeps the elements read up to then,
    // the failing one included.
    out.clear();
    if (!r.begin_array()) return false;
    size_t i = 0;
    while (r.next_element()) {
      r.push_index(i++);
      // The element is created first and read in place, so T must be default constructible.
      out.emplace_back();
      if (!Codec<T>::read(r, out.back())) return false;
      r.pop();
    }
    // next_element() also returns false on an error, so the end of the loop alone does not mean
    // success.
    return !r.failed();
  }
  static void write(Writer& w, const std::vector<T>& v) {
    // The direct route needs both: elements with a direct text and a Writer producing compact
    // text. Otherwise the Writer places the brackets and commas.
    if constexpr (detail::DirectText<T>) {
      if (std::string* text = detail::TextAccess::compact_text(w)) return write_text(w, *text, v);
    }
    w.begin_array();
    for (const auto& e : v) Codec<T>::write(w, e);
    w.end_array();
  }
  // One run for the whole list: every element with a comma before it, the
  // first comma, if any, becoming the opening bracket.
  static void write_text(Writer& w, std::string& text, const std::vector<T>& v) {
    // Enough for an empty list after a sibling: `,[]`. Room for the elements is asked for one by
    // one in the loop.
    detail::TextRun run(text, 3);
    char* o = run.start();
    if (detail::TextAccess::comma_due(w)) *o++ = ',';
    // An offset, because ensure() may move the text and a pointer to this place would then be
    // stale.
    const size_t open_at = run.offset(o);
    for (const auto& e : v) {
      // The 2 extra bytes are this element's comma and the closing bracket; after the last element
      // no more room is asked for. The call comes before the comma is written, and `o` must be
      // replaced by its result.
      o = run.ensure(o, Codec<T>::text_room(e) + 2);
      *o++ = ',';
      o = Codec<T>::put_text(run, o, e);
    }
    // An empty list has no comma to replace and gets its bracket here. For 1 and 2 the text `,1,2`
    // becomes `[1,2` and then `[1,2]`.
    if (run.offset(o) == open_at) *o++ = '[';
    else *run.at(open_at) = '[';
    *o++ = ']';
    run.finish(o);
    detail::TextAccess::set_comma_due(w, true);
  }
};

template <class T>
struct Codec<std::map<std::string, T>> {
  static constexpr std::string_view expecting = "a map";
  static bool read(Reader& r, std::map<std::string, T>& out) {
    auto k = r.peek();
    if (k == Reader::Next::Error) return false;
    if (k != Reader::Next::Object) return r.invalid_type(expecting);
    out.clear();
    if (!r.begin_object()) return false;
    std::string_view key;
    while (r.next_member(key)) {
      // The key is copied because it is needed again after the nested read, when the entry is
      // stored.
      std::string owned(key);
      r.push_owned_key(owned);
      // Read into a local value first, so an entry whose value fails is never added to the map.
      T value{};
      if (!Codec<T>::read(r, value)) return false;
      r.pop();
      // A key that occurs twice is no error here: the later value wins. Records refuse duplicates
      // instead.
      out.insert_or_assign(std::move(owned), std::move(value));
    }
    return !r.failed();
  }
  // std::map iterates in ascending key order, so equal maps give equal text.
  static void write(Writer& w, const std::map<std::string, T>& v) {
    w.begin_object(v.size());
    for (const auto& [key, value] : v) {
      w.key(key);
      Codec<T>::write(w, value);
    }
    w.end_object();
  }
};

// A pair is an array of exactly two elements; both a shorter and a longer one are errors.
template <class A, class B>
struct Codec<std::pair<A, B>> {
  static constexpr std::string_view expecting = "a tuple of size 2";
  static bool read(Reader& r, std::pair<A, B>& out) {
    auto k = r.peek();
    if (k == Reader::Next::Error) return false;
    if (k != Reader::Next::Array) return r.invalid_type(expecting);
    if (!r.begin_array()) return false;
    if (!r.next_element()) {
      // False in both cases: when the reader has already failed its error is kept, and only a
      // proper end of the array gets the length error.
      return !r.failed() && r.data_error("invalid length 0, expected a tuple of size 2");
    }
    r.push_index(0);
    if (!Codec<A>::read(r, out.first)) return false;
    r.pop();
    if (!r.next_element()) {
      return !r.failed() && r.data_error("invalid length 1, expected a tuple of size 2");
    }
    r.push_index(1);
    if (!Codec<B>::read(r, out.second)) return false;
    r.pop();
    // Stops at the third element, so the message says 3 for any longer array. When there is none,
    // this call has consumed the ']'.
    if (r.next_element()) return r.data_error("invalid length 3, expected a tuple of size 2");
    return !r.failed();
  }
  static void write(Writer& w, const std::pair<A, B>& v) {
    w.begin_array();
    Codec<A>::write(w, v.first);
    Codec<B>::write(w, v.second);
    w.end_array();
  }
};

/// Shared immutable data: reading builds it once, copies of the owner share it.
/// No data is written as null, so null reads back as no data.
template <class T>
struct Codec<std::shared_ptr<const T>> {
  static constexpr std::string_view expecting = Codec<T>::expecting;
  static bool read(Reader& r, std::shared_ptr<const T>& out) {
    auto k = r.peek();
    if (k == Reader::Next::Error) return false;
    if (k == Reader::Next::Null) {
      out.reset();
      return r.read_null();
    }
    // Filled through a pointer to non-const and handed over as const only when complete. On a
    // failed read `out` keeps the data it had, unlike an optional.
    auto v = std::make_shared<T>();
    if (!Codec<T>::read(r, *v)) return false;
    out = std::move(v);
    return true;
  }
  static void write(Writer& w, const std::shared_ptr<const T>& v) {
    if (v) Codec<T>::write(w, *v);
    else w.null();
  }
  static size_t text_room(const std::shared_ptr<const T>& v)
    requires detail::DirectText<T>
  {
    return detail::held_text_room<T>(v);
  }
  static char* put_text(detail::TextRun& run, char* o, const std::shared_ptr<const T>& v)
    requires detail::DirectText<T>
  {
    return detail::put_held_text<T>(run, o, v);
  }
};

// Gives no text_room() or put_text(), so a record is not DirectText: as a member or list element
// it goes through write(), which opens a run of its own.
template <IsRecord T>
struct Codec<T> {
  using R = Record<T>;
  static inline const std::string expecting_text = "struct " + std::string(R::name);
  static constexpr std::string_view expecting = R::name;
  // Goes through Compiled<T>, so a record with an extern template declaration has its large body
  // instantiated in one place and not in each file that reads it.
  static bool read(Reader& r, T& out) { return Compiled<T>::read(r, out); }
  static void write(Writer& w, const T& v) { Compiled<T>::write(w, v); }

  // The codec itself, compiled where Compiled<T> is.
  static bool read_body(Reader& r, T& out) {
    auto k = r.peek();
    if (k == Reader::Next::Error) return false;
    // The empty skip key says that no key has a special meaning: each one is either a field or
    // unknown.
    if (k == Reader::Next::Object) return detail::read_record_object<T, R>(r, out, R::name, {});
    // The array form is accepted for every record when reading; writing always gives an object.
    if (k == Reader::Next::Array) return detail::read_record_array<T, R>(r, out, R::name);
    return r.invalid_type(expecting_text);
  }
  static void write_body(Writer& w, const T& v) { detail::write_record<T, R>(w, v); }
};

// An enumeration is written as its text. It is read from the text or from an object with the text
// as its only key and null as value: "up" or {"up":null}.
template <IsEnum E>
struct Codec<E> {
  using D = Enum<E>;
  static constexpr std::string_view expecting = D::name;
  static constexpr auto texts = [] {
    std::array<std::string_view, std::size(D::values)> t{};
    for (size_t i = 0; i < t.size(); ++i) t[i] = D::values[i].text;
    return t;
  }();
  // Made once and never freed, so that built values may view them.
  static const std::string* kept_texts() {
    // A local static is initialised once, on the first call, even when several threads arrive
    // together.
    static const std::string* const kept = detail::keep_strings(texts.data(), texts.size());
    return kept;
  }
  // Compares byte by byte, with no folding of case. On a mismatch the error lists the accepted
  // texts and `out` keeps its value.
  static bool match(Reader& r, std::string_view s, E& out) {
    for (const auto& v : D::values) {
      if (v.text == s) {
        out = v.value;
        return true;
      }
    }
    return r.data_error(detail::unknown_variant(s, texts.data(), texts.size()));
  }
  static bool read(Reader& r, E& out) {
    auto k = r.peek();
    if (k == Reader::Next::Error) return false;
    if (k == Reader::Next::String) {
      std::string_view s;
      if (!r.read_string(s)) return false;
      return match(r, s, out);
    }
    if (k == Reader::Next::Object) {
      if (!r.begin_object()) return false;
      std::string_view key;
      // An empty object names no value at all.
      if (!r.next_member(key)) {
        return !r.failed() && r.syntax_error("expected value");
      }
      std::string text(key);
      if (!match(r, text, out)) return false;
      auto vk = r.peek();
      if (vk == Reader::Next::Error) return false;
      // The values carry no data, so null is the only thing allowed behind the name.
      if (vk != Reader::Next::Null) return r.invalid_type("unit variant");
      if (!r.read_null()) return false;
      // This call consumes the closing brace; a second member is an error.
      if (r.next_member(key)) return r.syntax_error("expected `}`");
      return !r.failed();
    }
    // Neither a text nor an object: no enumeration reader can start here.
    return r.syntax_error("expected value");
  }
  static void write(Writer& w, E v) {
    for (size_t i = 0; i < std::size(D::values); ++i) {
      if (D::values[i].value == v) {
        // A built value may keep a view of the string, so it gets one that lives as long as the
        // program; text output copies the characters at once.
        if (w.builds_value()) w.static_string(kept_texts()[i]);
        else w.string(D::values[i].text);
        return;
      }
    }
    w.null();
  }

  // Each text quoted and escaped when compiling, in slots of one width, so
  // that a value is one copy of a known size ("null" for a value that has
  // no text).
  static constexpr size_t kQuotedWidth = [] {
    // Starts at 4, the length of `null`, so the extra slot fits even if the declared texts were
    // all shorter.
    size_t n = 4;
    for (const auto& d : D::values) n = std::max(n, detail::quoted_size(d.text));
    return n;
  }();
  struct Quoted {
    std::array<char, kQuotedWidth> text{};
    size_t size = 0;
  };
  static constexpr auto quoted = [] {
    // One slot more than there are values; the last is for a value without a text.
    std::array<Quoted, std::size(D::values) + 1> q{};
    for (size_t i = 0; i < std::size(D::values); ++i) {
      detail::quote_into(D::values[i].text, q[i].text.data());
      q[i].size = detail::quoted_size(D::values[i].text);
    }
    q.back().text = {'n', 'u', 'l', 'l'};
    q.back().size = 4;
    return q;
  }();
  static size_t text_room(E) { return kQuotedWidth; }
  static char* put_text(detail::TextRun&, char* o, E v) {
    // When nothing matches, `i` stops at the number of values, which is exactly the index of the
    // null slot.
    size_t i = 0;
    while (i < std::size(D::values) && D::values[i].value != v) ++i;
    // Copies the full width and then moves on by the true length only; later output overwrites the
    // rest. For the texts "up" and "down" the width is 6: "up" copies 6 bytes and advances 4. This
    // is why text_room() must give the width and not the length.
    std::memcpy(o, quoted[i].text.data(), kQuotedWidth);
    return o + quoted[i].size;
  }
};

/// The text of an enumeration value.
template <IsEnum E>
std::string_view enum_text(E v) {
  // An empty view is the answer for a value the declaration does not list.
  for (const auto& d : Enum<E>::values) {
    if (d.value == v) return d.text;
  }
  return {};
}
/// The enumeration value of a text, or nothing.
template <IsEnum E>
std::optional<E> enum_from_text(std::string_view s) {
  for (const auto& d : Enum<E>::values) {
    if (d.text == s) return d.value;
  }
  return std::nullopt;
}

// A variant whose alternatives are records, written as one object with a tag that names the
// alternative. D::tags must stand in the order of the alternatives, because tag index and variant
// index are used as the same number.
template <IsTagged T>
struct Codec<T> {
  using D = Tagged<T>;
  using V = typename D::variant_type;
  static inline const std::string expecting_text =
      "internally tagged enum " + std::string(D::name);
  static constexpr std::string_view expecting = D::name;
  static bool read(Reader& r, T& out) { return Compiled<T>::read(r, out); }
  static void write(Writer& w, const T& v) { Compiled<T>::write(w, v); }

  // The codec itself (read_body, write_body), compiled where Compiled<T> is.
  template <size_t I>
  static bool read_alt(Reader& r, V& out) {
    using A = std::variant_alternative_t<I, V>;
    // A new alternative with its default values, so fields absent from the input do not take over
    // anything from what `out` held.
    A alt{};
    if (!detail::read_record_object<A, Record<A>>(r, alt, Record<A>::name, D::tag_key)) {
      return false;
    }
    // Assigned only after a full read; on failure `out` keeps its former alternative.
    out = std::move(alt);
    return true;
  }

  template <size_t I>
  static bool read_alt_elements(Reader& r, V& out) {
    using A = std::variant_alternative_t<I, V>;
    A alt{};
    // The tag was element 0, so the first field stands at index 1. The error text counts only the
    // variant's own fields.
    if (!detail::read_record_elements<A, Record<A>>(r, alt, 1, [] {
          return detail::expected_variant_len(D::name, Record<A>::name,
                                              detail::field_count<Record<A>>());
        })) {
      return false;
    }
    out = std::move(alt);
    return true;
  }

  /// The array form: the tag, then the variant's values in declaration order.
  static bool read_array(Reader& r, T& out) {
    if (!r.begin_array()) return false;
    if (!r.next_element()) {
      if (r.failed()) return false;
      // An empty array lacks the tag, and the error is the same as for an object without one.
      return r.data_error("missing field `" + std::string(D::tag_key) + "`");
    }
    r.push_index(0);
    auto k = r.peek();
    if (k == Reader::Next::Error) return false;
    if (k != Reader::Next::String) return r.invalid_type("variant identifier");
    std::string_view s;
    if (!r.read_string(s)) return false;
    // Copied before the reader moves on to the elements behind the tag.
    std::string tag(s);
    r.pop();
    // The number of tags, which is no valid index, stands for "not found".
    size_t idx = D::tags.size();
    for (size_t i = 0; i < D::tags.size(); ++i) {
      if (D::tags[i] == tag) idx = i;
    }
    if (idx == D::tags.size()) {
      return r.data_error(detail::unknown_variant(tag, D::tags.data(), D::tags.size()));
    }
    V& v = static_cast<V&>(out);
    bool ok = false;
    // Turns the run-time index into a compile-time one. The fold stops at the matching alternative
    // because of the `true` after the comma, whether or not the read succeeded; the result itself
    // is in `ok`.
    [&]<size_t... I>(std::index_sequence<I...>) {
      (void)((idx == I ? (ok = read_alt_elements<I>(r, v), true) : false) || ...);
    }(std::make_index_sequence<std::variant_size_v<V>>{});
    return ok;
  }

  static bool read_body(Reader& r, T& out) {
    auto k = r.peek();
    if (k == Reader::Next::Error) return false;
    if constexpr (detail::tagged_array_form<D>()) {
      if (k == Reader::Next::Array) return read_array(r, out);
    }
    if (k != Reader::Next::Object) return r.invalid_type(expecting_text);
    std::string tag;
    bool found = false;
    // Looks the tag up without consuming the object, so it may stand anywhere among the members;
    // read_alt() then reads the same object from its start.
    if (!r.find_tag(D::tag_key, tag, found)) return false;
    if (!found) {
      // The object is gone through first, so an error inside it is reported in preference to the
      // missing tag. The unknown tag below is treated the same way.
      if (!r.skip_value()) return false;
      return r.data_error("missing field `" + std::string(D::tag_key) + "`");
    }
    size_t idx = D::tags.size();
    for (size_t i = 0; i < D::tags.size(); ++i) {
      if (D::tags[i] == tag) idx = i;
    }
    if (idx == D::tags.size()) {
      if (!r.skip_value()) return false;
      return r.data_error(detail::unknown_variant(tag, D::tags.data(), D::tags.size()));
    }
    V& v = static_cast<V&>(out);
    bool ok = false;
    [&]<size_t... I>(std::index_sequence<I...>) {
      (void)((idx == I ? (ok = read_alt<I>(r, v), true) : false) || ...);
    }(std::make_index_sequence<std::variant_size_v<V>>{});
    return ok;
  }

  // Made once and never freed, so that built values may view them.
  static const std::string* kept_tags() {
    static const std::string* const kept = detail::keep_strings(D::tags.data(), D::tags.size());
    return kept;
  }
  static void write_body(Writer& w, const T& v) {
    const V& var = static_cast<const V&>(v);
    if (std::string* text = detail::TextAccess::compact_text(w)) return write_text(w, *text, var);
    // std::visit throws std::bad_variant_access for a variant left without a value by an
    // exception.
    std::visit(
        [&](const auto& alt) {
          using A = std::remove_cvref_t<decltype(alt)>;
          // One more than the fields, for the tag.
          w.begin_object(1 + detail::field_count<Record<A>>());
          w.static_key(D::tag_key);
          if (w.builds_value()) {
            w.static_string(kept_tags()[var.index()]);
          } else {
            w.string(D::tags[var.index()]);
          }
          detail::write_fields<A, Record<A>>(w, alt);
          // The general close, not the one for sorted keys: the tag comes first whatever its place
          // in key order would be.
          w.end_object();
        },
        var);
  }
  // The tag first, then the alternative's fields, each with a comma before it.
  static void write_text(Writer& w, std::string& text, const V& var) {
    std::visit(
        [&](const auto& alt) {
          using A = std::remove_cvref_t<decltype(alt)>;
          constexpr auto& key = detail::tag_key_text<D>;
          const std::string_view tag = D::tags[var.index()];
          // Counted in order: the leading comma and the closing brace, the brace with the tag's
          // key, the tag and its two quotes, then the fields.
          detail::TextRun run(text, 2 + key.size() + tag.size() + 2 +
                                        detail::fields_text_room<A, Record<A>>(alt));
          char* o = run.start();
          if (detail::TextAccess::comma_due(w)) *o++ = ',';
          std::memcpy(o, key.data(), key.size());
          o = detail::put_quoted(run, o + key.size(), tag);
          // The fields bring their own commas, which here follow the tag and stay as they are.
          // Without any field the object simply closes after the tag.
          o = detail::write_fields_text<A, Record<A>>(w, run, o, alt);
          *o++ = '}';
          run.finish(o);
          detail::TextAccess::set_comma_due(w, true);
        },
        var);
  }
};

template <class T>
bool Compiled<T>::read(Reader& r, T& out) {
  // Must call read_body(): Codec<T>::read() leads back to this function, so calling it here would
  // never end.
  return Codec<T>::read_body(r, out);
}
template <class T>
void Compiled<T>::write(Writer& w, const T& v) {
  // write_body() for the same reason.
  Codec<T>::write_body(w, v);
}

template <class T>
Expected<T> from_text(std::string_view text) {
  Reader r(text);
  T out{};
  // finish() runs only after a successful read and makes anything left over behind the value an
  // error, so "1 2" is no integer.
  if (!Codec<T>::read(r, out) || !r.finish()) return std::unexpected(r.error());
  return out;
}

template <class T>
Expected<T> from_value(const Value& value) {
  Reader r(value);
  T out{};
  // No finish() here: the reader was given one value, which has no text behind it.
  if (!Codec<T>::read(r, out)) return std::unexpected(r.error());
  return out;
}

}  // namespace zu225_vavivavu::platform::json
