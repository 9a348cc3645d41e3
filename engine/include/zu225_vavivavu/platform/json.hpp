#pragma once
// The JSON record layer. Every record of the system is read and written here,
// under one set of rules, from a declaration made once per record.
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

#include <algorithm>
#include <array>
#include <bit>
#include <bitset>
#include <cmath>
#include <compare>
#include <concepts>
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
#include "zu225_vavivavu/platform/short_text.hpp"

namespace zu225_vavivavu::platform::json {

// ---------------------------------------------------------------------------
// The generic value

class Value;
using Array = std::vector<Value>;

/// The key of an object member: either its own copy of the text or, for the
/// names records are declared with, a view of text in static storage, so that
/// building the value of a record copies none of its field names. Up to 15
/// bytes of an own copy are kept inline. Compared and ordered by its bytes.
class Key {
 public:
  Key() noexcept { set_inline_size(0); }
  Key(std::string_view s) { assign_copy(s); }
  Key(const char* s) : Key(std::string_view(s)) {}
  Key(const std::string& s) : Key(std::string_view(s)) {}
  /// No copy is made: `s` must stay valid and unchanged for as long as the
  /// key or any copy of it lives (a literal, a record's field name, a tag or
  /// an enumeration text).
  static Key of_static(std::string_view s) noexcept { return Key(s, StaticText{}); }
  /// As of_static, for making the key in its place (emplace): a key moved
  /// there right after it was made is read back as 16 bytes at once, which
  /// the processor cannot forward from the narrower stores that wrote it, and
  /// a built object takes one key per member.
  struct StaticText {};
  Key(std::string_view s, StaticText) noexcept { set_pointer(s.data(), s.size(), kStatic); }

  Key(const Key& o) {
    if (o.tag() == kHeap) assign_copy(o.view());
    else std::memcpy(raw_, o.raw_, sizeof raw_);
  }
  Key(Key&& o) noexcept {
    std::memcpy(raw_, o.raw_, sizeof raw_);
    o.set_inline_size(0);
  }
  Key& operator=(const Key& o) {
    if (this != &o) {
      Key copy(o);
      swap(copy);
    }
    return *this;
  }
  Key& operator=(Key&& o) noexcept {
    if (this != &o) {
      release();
      std::memcpy(raw_, o.raw_, sizeof raw_);
      o.set_inline_size(0);
    }
    return *this;
  }
  ~Key() { release(); }
  void swap(Key& o) noexcept {
    unsigned char t[sizeof raw_];
    std::memcpy(t, raw_, sizeof raw_);
    std::memcpy(raw_, o.raw_, sizeof raw_);
    std::memcpy(o.raw_, t, sizeof raw_);
  }

  std::string_view view() const noexcept {
    const unsigned char t = tag();
    if (t <= kMaxInline) return {reinterpret_cast<const char*>(raw_), t};
    const char* p;
    uint32_t n;
    std::memcpy(&p, raw_, sizeof p);
    std::memcpy(&n, raw_ + sizeof p, sizeof n);
    return {p, n};
  }
  operator std::string_view() const noexcept { return view(); }
  operator std::string() const { return std::string(view()); }
  std::string str() const { return std::string(view()); }
  const char* data() const noexcept { return view().data(); }
  size_t size() const noexcept { return view().size(); }
  size_t length() const noexcept { return size(); }
  bool empty() const noexcept { return size() == 0; }
  std::string_view::const_iterator begin() const noexcept { return view().begin(); }
  std::string_view::const_iterator end() const noexcept { return view().end(); }
  char operator[](size_t i) const noexcept { return view()[i]; }
  bool starts_with(std::string_view s) const noexcept { return view().starts_with(s); }
  bool ends_with(std::string_view s) const noexcept { return view().ends_with(s); }
  size_t find(std::string_view s, size_t pos = 0) const noexcept { return view().find(s, pos); }
  size_t find(char c, size_t pos = 0) const noexcept { return view().find(c, pos); }
  std::string_view substr(size_t pos, size_t n = std::string_view::npos) const {
    return view().substr(pos, n);
  }
  int compare(std::string_view s) const noexcept { return view().compare(s); }
  /// Whether the key views static text (no copy of its own).
  bool is_static() const noexcept { return tag() == kStatic; }

  friend bool operator==(const Key& a, const Key& b) noexcept { return a.view() == b.view(); }
  friend bool operator==(const Key& a, std::string_view b) noexcept { return a.view() == b; }
  friend bool operator==(const Key& a, const std::string& b) noexcept { return a.view() == b; }
  friend bool operator==(const Key& a, const char* b) noexcept {
    return a.view() == std::string_view(b);
  }
  friend std::strong_ordering operator<=>(const Key& a, const Key& b) noexcept {
    return a.view() <=> b.view();
  }
  friend std::strong_ordering operator<=>(const Key& a, std::string_view b) noexcept {
    return a.view() <=> b;
  }
  friend std::strong_ordering operator<=>(const Key& a, const std::string& b) noexcept {
    return a.view() <=> std::string_view(b);
  }
  friend std::strong_ordering operator<=>(const Key& a, const char* b) noexcept {
    return a.view() <=> std::string_view(b);
  }

 private:
  // The last byte tells the forms apart: 0 to 15 is the length of inline
  // text; otherwise the first bytes hold a pointer and a 32-bit length.
  static constexpr unsigned char kMaxInline = 15;
  static constexpr unsigned char kStatic = 0x40;
  static constexpr unsigned char kHeap = 0x80;

  unsigned char tag() const noexcept { return raw_[sizeof raw_ - 1]; }
  void set_inline_size(size_t n) noexcept { raw_[sizeof raw_ - 1] = static_cast<unsigned char>(n); }
  void set_pointer(const char* p, size_t n, unsigned char tag) noexcept {
    const auto n32 = static_cast<uint32_t>(n);
    std::memcpy(raw_, &p, sizeof p);
    std::memcpy(raw_ + sizeof p, &n32, sizeof n32);
    raw_[sizeof raw_ - 1] = tag;
  }
  void assign_copy(std::string_view s);
  void release() noexcept {
    if (tag() != kHeap) return;
    char* p;
    std::memcpy(&p, raw_, sizeof p);
    delete[] p;
  }

