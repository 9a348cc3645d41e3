#pragma once
// The reader of JSON text and of parsed values, the step every codec reads
// through. Part of platform/json.hpp.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zu225_vavivavu/platform/json/error.hpp"
#include "zu225_vavivavu/platform/json/value.hpp"

namespace zu225_vavivavu::platform::json {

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

/// Reads one JSON value from text into the generic value.
Expected<Value> parse(std::string_view text);

}  // namespace zu225_vavivavu::platform::json
