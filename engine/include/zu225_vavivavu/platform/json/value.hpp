#pragma once
// The generic value of the JSON layer: a parsed JSON value, its objects and
// their keys. Part of platform/json.hpp, for files that build or walk values
// without reading or writing text.

#include <algorithm>
#include <compare>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

namespace zu225_vavivavu::platform::json {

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

}  // namespace zu225_vavivavu::platform::json
