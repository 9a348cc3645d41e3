#pragma once
// The writer of compact and pretty JSON text and of built values, with the
// text helpers the codecs write through. Part of platform/json.hpp.

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "zu225_vavivavu/platform/json/value.hpp"

namespace zu225_vavivavu::platform::json {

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

}  // namespace zu225_vavivavu::platform::json