  alignas(8) unsigned char raw_[16] = {};
};

/// Members sorted by key in ascending byte order, each key once, kept side
/// by side in one block: an object costs one allocation for its members
/// rather than one per member. The interface is the part of std::map's the
/// code uses, with lookup by std::string_view. Unlike a map, inserting or
/// erasing a member moves the others: a reference, pointer or iterator into
/// an object is only good until the object next gains or loses a member.
class Object {
 public:
  using key_type = Key;
  using mapped_type = Value;
  using value_type = std::pair<Key, Value>;
  using size_type = std::size_t;
  using difference_type = std::ptrdiff_t;
  using reference = value_type&;
  using const_reference = const value_type&;
  using iterator = std::vector<value_type>::iterator;
  using const_iterator = std::vector<value_type>::const_iterator;
  using reverse_iterator = std::vector<value_type>::reverse_iterator;
  using const_reverse_iterator = std::vector<value_type>::const_reverse_iterator;

  Object() = default;
  /// Of equal keys the first is kept, as std::map's insert does.
  Object(std::initializer_list<value_type> members);
  template <class It>
  Object(It first, It last) {
    insert(first, last);
  }

  /// Members in any order; of equal keys the later is kept (the way
  /// assigning one after another would). Members already in ascending order
  /// of distinct keys are taken as they are.
  static Object from_members(std::vector<value_type> members);

  iterator begin() { return members_.begin(); }
  iterator end() { return members_.end(); }
  const_iterator begin() const { return members_.begin(); }
  const_iterator end() const { return members_.end(); }
  const_iterator cbegin() const { return members_.cbegin(); }
  const_iterator cend() const { return members_.cend(); }
  reverse_iterator rbegin();
  reverse_iterator rend();
  const_reverse_iterator rbegin() const;
  const_reverse_iterator rend() const;

  bool empty() const;
  size_type size() const;
  void clear();
  void reserve(size_type n);
  void swap(Object& other) noexcept;

  iterator lower_bound(std::string_view key);
  const_iterator lower_bound(std::string_view key) const;
  iterator find(std::string_view key);
  const_iterator find(std::string_view key) const;
  size_type count(std::string_view key) const;
  bool contains(std::string_view key) const;
  /// Throws std::out_of_range when there is no such member, as std::map does.
  Value& at(std::string_view key);
  const Value& at(std::string_view key) const;
  Value& operator[](std::string_view key);

  template <class K, class... Args>
    requires std::convertible_to<const K&, std::string_view>
  std::pair<iterator, bool> try_emplace(K&& key, Args&&... args);
  /// A key and the member's value (what std::map's emplace is given here).
  template <class K, class... Args>
    requires std::convertible_to<const K&, std::string_view>
  std::pair<iterator, bool> emplace(K&& key, Args&&... args) {
    return try_emplace(std::forward<K>(key), std::forward<Args>(args)...);
  }
  template <class K, class V>
    requires std::convertible_to<const K&, std::string_view>
  std::pair<iterator, bool> insert_or_assign(K&& key, V&& value);
  /// As try_emplace and insert_or_assign, with a key that views `key`
  /// without copying it: only for text in static storage (see Key::of_static).
  template <class... Args>
  std::pair<iterator, bool> try_emplace_static(std::string_view key, Args&&... args) {
    return try_emplace(Key::of_static(key), std::forward<Args>(args)...);
  }
  template <class V>
  std::pair<iterator, bool> insert_or_assign_static(std::string_view key, V&& value) {
    return insert_or_assign(Key::of_static(key), std::forward<V>(value));
  }
  std::pair<iterator, bool> insert(value_type member);
  template <class It>
  void insert(It first, It last);
  void insert(std::initializer_list<value_type> members);

  iterator erase(const_iterator pos);
  iterator erase(const_iterator first, const_iterator last);
  size_type erase(std::string_view key);

  friend bool operator==(const Object& a, const Object& b);

 private:
  friend class Writer;
  // Sorts by key, keeping the later of equal keys, without allocating for
  // the few members of a record.
  static void put_in_order(std::vector<value_type>& members);

  std::vector<value_type> members_;
};

/// A parsed JSON value. Non-negative integers, negative integers and floats
/// stay apart: 14, -3 and 14.0 are three different kinds.
class Value {
 public:
  enum class Kind { Null, Bool, PosInt, NegInt, Float, String, Array, Object };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : data_(b) {}
  Value(int v) : Value(static_cast<int64_t>(v)) {}
  Value(int64_t v) {
    if (v < 0) data_ = v; else data_ = static_cast<uint64_t>(v);
  }
  Value(uint64_t v) : data_(v) {}
  Value(double v) : data_(v) {}
  Value(const char* s) : data_(std::in_place_type<std::string>, s) {}
  Value(std::string s) : data_(std::move(s)) {}
  Value(std::string_view s) : data_(std::in_place_type<std::string>, s) {}
  Value(json::Array a) : data_(std::move(a)) {}
  Value(json::Object o) : data_(std::move(o)) {}
  /// A string value that views `s` rather than copying it: `s` must stay
  /// valid and unchanged for as long as the program runs (an enumeration
  /// text or a tag the record layer keeps for good). Reads, compares and
  /// writes as any other string.
  static Value of_static(const std::string& s) noexcept {
    Value v;
    v.data_.emplace<StaticString>(&s);
    return v;
  }

  Kind kind() const {
    const size_t i = data_.index();
    return i == kStaticStringIndex ? Kind::String : static_cast<Kind>(i);
  }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_bool() const { return kind() == Kind::Bool; }
  bool is_number() const {
    return kind() == Kind::PosInt || kind() == Kind::NegInt || kind() == Kind::Float;
  }
  bool is_string() const { return kind() == Kind::String; }
  bool is_array() const { return kind() == Kind::Array; }
  bool is_object() const { return kind() == Kind::Object; }

