#pragma once
// The declarations of the JSON record layer: every record of the system is
// read and written under one set of rules, from a declaration made once.
//
// Declaring a record (keys in declaration order; that order is the array form
// and the writing order):
//
//   struct TimeRange { std::optional<std::string> from; std::optional<std::string> to; };
//   template <> struct json::Record<TimeRange> {
//     static constexpr std::string_view name = "TimeRange";
//     static constexpr auto fields = json::fields(
//         json::optional("from", &TimeRange::from),
//         json::optional("to", &TimeRange::to).omit_if_none());
//   };
//
// Field kinds:
//   required(k, &T::m)   must be present (object and array form).
//   optional(k, &T::m)   a std::optional member; absent or null in an object give
//                        none; in the array form the position must be present.
//   defaulted(k, &T::m)  absent keeps the member's initializer (the default); null
//                        is refused unless the member is a std::optional; in the
//                        array form it may be left off at the end.
// A member of type Value is free-form. Writing options: omit_if_none(),
// omit_if_empty(), omit_if_zero(), omit_if_false() or omit_if(predicate).
// `static constexpr bool deny_unknown = true;` in a declaration refuses keys the
// record does not name. `static constexpr bool length_names_position = true;`
// makes a too-short array form report the position of the first missing
// required member rather than the number of values read (the two differ only
// when a defaulted member left off at the end stands before a required one).
// `static constexpr bool extra_elements_trail = true;` refuses an array form
// with more values than the record has fields as "trailing characters" (a data
// error at the record's path) rather than with an invalid length.
//
// Enumerations: `Enum<E>` with `name` and `values`, an array of
// json::variant(E::X, "text") in declaration order. Internally tagged choices:
// `Tagged<T>` with `name`, `tag_key` ("type"), `using variant_type =
// std::variant<...>` (T is or derives from it) and `tags`, the tag of each
// alternative; every alternative is a Record. With `static constexpr bool
// array_form = true;` a choice is also read from an array: the tag, then the
// variant's values ("struct variant Choice::Variant with n elements" when short).
//
// Other member types: bool, integers (8 to 64 bits; 128 bits too), double,
// std::string, short_text::ShortText, std::optional, boxed::Boxed,
// std::vector, std::map<std::string, T> (the later of two equal keys wins),
// std::pair, std::shared_ptr<const T> and Value. A type of one's own gets a
// `Codec<T>` specialization with read(Reader&, T&), write(Writer&, const T&)
// and `expecting`; with text_room and put_text as well (detail::DirectText),
// a record's compact text takes its text without a call on the writer.
//
// This part holds only the declarations: a header that declares its records
// (and `extern template struct Compiled<X>;`) includes it alone; the codecs
// that read and write them are platform/json/codecs.hpp.

#include <concepts>
#include <cstddef>
#include <string_view>
#include <tuple>

#include "zu225_vavivavu/platform/json/error.hpp"

namespace zu225_vavivavu::platform::json {

class Value;
class Reader;
class Writer;

template <class T>
struct Record;  // specialise: name, fields [, deny_unknown]
template <class T>
struct Enum;  // specialise: name, values
template <class T>
struct Tagged;  // specialise: name, tag_key, variant_type, tags
template <class T, class = void>
struct Codec;  // the reader and writer of one type

/// The reader and writer of a record or a tagged choice, defined out of line
/// so that they need not be compiled in every file that reads or writes one.
/// A header that declares a record adds `extern template struct
/// Compiled<X>;`, and one .cpp of the library that owns the record holds
/// `template struct Compiled<X>;`: a file that reads an X, or a record with
/// an X inside, then calls that one copy instead of compiling X's codec (and
/// the codecs of all of X's members) again.
template <class T>
struct Compiled {
  static bool read(Reader& r, T& out);
  static void write(Writer& w, const T& v);
};

enum class FieldKind { Required, Optional, Defaulted };

template <class Owner, class Member>
struct Field {
  using owner_type = Owner;
  using member_type = Member;
  std::string_view name;
  Member Owner::*member;
  FieldKind kind;
  bool (*omit)(const Member&) = nullptr;

  constexpr Field omit_if(bool (*pred)(const Member&)) const {
    Field f = *this;
    f.omit = pred;
    return f;
  }
  constexpr Field omit_if_none() const {
    return omit_if([](const Member& m) { return !m.has_value(); });
  }
  constexpr Field omit_if_empty() const {
    return omit_if([](const Member& m) {
      if constexpr (requires { m.has_value(); }) {
        return !m.has_value() || m->empty();
      } else {
        return m.empty();
      }
    });
  }
  constexpr Field omit_if_zero() const {
    return omit_if([](const Member& m) { return m == Member{}; });
  }
  constexpr Field omit_if_false() const {
    return omit_if([](const Member& m) { return !m; });
  }
};

template <class Owner, class Member>
constexpr Field<Owner, Member> required(std::string_view name, Member Owner::*m) {
  return {name, m, FieldKind::Required};
}
template <class Owner, class Member>
constexpr Field<Owner, Member> optional(std::string_view name, Member Owner::*m) {
  return {name, m, FieldKind::Optional};
}
template <class Owner, class Member>
constexpr Field<Owner, Member> defaulted(std::string_view name, Member Owner::*m) {
  return {name, m, FieldKind::Defaulted};
}
template <class... F>
constexpr auto fields(F... f) {
  return std::make_tuple(f...);
}

template <class E>
struct EnumValue {
  E value;
  std::string_view text;
};
template <class E>
constexpr EnumValue<E> variant(E value, std::string_view text) {
  return {value, text};
}

template <class T>
concept IsRecord = requires { Record<T>::name; Record<T>::fields; };
template <class T>
concept IsEnum = requires { Enum<T>::name; Enum<T>::values; };
template <class T>
concept IsTagged = requires {
  Tagged<T>::name;
  Tagged<T>::tags;
  typename Tagged<T>::variant_type;
};

// ---------------------------------------------------------------------------
// Entry points

/// Reads a T from text: one JSON value, only white space after it.
template <class T>
Expected<T> from_text(std::string_view text);
/// Reads a T from a parsed value, with the same rules and paths.
template <class T>
Expected<T> from_value(const Value& value);

}  // namespace zu225_vavivavu::platform::json