  /// Each accessor gives nothing when the value is of another kind.
  const bool* as_bool() const { return std::get_if<bool>(&data_); }
  /// A non-negative integer (written without fraction or exponent).
  const uint64_t* as_u64() const { return std::get_if<uint64_t>(&data_); }
  /// A negative integer.
  const int64_t* as_negative_i64() const { return std::get_if<int64_t>(&data_); }
  /// A number written with a fraction or an exponent.
  const double* as_float() const { return std::get_if<double>(&data_); }
  const std::string* as_string() const {
    if (const auto* own = std::get_if<std::string>(&data_)) return own;
    if (const auto* seen = std::get_if<StaticString>(&data_)) return seen->text;
    return nullptr;
  }
  /// Whether the value is a string that views static text (see of_static).
  bool is_static_string() const { return data_.index() == kStaticStringIndex; }
  const json::Array* as_array() const { return std::get_if<json::Array>(&data_); }
  const json::Object* as_object() const { return std::get_if<json::Object>(&data_); }
  json::Array* as_array() { return std::get_if<json::Array>(&data_); }
  json::Object* as_object() { return std::get_if<json::Object>(&data_); }
  /// Any number as a double.
  std::optional<double> as_f64() const;
  /// A member of an object, or nullptr.
  const Value* find(std::string_view key) const;

  /// Equal by kind and content: a string equals another of the same text
  /// whether it owns or views it.
  friend bool operator==(const Value& a, const Value& b) {
    if (a.kind() == Kind::String && b.kind() == Kind::String) {
      return *a.as_string() == *b.as_string();
    }
    return a.data_ == b.data_;
  }

 private:
  struct StaticString {
    const std::string* text;
    friend bool operator==(const StaticString& a, const StaticString& b) {
      return *a.text == *b.text;
    }
  };
  static constexpr size_t kStaticStringIndex = 8;

  std::variant<std::monostate, bool, uint64_t, int64_t, double, std::string, json::Array,
               json::Object, StaticString>
      data_;
};

// (Here, where Value is complete.)
inline Object::reverse_iterator Object::rbegin() { return members_.rbegin(); }
inline Object::reverse_iterator Object::rend() { return members_.rend(); }
inline Object::const_reverse_iterator Object::rbegin() const { return members_.rbegin(); }
inline Object::const_reverse_iterator Object::rend() const { return members_.rend(); }
inline bool Object::empty() const { return members_.empty(); }
inline Object::size_type Object::size() const { return members_.size(); }
inline void Object::clear() { members_.clear(); }
inline void Object::reserve(size_type n) { members_.reserve(n); }
inline void Object::swap(Object& other) noexcept { members_.swap(other.members_); }
inline Object::size_type Object::count(std::string_view key) const {
  return find(key) == end() ? 0 : 1;
}
inline bool Object::contains(std::string_view key) const { return find(key) != end(); }
inline Object::iterator Object::erase(const_iterator pos) { return members_.erase(pos); }
inline Object::iterator Object::erase(const_iterator first, const_iterator last) {
  return members_.erase(first, last);
}
inline Object::iterator Object::lower_bound(std::string_view key) {
  return std::lower_bound(members_.begin(), members_.end(), key,
                          [](const value_type& m, std::string_view k) { return m.first < k; });
}
inline Object::const_iterator Object::lower_bound(std::string_view key) const {
  return std::lower_bound(members_.begin(), members_.end(), key,
                          [](const value_type& m, std::string_view k) { return m.first < k; });
}
inline Object::iterator Object::find(std::string_view key) {
  auto it = lower_bound(key);
  return it != members_.end() && it->first == key ? it : members_.end();
}
inline Object::const_iterator Object::find(std::string_view key) const {
  auto it = lower_bound(key);
  return it != members_.end() && it->first == key ? it : members_.end();
}

template <class It>
void Object::insert(It first, It last) {
  for (; first != last; ++first) insert(value_type(*first));
}

template <class K, class... Args>
  requires std::convertible_to<const K&, std::string_view>
std::pair<Object::iterator, bool> Object::try_emplace(K&& key, Args&&... args) {
  const std::string_view k(key);
  auto it = lower_bound(k);
  if (it != members_.end() && it->first == k) return {it, false};
  it = members_.emplace(it, std::piecewise_construct,
                        std::forward_as_tuple(std::forward<K>(key)),
                        std::forward_as_tuple(std::forward<Args>(args)...));
  return {it, true};
}

template <class K, class V>
  requires std::convertible_to<const K&, std::string_view>
std::pair<Object::iterator, bool> Object::insert_or_assign(K&& key, V&& value) {
  const std::string_view k(key);
  auto it = lower_bound(k);
  if (it != members_.end() && it->first == k) {
    it->second = std::forward<V>(value);
    return {it, false};
  }
  it = members_.emplace(it, std::piecewise_construct,
                        std::forward_as_tuple(std::forward<K>(key)),
                        std::forward_as_tuple(std::forward<V>(value)));
  return {it, true};
}

// ---------------------------------------------------------------------------
// Errors

enum class ErrorClass {
  Syntax,  // not well-formed JSON, or a value no reader of its place can start on
  Data,    // well-formed JSON that does not fit the record
};

struct Error {
  ErrorClass error_class = ErrorClass::Data;
  /// The reader's text without position, e.g. "missing field `x`".
  std::string message;
  /// From the root: member names joined by ".", list positions as "[i]" right
  /// after the list's name, "?" for a step without a name. Empty at the root.
  std::string path;
  /// 1-based line and the column of the last byte read; 0 when the source was a
  /// parsed value.
  size_t line = 0;
  size_t column = 0;

  /// The message with " at line L column C" when read from text.
  std::string text() const;
};

template <class T>
using Expected = std::expected<T, Error>;

/// A number as the JSON text wrote it.
struct Number {
  enum class Kind { PosInt, NegInt, Float };
  Kind kind = Kind::PosInt;
  uint64_t u = 0;  // PosInt
  int64_t i = 0;   // NegInt
  double f = 0;    // Float, and the value of every kind as a double
};

// ---------------------------------------------------------------------------
// Reading

/// Reads one JSON value from text (tracking line and column) or from a parsed
/// Value, and keeps the path of the value being read. Every call that returns
/// bool returns false once an error has been recorded; the first error stays.
class Reader {
 public:
  enum class Next { Null, False, True, Number, String, Array, Object, Error };

  static constexpr size_t kMaxDepth = 128;

  /// `text` must outlive the reader.
  explicit Reader(std::string_view text);
  /// `value` must outlive the reader.
  explicit Reader(const Value& value);

  // The common case of text that goes on is inline: codecs call these for
  // every value.

  /// The kind of the next value (after white space); Error on malformed input.
  Next peek() {
    if (value_root_ == nullptr && !error_) {
      skip_ws();
      if (pos_ < text_.size()) {
        const Next k = kNextOf[static_cast<unsigned char>(text_[pos_])];
        if (k != Next::Error) return k;
      }
    }
    return peek_slow();
  }
  bool read_null();
  bool read_bool(bool& out);
  bool read_number(Number& out) {
    if (value_root_ == nullptr && !error_) {
      skip_ws();
      if (pos_ < text_.size()) return parse_number(out);
    }
    return read_number_slow(out);
  }
  /// The unescaped text; valid until the next call on the reader.
  bool read_string(std::string_view& out) {
    if (value_root_ == nullptr && !error_) {
      skip_ws();
      if (pos_ < text_.size() && text_[pos_] == '"') return parse_string(out, scratch_);
    }
    return read_string_slow(out);
  }
  /// Consumes '{'. Then next_member() until it gives false.
  bool begin_object();
  /// True with the member's key (valid until the next call) when a member
  /// follows; false at the end of the object (consumed) or on error.
  bool next_member(std::string_view& key);
  /// Consumes '['. Then next_element() until it gives false.
  bool begin_array();
  bool next_element();
  /// Skips the next value, still checking that it is well-formed.
  bool skip_value();
  /// Reads the next value into a Value.
  bool read_value(Value& out);
  /// Consumes the next value and describes it for an "invalid type" message:
  /// "null", "boolean `true`", "integer `5`", "floating point `5.0`",
  /// "string \"x\"", "sequence", "map". Empty on error.
  std::string take_unexpected();
  /// Looks ahead inside the object the reader stands at (before begin_object)
  /// for a member `key` whose value is a string, without consuming anything.
  /// Sets `found` false when there is no such member; records a data error when
  /// the member is there but not a string, or is given twice.
  bool find_tag(std::string_view key, std::string& tag, bool& found);

  /// After the root value: only white space may follow.
  bool finish();

  // Path of the value being read.
  // (Inline: every member read pushes and pops.)
  void push_key(std::string_view key_with_static_storage) {
    push_segment(Segment{Segment::Kind::Key, key_with_static_storage, 0});
  }
  void push_owned_key(std::string key) {
    owned_keys_.push_back(std::move(key));
    push_segment(Segment{Segment::Kind::OwnedKey, {}, owned_keys_.size() - 1});
  }
  void push_index(size_t index) { push_segment(Segment{Segment::Kind::Index, {}, index}); }
  void pop() {
    if (path_size_ == 0) return;
    if (path_[path_size_ - 1].kind == Segment::Kind::OwnedKey) owned_keys_.pop_back();
    --path_size_;
  }

  /// Records a data error at the current path and position; returns false.
  bool data_error(std::string message);
  /// "invalid type: <what the next value is>, expected <expected>"; consumes the value.
  bool invalid_type(std::string_view expected);
  bool syntax_error(std::string message);
  bool failed() const { return error_.has_value(); }
  const Error& error() const { return *error_; }
  bool from_text() const { return value_root_ == nullptr; }

 private:
  // An owned key lives in owned_keys_ and is named by its position there
  // (`index`), so segments stay plain values and nothing dangles as they move.
  struct Segment {
    enum class Kind { Key, OwnedKey, Index } kind = Kind::Key;
    std::string_view key;
    size_t index = 0;
  };
  struct Frame {
    const Value* container = nullptr;
    size_t index = 0;
    Object::const_iterator member;
  };

  // The kind of value each first byte starts; Error for the others.
  static constexpr std::array<Next, 256> kNextOf = [] {
    std::array<Next, 256> t{};
    t.fill(Next::Error);
    t['n'] = Next::Null;
    t['t'] = Next::True;
    t['f'] = Next::False;
    t['"'] = Next::String;
    t['['] = Next::Array;
    t['{'] = Next::Object;
    t['-'] = Next::Number;
    for (int c = '0'; c <= '9'; ++c) t[static_cast<size_t>(c)] = Next::Number;
    return t;
  }();

  Next peek_slow();
  bool read_number_slow(Number& out);
  bool read_string_slow(std::string_view& out);

  // text mode
  [[gnu::always_inline]] void skip_ws() {
    // Compact text has no white space between tokens: test one byte inline.
    if (pos_ < text_.size() && static_cast<unsigned char>(text_[pos_]) > ' ') return;
    skip_ws_slow();
  }
  void skip_ws_slow();
  bool expect_literal(std::string_view literal);
  bool parse_number(Number& out, bool range_checked = true);
  bool parse_string(std::string_view& out, std::string& scratch);
  bool parse_string_slow(std::string_view& out, std::string& scratch);
  bool skip_value_text();
  bool read_value_text(Value& out);
  bool error_at(ErrorClass c, std::string message, bool at_next_byte);
  bool enter();
  // value mode
  const Value* take_current();

  std::string_view text_;
  size_t pos_ = 0;
  size_t line_ = 1;
  size_t line_start_ = 0;
  size_t depth_ = 0;
  bool first_ = false;  // the object or array just opened has no member yet
  std::string scratch_;
  std::string key_scratch_;

  const Value* value_root_ = nullptr;
  const Value* current_ = nullptr;
  std::vector<Frame> frames_;

  void push_segment(const Segment& s) {
    if (path_size_ == path_.size()) grow_path();
    path_[path_size_++] = s;
  }
  void grow_path();

  // The path is the first path_size_ segments; the storage only grows.
  std::vector<Segment> path_;
  size_t path_size_ = 0;
  std::vector<std::string> owned_keys_;
  std::optional<Error> error_;
};

// ---------------------------------------------------------------------------
// Writing

namespace detail {
class TextRun;
struct TextAccess;
}  // namespace detail

/// Writes compact JSON into one growing text buffer, or builds a Value whose
/// objects keep their members sorted by key.
class Writer {
 public:
  /// Compact: no white space at all. Pretty: every member and element on a
  /// line of its own, indented by two spaces per level, "key": value, "[]" and
  /// "{}" for empty containers, no line break after the last bracket. Values
  /// and escapes are the same in both.
  enum class Layout { Compact, Pretty };

  /// Appends to `out`, which must outlive the writer.
  explicit Writer(std::string& out, Layout layout = Layout::Compact)
      : text_(&out), pretty_(layout == Layout::Pretty) {}
  /// Builds into `out` (replaced by the first value written).
  explicit Writer(Value& out) : value_root_(&out) {}

  void null();
  void boolean(bool b);
  void u64(uint64_t v);
  void i64(int64_t v);
  void u128(unsigned __int128 v);
  void i128(__int128 v);
  /// Shortest text that reads back to the same double, ".0" on whole values;
  /// null when not finite.
  void f64(double v);
  void string(std::string_view s);
  /// A string kept for the whole run (see Value::of_static): a built value
  /// views it rather than copying it.
  void static_string(const std::string& s);
  /// Whether the writer builds a Value rather than text.
  bool builds_value() const { return text_ == nullptr; }
  /// `expected_members`: how many members will likely follow, so that a
  /// built object takes its room at once.
  void begin_object(size_t expected_members = 0);
  /// The key is copied into a built object.
  void key(std::string_view k);
  /// A key in static storage (a record's field name, a tag key): a built
  /// object views it rather than copying it (see Key::of_static).
  void static_key(std::string_view k);
  void end_object();
  /// As end_object, for members known to have been written in ascending
  /// byte order of distinct keys (a record's fields in a built value).
  void end_object_in_key_order();
  void begin_array();
  void end_array();
  /// A whole Value (object members in key order).
  void value(const Value& v);

 private:
  friend struct detail::TextAccess;

  // Compact text of a value of at most `room` bytes, after the comma due:
  // `put(run, o)` writes it at `o` and gives its end.
  template <class Put>
  void put_text(size_t room, Put put);
  // Constructs the next value in its place: in the open container, or at the
  // root.
  template <class... A>
  void put(A&&... args);
  // Pretty layout: the comma, line break and indent due before a value.
  void pretty_break();
  void pretty_close();

  std::string* text_ = nullptr;
  bool need_comma_ = false;
  bool pretty_ = false;
  bool after_key_ = false;
  size_t depth_ = 0;

  // Building a value: the open containers, innermost last. An object's
  // members are appended as written and put in key order when it closes. A
  // container is the last member of the one around it, which gains nothing
  // while the inner one is open, so the pointers stay good.
  Value* top() const { return open_ <= kInlineOpen ? inline_open_[open_ - 1] : deep_open_.back(); }
  void push_open(Value* v);
  void pop_open();
  static constexpr size_t kInlineOpen = 8;
  Value* value_root_ = nullptr;
  std::array<Value*, kInlineOpen> inline_open_{};
  std::vector<Value*> deep_open_;
  size_t open_ = 0;
  // The key of the member to be put next: a static text's view (the common
  // case, a record's field name) or an own copy.
  std::string_view pending_static_;
  bool pending_is_static_ = false;
  Key pending_key_;
};

namespace detail {

/// Compact text written straight into a text buffer. The run makes room at
/// the buffer's end: until it finishes or pauses, the buffer's length counts
/// the room, whose bytes are the run's to write. A record's members are so
/// written through one pointer, without the buffer's bookkeeping for each.
/// A run is the only writer of its buffer until it finishes or pauses.
class TextRun {
 public:
  /// Room for `room` bytes after the text that `text` holds.
  TextRun(std::string& text, size_t room) : text_(&text), room_(room) { open(); }
  TextRun(const TextRun&) = delete;
  TextRun& operator=(const TextRun&) = delete;

  /// Where the text ended when the run opened or last resumed.
  char* start() const { return start_; }
  /// `o` (a place in the run) with at least `n` bytes free from it on: as
  /// it was, or where it moved to when the buffer had to grow (all other
  /// pointers into the run are then stale).
  char* ensure(char* o, size_t n) {
    if (static_cast<size_t>(end_ - o) >= n) [[likely]] return o;
    return grow(o, n);
  }
  /// The room the run opened with. Who writes more than the room reckoned
  /// (an escape) keeps this much free after what it writes.
  size_t room() const { return room_; }
  /// Ends the text at `o`.
  void finish(char* o) { text_->resize(static_cast<size_t>(o - text_->data())); }
  /// Ends the text at `o` so that others may append to it, and goes on after
  /// what they appended, with the run's room again.
  void pause(char* o) { finish(o); }
  char* resume() {
    open();
    return start_;
  }
  size_t offset(const char* o) const { return static_cast<size_t>(o - text_->data()); }
  char* at(size_t offset) const { return text_->data() + offset; }

 private:
  void open();
  char* grow(char* o, size_t n);

  std::string* text_;
  char* start_ = nullptr;
  char* end_ = nullptr;
  size_t room_;
};

/// The writer's state that the record codecs write compact text with.
struct TextAccess {
  /// The text a compact writer appends to; null when it builds a value or
  /// writes the pretty layout.
  static std::string* compact_text(Writer& w) { return w.pretty_ ? nullptr : w.text_; }
  static bool comma_due(const Writer& w) { return w.need_comma_; }
  static void set_comma_due(Writer& w, bool due) { w.need_comma_ = due; }
};

/// Writes `s` as a JSON string at `o`, which has s.size() + 2 bytes free; a
/// text that needs escapes makes itself room. Gives the end.
char* put_quoted(TextRun& run, char* o, std::string_view s);

/// The decimal digits of `v` at `o`, 20 at most; gives the end.
inline char* put_decimal(char* o, uint64_t v) {
  static constexpr char kPairs[] =
      "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
      "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
      "8081828384858687888990919293949596979899";
  static constexpr uint64_t kPow10[] = {1,
                                        10,
                                        100,
                                        1000,
                                        10000,
                                        100000,
                                        1000000,
                                        10000000,
                                        100000000,
                                        1000000000,
                                        10000000000,
                                        100000000000,
                                        1000000000000,
                                        10000000000000,
                                        100000000000000,
                                        1000000000000000,
                                        10000000000000000,
                                        100000000000000000,
                                        1000000000000000000,
                                        10000000000000000000u};
  // floor(log10(v)) is t or t - 1 for t = floor(bit width * log10(2)).
  const auto t = static_cast<size_t>(std::bit_width(v | 1) * 1233) >> 12;
  char* const end = o + t + ((v | 1) < kPow10[t] ? 0 : 1);
  char* p = end;
  while (v >= 100) {
    p -= 2;
    std::memcpy(p, kPairs + 2 * (v % 100), 2);
    v /= 100;
  }
  if (v >= 10) std::memcpy(p - 2, kPairs + 2 * v, 2);
  else p[-1] = static_cast<char>('0' + v);
  return end;
}

/// The letter of the two-byte escape of `c` (a quotation mark, a backslash,
/// b, f, n, r or t), 0 for a byte that has none.
constexpr char short_escape(unsigned char c) {
  switch (c) {
    case '"': return '"';
    case '\\': return '\\';
    case '\b': return 'b';
    case '\f': return 'f';
    case '\n': return 'n';
    case '\r': return 'r';
    case '\t': return 't';
    default: return 0;
  }
}

/// The size of `s` written as a JSON string: quoted, with the writer's escapes.
constexpr size_t quoted_size(std::string_view s) {
  size_t n = 2;
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (short_escape(c) != 0) n += 2;
    else if (c < 0x20) n += 6;
    else n += 1;
  }
  return n;
}

/// Writes `s` as a JSON string at `out` (quoted_size(s) bytes); for texts
/// known when compiling.
constexpr void quote_into(std::string_view s, char* out) {
  constexpr char hex[] = "0123456789abcdef";
  *out++ = '"';
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    const char short_form = short_escape(c);
    if (short_form != 0) {
      *out++ = '\\';
      *out++ = short_form;
    } else if (c < 0x20) {
      for (char e : {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]}) *out++ = e;
    } else {
      *out++ = ch;
    }
  }
  *out = '"';
}

}  // namespace detail

/// Appends the shortest round-trip form of a finite double with the rules of
/// Writer::f64 ("300.0", "0.1", "1e21", "1e-7", "-0.0"). Returns the length.
size_t format_double(double v, char* out /* at least 32 bytes */);
/// Appends `s` as a JSON string: only the quotation mark, the backslash and
/// control characters escaped.
void append_quoted(std::string& out, std::string_view s);

// ---------------------------------------------------------------------------
// Declarations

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

Expected<Value> parse(std::string_view text);

// ---------------------------------------------------------------------------
// Implementation details of the codecs

namespace detail {

std::string expected_struct_len(std::string_view name, size_t n);
/// "struct variant Choice::Variant with n elements".
std::string expected_variant_len(std::string_view choice, std::string_view variant, size_t n);
std::string unknown_variant(std::string_view got, const std::string_view* texts, size_t n);
std::string unknown_field(std::string_view got, const std::string_view* names, size_t n);
/// Copies of `n` texts that live until the program ends.
const std::string* keep_strings(const std::string_view* texts, size_t n);
std::string integer_text(uint64_t u);
std::string integer_text(int64_t i);
std::string float_text(double f);

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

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

template <class R>
constexpr size_t field_count() {
  return std::tuple_size_v<std::remove_cvref_t<decltype(R::fields)>>;
}

template <class R>
constexpr auto field_names() {
  constexpr size_t n = field_count<R>();
  std::array<std::string_view, n> names{};
  [&]<size_t... I>(std::index_sequence<I...>) {
    ((names[I] = std::get<I>(R::fields).name), ...);
  }(std::make_index_sequence<n>{});
  return names;
}

template <class R>
constexpr bool denies_unknown() {
  if constexpr (requires { R::deny_unknown; }) return R::deny_unknown;
  else return false;
}

template <class R>
constexpr bool length_names_position() {
  if constexpr (requires { R::length_names_position; }) return R::length_names_position;
  else return false;
}

template <class R>
constexpr bool extra_elements_trail() {
  if constexpr (requires { R::extra_elements_trail; }) return R::extra_elements_trail;
  else return false;
}

template <class T, class F>
bool read_field(Reader& r, T& out, const F& f) {
  r.push_key(f.name);
  bool ok = Codec<typename F::member_type>::read(r, out.*(f.member));
  if (ok) r.pop();
  return ok;
}

template <class T, class R, size_t I>
bool read_field_number(Reader& r, T& out) {
  return read_field(r, out, std::get<I>(R::fields));
}

/// Reads field `idx` of R through a table, one indirect call for any count.
template <class T, class R, size_t... I>
bool read_field_at(Reader& r, T& out, size_t idx, std::index_sequence<I...>) {
  if constexpr (sizeof...(I) == 0) {
    return true;
  } else {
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
  std::bitset<n == 0 ? 1 : n> seen;
  bool skip_seen = false;
  if (!r.begin_object()) return false;
  std::string_view key;
  size_t guess = 0;
  while (r.next_member(key)) {
    size_t idx = n;
    for (size_t k = 0; k < n; ++k) {
      size_t cand = guess + k < n ? guess + k : guess + k - n;
      if (names[cand] == key) {
        idx = cand;
        break;
      }
    }
    if (idx == n) {
      if (!skip_key.empty() && key == skip_key) {
        if (skip_seen) return r.data_error("duplicate field `" + std::string(key) + "`");
        skip_seen = true;
        if (!r.skip_value()) return false;
        continue;
      }
      if constexpr (denies_unknown<R>()) {
        return r.data_error(unknown_field(key, names.data(), n));
      }
      if (!r.skip_value()) return false;
      continue;
    }
    if (seen[idx]) return r.data_error("duplicate field `" + std::string(names[idx]) + "`");
    seen[idx] = true;
    guess = idx + 1 < n ? idx + 1 : 0;
    if (!read_field_at<T, R>(r, out, idx, std::make_index_sequence<n>{})) return false;
  }
  if (r.failed()) return false;
  bool ok = true;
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
  size_t count = 0;
  bool ok = true;
  bool ended = false;
  [&]<size_t... I>(std::index_sequence<I...>) {
    auto one = [&](const auto& f, size_t position) {
      if (!ok || ended) {
        if (ok && ended && f.kind != FieldKind::Defaulted) {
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
        if (f.kind != FieldKind::Defaulted) {
          ok = r.data_error("invalid length " + std::to_string(count) + ", expected " +
                            expectation());
        }
        return;
      }
      r.push_index(first_index + count);
      ok = Codec<typename std::remove_cvref_t<decltype(f)>::member_type>::read(r, out.*(f.member));
      if (ok) r.pop();
      ++count;
    };
    (void)one;  // a record without fields
    (one(std::get<I>(R::fields), I), ...);
  }(std::make_index_sequence<n>{});
  if (!ok) return false;
  if (!ended) {
    if (r.next_element()) {
      if constexpr (extra_elements_trail<R>()) return r.data_error("trailing characters");
      return r.data_error("invalid length " + std::to_string(count + 1) + ", expected " +
                          expectation());
    }
    if (r.failed()) return false;
  }
  return true;
}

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

template <class T, class F>
void write_field(Writer& w, const T& v, const F& field) {
  const auto& m = v.*(field.member);
  if (field.omit != nullptr && field.omit(m)) return;
  w.static_key(field.name);
  Codec<typename F::member_type>::write(w, m);
}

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
    if (w.builds_value()) {
      static constexpr auto order = fields_in_key_order<R>();
      static constexpr auto writers = []<size_t... I>(std::index_sequence<I...>) {
        return std::array<void (*)(Writer&, const T&), n>{&write_field_number<T, R, I>...};
      }(std::make_index_sequence<n>{});
      for (const uint16_t i : order) writers[i](w, v);
      return;
    }
  }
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
    auto one = [&]<size_t K>(std::integral_constant<size_t, K>) -> size_t {
      constexpr auto& f = std::get<K>(R::fields);
      using M = typename std::remove_cvref_t<decltype(f)>::member_type;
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
  if (f.omit != nullptr && f.omit(m)) return o;
  constexpr auto& key = member_key_text<R, I>;
  std::memcpy(o, key.data(), key.size());
  o += key.size();
  if constexpr (DirectText<M>) {
    return Codec<M>::put_text(run, o, m);
  } else {
    run.pause(o);
    TextAccess::set_comma_due(w, false);
    Codec<M>::write(w, m);
    return run.resume();
  }
}

/// R's fields of `v`, each as `,"key":value`, from `o` on; gives the end.
template <class T, class R>
char* write_fields_text(Writer& w, TextRun& run, char* o, const T& v) {
  [&]<size_t... I>(std::index_sequence<I...>) {
    ((o = write_field_text<T, R, I>(w, run, o, v)), ...);
  }(std::make_index_sequence<field_count<R>()>{});
  return o;
}

/// A record in compact text: every field is written with a comma before it,
/// and the first comma, if any, becomes the opening brace.
template <class T, class R>
void write_record_text(Writer& w, std::string& text, const T& v) {
  TextRun run(text, 3 + fields_text_room<T, R>(v));
  char* o = run.start();
  if (TextAccess::comma_due(w)) *o++ = ',';
  const size_t open_at = run.offset(o);
  o = write_fields_text<T, R>(w, run, o, v);
  if (run.offset(o) == open_at) *o++ = '{';
  else *run.at(open_at) = '{';
  *o++ = '}';
  run.finish(o);
  TextAccess::set_comma_due(w, true);
}

template <class T, class R>
void write_record(Writer& w, const T& v) {
  if (std::string* text = TextAccess::compact_text(w)) return write_record_text<T, R>(w, *text, v);
  w.begin_object(field_count<R>());
  write_fields<T, R>(w, v);
  if constexpr (field_names_distinct<R>()) w.end_object_in_key_order();
  else w.end_object();
}

/// `{"tag_key":` of a tagged choice, escaped, as a constant.
template <class D>
inline constexpr auto tag_key_text = [] {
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
    auto k = r.peek();
    if (k == Reader::Next::True || k == Reader::Next::False) return r.read_bool(out);
    if (k == Reader::Next::Error) return false;
    return r.invalid_type(expecting);
  }
  static void write(Writer& w, bool v) { w.boolean(v); }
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
        if (n.u > static_cast<uint64_t>(std::numeric_limits<I>::max())) {
          return r.data_error("invalid value: integer `" + detail::integer_text(n.u) +
                              "`, expected " + std::string(expecting));
        }
        out = static_cast<I>(n.u);
        return true;
      case Number::Kind::NegInt:
        if constexpr (std::is_unsigned_v<I>) {
          return r.data_error("invalid value: integer `" + detail::integer_text(n.i) +
                              "`, expected " + std::string(expecting));
        } else {
          if (n.i < static_cast<int64_t>(std::numeric_limits<I>::min())) {
            return r.data_error("invalid value: integer `" + detail::integer_text(n.i) +
                                "`, expected " + std::string(expecting));
          }
          out = static_cast<I>(n.i);
          return true;
        }
      case Number::Kind::Float:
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
  static char* put_text(detail::TextRun&, char* o, I v) {
    if constexpr (std::is_signed_v<I>) {
      if (v < 0) {
        *o++ = '-';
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
  static size_t text_room(unsigned __int128) { return 40; }
  static char* put_text(detail::TextRun&, char* o, unsigned __int128 v);
};
template <>
struct Codec<__int128> {
  static constexpr std::string_view expecting = "i128";
  static bool read(Reader& r, __int128& out);
  static void write(Writer& w, __int128 v) { w.i128(v); }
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
    out = n.f;
    return true;
  }
  static void write(Writer& w, double v) { w.f64(v); }
  static size_t text_room(double) { return 32; }
  static char* put_text(detail::TextRun&, char* o, double v) {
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
  static size_t text_room(const std::string& v) { return v.size() + 2; }
  static char* put_text(detail::TextRun& run, char* o, const std::string& v) {
    return detail::put_quoted(run, o, v);
  }
};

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

template <>
struct Codec<Value> {
  static constexpr std::string_view expecting = "any valid JSON value";
  static bool read(Reader& r, Value& out) { return r.read_value(out); }
  static void write(Writer& w, const Value& v) { w.value(v); }
};

template <class T>
struct Codec<std::optional<T>> {
  static constexpr std::string_view expecting = Codec<T>::expecting;
  static bool read(Reader& r, std::optional<T>& out) {
    auto k = r.peek();
    if (k == Reader::Next::Error) return false;
    if (k == Reader::Next::Null) {
      out.reset();
      return r.read_null();
    }
    out.emplace();
    return Codec<T>::read(r, *out);
  }
  static void write(Writer& w, const std::optional<T>& v) {
    if (v) Codec<T>::write(w, *v);
    else w.null();
  }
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
    out.clear();
    if (!r.begin_array()) return false;
    size_t i = 0;
    while (r.next_element()) {
      r.push_index(i++);
      out.emplace_back();
      if (!Codec<T>::read(r, out.back())) return false;
      r.pop();
    }
    return !r.failed();
  }
  static void write(Writer& w, const std::vector<T>& v) {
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
    detail::TextRun run(text, 3);
    char* o = run.start();
    if (detail::TextAccess::comma_due(w)) *o++ = ',';
    const size_t open_at = run.offset(o);
    for (const auto& e : v) {
      o = run.ensure(o, Codec<T>::text_room(e) + 2);
      *o++ = ',';
      o = Codec<T>::put_text(run, o, e);
    }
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
      std::string owned(key);
      r.push_owned_key(owned);
      T value{};
      if (!Codec<T>::read(r, value)) return false;
      r.pop();
      out.insert_or_assign(std::move(owned), std::move(value));
    }
    return !r.failed();
  }
  static void write(Writer& w, const std::map<std::string, T>& v) {
    w.begin_object(v.size());
    for (const auto& [key, value] : v) {
      w.key(key);
      Codec<T>::write(w, value);
    }
    w.end_object();
  }
};

template <class A, class B>
struct Codec<std::pair<A, B>> {
  static constexpr std::string_view expecting = "a tuple of size 2";
  static bool read(Reader& r, std::pair<A, B>& out) {
    auto k = r.peek();
    if (k == Reader::Next::Error) return false;
    if (k != Reader::Next::Array) return r.invalid_type(expecting);
    if (!r.begin_array()) return false;
    if (!r.next_element()) {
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

template <IsRecord T>
struct Codec<T> {
  using R = Record<T>;
  static inline const std::string expecting_text = "struct " + std::string(R::name);
  static constexpr std::string_view expecting = R::name;
  static bool read(Reader& r, T& out) { return Compiled<T>::read(r, out); }
  static void write(Writer& w, const T& v) { Compiled<T>::write(w, v); }

  // The codec itself, compiled where Compiled<T> is.
  static bool read_body(Reader& r, T& out) {
    auto k = r.peek();
    if (k == Reader::Next::Error) return false;
    if (k == Reader::Next::Object) return detail::read_record_object<T, R>(r, out, R::name, {});
    if (k == Reader::Next::Array) return detail::read_record_array<T, R>(r, out, R::name);
    return r.invalid_type(expecting_text);
  }
  static void write_body(Writer& w, const T& v) { detail::write_record<T, R>(w, v); }
};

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
    static const std::string* const kept = detail::keep_strings(texts.data(), texts.size());
    return kept;
  }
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
      if (!r.next_member(key)) {
        return !r.failed() && r.syntax_error("expected value");
      }
      std::string text(key);
      if (!match(r, text, out)) return false;
      auto vk = r.peek();
      if (vk == Reader::Next::Error) return false;
      if (vk != Reader::Next::Null) return r.invalid_type("unit variant");
      if (!r.read_null()) return false;
      if (r.next_member(key)) return r.syntax_error("expected `}`");
      return !r.failed();
    }
    // Neither a text nor an object: no enumeration reader can start here.
    return r.syntax_error("expected value");
  }
  static void write(Writer& w, E v) {
    for (size_t i = 0; i < std::size(D::values); ++i) {
      if (D::values[i].value == v) {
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
    size_t n = 4;
    for (const auto& d : D::values) n = std::max(n, detail::quoted_size(d.text));
    return n;
  }();
  struct Quoted {
    std::array<char, kQuotedWidth> text{};
    size_t size = 0;
  };
  static constexpr auto quoted = [] {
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
    size_t i = 0;
    while (i < std::size(D::values) && D::values[i].value != v) ++i;
    std::memcpy(o, quoted[i].text.data(), kQuotedWidth);
    return o + quoted[i].size;
  }
};

/// The text of an enumeration value.
template <IsEnum E>
std::string_view enum_text(E v) {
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
    A alt{};
    if (!detail::read_record_object<A, Record<A>>(r, alt, Record<A>::name, D::tag_key)) {
      return false;
    }
    out = std::move(alt);
    return true;
  }

  template <size_t I>
  static bool read_alt_elements(Reader& r, V& out) {
    using A = std::variant_alternative_t<I, V>;
    A alt{};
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
      return r.data_error("missing field `" + std::string(D::tag_key) + "`");
    }
    r.push_index(0);
    auto k = r.peek();
    if (k == Reader::Next::Error) return false;
    if (k != Reader::Next::String) return r.invalid_type("variant identifier");
    std::string_view s;
    if (!r.read_string(s)) return false;
    std::string tag(s);
    r.pop();
    size_t idx = D::tags.size();
    for (size_t i = 0; i < D::tags.size(); ++i) {
      if (D::tags[i] == tag) idx = i;
    }
    if (idx == D::tags.size()) {
      return r.data_error(detail::unknown_variant(tag, D::tags.data(), D::tags.size()));
    }
    V& v = static_cast<V&>(out);
    bool ok = false;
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
    if (!r.find_tag(D::tag_key, tag, found)) return false;
    if (!found) {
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
    std::visit(
        [&](const auto& alt) {
          using A = std::remove_cvref_t<decltype(alt)>;
          w.begin_object(1 + detail::field_count<Record<A>>());
          w.static_key(D::tag_key);
          if (w.builds_value()) {
            w.static_string(kept_tags()[var.index()]);
          } else {
            w.string(D::tags[var.index()]);
          }
          detail::write_fields<A, Record<A>>(w, alt);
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
          detail::TextRun run(text, 2 + key.size() + tag.size() + 2 +
                                        detail::fields_text_room<A, Record<A>>(alt));
          char* o = run.start();
          if (detail::TextAccess::comma_due(w)) *o++ = ',';
          std::memcpy(o, key.data(), key.size());
          o = detail::put_quoted(run, o + key.size(), tag);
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
  return Codec<T>::read_body(r, out);
}
template <class T>
void Compiled<T>::write(Writer& w, const T& v) {
  Codec<T>::write_body(w, v);
}

template <class T>
Expected<T> from_text(std::string_view text) {
  Reader r(text);
  T out{};
  if (!Codec<T>::read(r, out) || !r.finish()) return std::unexpected(r.error());
  return out;
}

template <class T>
Expected<T> from_value(const Value& value) {
  Reader r(value);
  T out{};
  if (!Codec<T>::read(r, out)) return std::unexpected(r.error());
  return out;
}

}  // namespace zu225_vavivavu::platform::json
