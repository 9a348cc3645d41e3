/*
 * Converts JSON between text and a tree of Value nodes. Reader pulls one token at a time from
 * either source: callers peek, then read, skip or step through members and elements, and the first
 * error sticks, so that later steps return false. Writer is its mirror and appends to a text or
 * builds a tree, with Codec specialisations and detail::put_quoted writing scalars into room that
 * a TextRun has reserved. Object keeps its members in a vector in strictly ascending key order,
 * which lookups, comparison and Writer::end_object rely on. parse ties the reading side together
 * and demands that nothing but whitespace follows the value.
 */
#include "zu225_vavivavu/platform/json.hpp"

#include <bit>
#include <charconv>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <algorithm>
#include <array>
#include <bitset>
#include <cassert>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace zu225_vavivavu::platform::json {

// ---------------------------------------------------------------------------
// Object

namespace {

// Looks at the keys alone, so members with equal keys count as ties and a stable sort leaves them
// in the order they came.
bool key_less(const Object::value_type& a, const Object::value_type& b) { return a.first < b.first; }

}  // namespace

// Keys of up to kMaxInline bytes are stored inside the object itself; longer ones get a heap block
// of exactly their size, without a terminating zero, tagged kHeap.
void Key::assign_copy(std::string_view s) {
  if (s.size() <= kMaxInline) {
    // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (!s.empty()) std::memcpy(raw_, s.data(), s.size());
    set_inline_size(s.size());
    return;
  }
  // The length has to fit in 32 bits. The check comes before the allocation, so the throw leaves
  // no block behind.
  if (s.size() > std::numeric_limits<uint32_t>::max()) throw std::length_error("json::Key: key too long");
  char* p = new char[s.size()];
  std::memcpy(p, s.data(), s.size());
  set_pointer(p, s.size(), kHeap);
}

// Goes through insert, so of two equal keys the first one stays. from_members does the opposite
// and keeps the last.
Object::Object(std::initializer_list<value_type> members) { insert(members); }

// Brings members into strictly ascending key order and drops all but the last of equal keys. Both
// from_members and Writer::end_object end here, so a parsed text and a written tree treat
// duplicates alike.
void Object::put_in_order(std::vector<value_type>& members) {
  bool ascending = true;
  for (size_t i = 1; i < members.size() && ascending; ++i) {
    // The comparison is strict, so two equal neighbours also end the shortcut and reach the pass
    // that drops duplicates.
    ascending = members[i - 1].first < members[i].first;
  }
  if (ascending) return;
  // Stable either way, so that of equal keys the later one stays last. A
  // record's few members are sorted in place; std::stable_sort would take a
  // buffer.
  if (members.size() <= 64) {
    // Positions are sorted by the keys' bytes, then each member moves once,
    // following the permutation's cycles.
    const size_t n = members.size();
    // Short keys live inside the members, so these views go stale once members move. They are used
    // in the sort below and no longer after the first move.
    std::array<std::string_view, 64> keys;
    std::array<uint8_t, 64> order;
    for (size_t i = 0; i < n; ++i) {
      keys[i] = members[i].first.view();
      order[i] = static_cast<uint8_t>(i);
    }
    // Insertion sort on positions. A position moves left only past strictly greater keys, so equal
    // keys keep their order.
    for (size_t i = 1; i < n; ++i) {
      const uint8_t m = order[i];
      size_t j = i;
      for (; j > 0 && keys[m] < keys[order[j - 1]]; --j) order[j] = order[j - 1];
      order[j] = m;
    }
    std::bitset<64> placed;
    // order[i] names the member that belongs at i. Keys c, a, b give order 1, 2, 0: c is held, a
    // moves to 0, b to 1, and where the cycle would come back to 0 the held c goes into 2.
    for (size_t start = 0; start < n; ++start) {
      if (placed[start] || order[start] == start) continue;
      value_type held = std::move(members[start]);
      size_t at = start;
      while (order[at] != start) {
        members[at] = std::move(members[order[at]]);
        placed[at] = true;
        at = order[at];
      }
      members[at] = std::move(held);
      placed[at] = true;
    }
  } else {
    std::stable_sort(members.begin(), members.end(), key_less);
  }
  // Squeezes out duplicates in place: a member is passed over when the next has the same key. With
  // a=1, a=2, b=3 the first is skipped, the other two move to places 0 and 1, and the last place
  // is erased.
  size_t kept = 0;
  for (size_t i = 0; i < members.size(); ++i) {
    if (i + 1 < members.size() && members[i + 1].first == members[i].first) continue;
    // Without this test a member that is already in place would be moved onto itself.
    if (kept != i) members[kept] = std::move(members[i]);
    ++kept;
  }
  members.erase(members.begin() + static_cast<std::ptrdiff_t>(kept), members.end());
}

// Takes members in any order; of equal keys the last one wins. One sort here replaces a shifting
// insert for each member.
Object Object::from_members(std::vector<value_type> members) {
  put_in_order(members);
  Object out;
  out.members_ = std::move(members);
  return out;
}

Value& Object::at(std::string_view key) {
  auto it = find(key);
  if (it == end()) throw std::out_of_range("json::Object::at: no member " + std::string(key));
  return it->second;
}

const Value& Object::at(std::string_view key) const {
  auto it = find(key);
  if (it == end()) throw std::out_of_range("json::Object::at: no member " + std::string(key));
  return it->second;
}

// Gives the value under the key by way of try_emplace. The reference points into the member
// vector, so a later insertion or erasure may leave it dangling.
Value& Object::operator[](std::string_view key) { return try_emplace(key).first->second; }

// Keeps the order strict and never overwrites: if the key is there already, the result points to
// the old member and the flag is false. An insertion can move the whole vector, which ends earlier
// iterators and references.
std::pair<Object::iterator, bool> Object::insert(value_type member) {
  // Members often come in key order: the end is tried first.
  if (members_.empty() || members_.back().first < member.first) {
    members_.push_back(std::move(member));
    return {members_.end() - 1, true};
  }
  // The first member whose key is not less than the new one: either the same key or the place
  // where the new member belongs.
  auto it = lower_bound(member.first);
  if (it != members_.end() && it->first == member.first) return {it, false};
  return {members_.insert(it, std::move(member)), true};
}

void Object::insert(std::initializer_list<value_type> members) {
  // One reservation for the worst case, in which no key repeats.
  members_.reserve(members_.size() + members.size());
  for (const auto& m : members) insert(m);
}

Object::size_type Object::erase(std::string_view key) {
  auto it = find(key);
  if (it == end()) return 0;
  members_.erase(it);
  return 1;
}

// Comparing the vectors pair by pair is enough because both are in key order; the order in which
// members were added makes no difference.
bool operator==(const Object& a, const Object& b) { return a.members_ == b.members_; }

// ---------------------------------------------------------------------------
// Value

std::optional<double> Value::as_f64() const {
  // Integers beyond 2^53 may have no exact double and are then rounded.
  if (auto* u = as_u64()) return static_cast<double>(*u);
  if (auto* i = as_negative_i64()) return static_cast<double>(*i);
  if (auto* f = as_float()) return *f;
  return std::nullopt;
}

// Null means either that this is no object or that it has no such member. The pointer goes into
// the object's vector and is good until the object changes.
const Value* Value::find(std::string_view key) const {
  const auto* o = as_object();
  if (o == nullptr) return nullptr;
  auto it = o->find(key);
  return it == o->end() ? nullptr : &it->second;
}

std::string Error::text() const {
  if (line == 0) return message;
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// ---------------------------------------------------------------------------
// Message helpers

namespace detail {

std::string expected_struct_len(std::string_view name, size_t n) {
  return "struct " + std::string(name) + " with " + std::to_string(n) +
         (n == 1 ? " element" : " elements");
}

std::string expected_variant_len(std::string_view choice, std::string_view variant, size_t n) {
  return "struct variant " + std::string(choice) + "::" + std::string(variant) + " with " +
         std::to_string(n) + (n == 1 ? " element" : " elements");
}

// Words the list of choices by its length: one gives expected `a`, two give expected `a` or `b`,
// and three or more give expected one of `a`, `b`, `c`.
static std::string one_of(const std::string_view* texts, size_t n) {
  if (n == 0) return "there are no variants";
  if (n == 1) return "expected `" + std::string(texts[0]) + "`";
  if (n == 2) return "expected `" + std::string(texts[0]) + "` or `" + std::string(texts[1]) + "`";
  std::string out = "expected one of ";
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) out += ", ";
    out += "`";
    out += texts[i];
    out += "`";
  }
  return out;
}

std::string unknown_variant(std::string_view got, const std::string_view* texts, size_t n) {
  return "unknown variant `" + std::string(got) + "`, " + one_of(texts, n);
}

std::string unknown_field(std::string_view got, const std::string_view* names, size_t n) {
  // Answered here because one_of would speak of variants for an empty list.
  if (n == 0) return "unknown field `" + std::string(got) + "`, there are no fields";
  return "unknown field `" + std::string(got) + "`, " + one_of(names, n);
}

// Copies the texts into an array of strings. For n of zero it still makes one empty string, so the
// result can always be dereferenced.
const std::string* keep_strings(const std::string_view* texts, size_t n) {
  // Never freed: values built from them may live until the program ends.
  auto* kept = new std::string[n == 0 ? 1 : n];
  for (size_t i = 0; i < n; ++i) kept[i].assign(texts[i]);
  return kept;
}

std::string integer_text(uint64_t u) { return std::to_string(u); }
std::string integer_text(int64_t i) { return std::to_string(i); }
std::string float_text(double f) {
  // format_double needs a finite number, so these are named first. NaN fails both comparisons and
  // comes out last.
  if (!std::isfinite(f)) return f > 0 ? "inf" : (f < 0 ? "-inf" : "NaN");
  // The longest form format_double gives is 24 characters: a sign, 17 digits, a point and either
  // an exponent such as e-308 or the leading zeros of a small fraction.
  char buf[40];
  return std::string(buf, format_double(f, buf));
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Reader: construction, errors and path

Reader::Reader(std::string_view text) : text_(text) {}

// Doubling keeps the number of reallocations low, and the added 16 lets a path of size zero grow
// at all.
void Reader::grow_path() { path_.resize(path_size_ * 2 + 16); }

// Keeps pointers to the value, not a copy, so the value must outlive the reader and stay unchanged
// while it is read.
Reader::Reader(const Value& value) : value_root_(&value), current_(&value) {}

// Records an error with the path and position of this moment. Only the first is kept, since later
// ones are mere consequences. The result is false in either case, so that callers can return the
// call itself.
bool Reader::error_at(ErrorClass c, std::string message, bool at_next_byte) {
  if (error_) return false;
  Error e;
  e.error_class = c;
  e.message = std::move(message);
  // Joins the segments into a path: key a, index 2, key b become a[2].b. An index with no key
  // before it gets a question mark for the nameless root, as in ?[2].
  for (size_t i = 0; i < path_size_; ++i) {
    const Segment& s = path_[i];
    if (s.kind == Segment::Kind::Index) {
      if (e.path.empty()) e.path = "?";
      e.path += "[" + std::to_string(s.index) + "]";
    } else {
      if (!e.path.empty()) e.path += ".";
      // An owned key was stored aside in owned_keys_ and the segment holds its position there;
      // other keys are views held by the segment itself.
      e.path += s.kind == Segment::Kind::OwnedKey ? std::string_view(owned_keys_[s.index]) : s.key;
    }
  }
  if (from_text()) {
    e.line = line_;
    // Counts bytes from the start of the line. With pos_ at the x of [1,x the plain count is 3,
    // the last byte consumed, and at_next_byte makes it 4, the x itself. At the end of the text
    // there is no next byte to count.
    e.column = pos_ - line_start_ + (at_next_byte && pos_ < text_.size() ? 1 : 0);
  }
  error_ = std::move(e);
  return false;
}

// For a value that is well formed but does not fit: it has been read by then, so the column is
// that of the last byte consumed.
bool Reader::data_error(std::string message) {
  return error_at(ErrorClass::Data, std::move(message), false);
}

// For text that breaks the grammar: the column is that of the offending byte, at which pos_ must
// still stand.
bool Reader::syntax_error(std::string message) {
  return error_at(ErrorClass::Syntax, std::move(message), true);
}

// Reads the value that does not fit in order to describe it, so the position comes after it. If
// that value is itself malformed, its syntax error is already recorded and stays. The result is
// false either way.
bool Reader::invalid_type(std::string_view expected) {
  std::string what = take_unexpected();
  if (failed()) return false;
  return data_error("invalid type: " + what + ", expected " + std::string(expected));
}

// Bounds the recursion of the functions that walk nested values, so that deeply nested input ends
// in an error rather than an exhausted stack. next_member and next_element take the level back
// when they meet the end of the container.
bool Reader::enter() {
  if (++depth_ > kMaxDepth) return syntax_error("recursion limit exceeded");
  return true;
}

// ---------------------------------------------------------------------------
// Reader: text mode primitives

void Reader::skip_ws_slow() {
  while (pos_ < text_.size()) {
    char c = text_[pos_];
    if (c == ' ' || c == '\t' || c == '\r') {
      ++pos_;
    } else if (c == '\n') {
      // A raw newline inside a string is refused as a control character, so newlines between
      // tokens are the ones that matter for the line count.
      ++pos_;
      ++line_;
      line_start_ = pos_;
    } else {
      break;
    }
  }
}

// Advances byte by byte, so the error points at the first byte that differs. What follows the
// literal is left to the next step: in nullx the x is reported there.
bool Reader::expect_literal(std::string_view literal) {
  for (char c : literal) {
    if (pos_ >= text_.size()) return syntax_error("EOF while parsing a value");
    if (text_[pos_] != c) return syntax_error("expected ident");
    ++pos_;
  }
  return true;
}

static bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Expects pos_ to be inside the text, as the first byte is read without a check. Integers that fit
// 64 bits keep their exact value; fractions, exponents and larger integers become Float. Without
// range_checked a Float's value is left unset.
bool Reader::parse_number(Number& out, bool range_checked) {
  // The scan works on a local cursor (stored back before every return) so
  // that the compiler keeps it in a register.
  const char* const begin = text_.data() + pos_;
  const char* const end = text_.data() + text_.size();
  const char* c = begin;
  // Stores the cursor before reporting, so the column is that of the byte where the scan stopped.
  auto fail = [this, &c](const char* message) {
    pos_ = static_cast<size_t>(c - text_.data());
    return syntax_error(message);
  };
  const bool neg = *c == '-';
  if (neg) ++c;
  if (c == end) return fail("EOF while parsing a value");
  const char* const int_begin = c;
  // Digits are gathered in one pass; beyond 19 of them the sum may wrap and is
  // then worked out again with checks.
  uint64_t mag = 0;
  if (*c == '0') {
    ++c;
    // JSON has no leading zeros: 0 may stand alone or before a point or an exponent, but 01 is
    // refused.
    if (c != end && is_digit(*c)) return fail("invalid number");
  } else if (is_digit(*c)) {
    while (c != end && is_digit(*c)) {
      mag = mag * 10 + static_cast<unsigned>(*c - '0');
      ++c;
    }
  } else {
    return fail("invalid number");
  }
  // "0" counts no digits: below 1 the fraction's leading zeros set the magnitude.
  const size_t int_digits = *int_begin == '0' ? 0 : static_cast<size_t>(c - int_begin);
  bool overflow = false;
  // Nineteen digits stay below 10^19 and always fit in 64 bits; twenty may or may not.
  if (int_digits > 19) {
    mag = 0;
    for (const char* d = int_begin; d != c && !overflow; ++d) {
      const unsigned v = static_cast<unsigned>(*d - '0');
      // Tests whether mag * 10 + v would pass the maximum without computing it. After
      // 1844674407370955161 a digit 5 still fits, giving 18446744073709551615, while a 6 lowers
      // the bound to 1844674407370955160 and counts as overflow.
      if (mag > (UINT64_MAX - v) / 10) overflow = true;
      else mag = mag * 10 + v;
    }
  }
  bool is_float = false;
  int64_t exp_value = 0;
  // All digits as one integer when they fit in 19, for the exact path.
  uint64_t sig = mag;
  int64_t frac_digits = 0;
  bool exact = int_digits <= 19;
  if (c != end && *c == '.') {
    is_float = true;
    ++c;
    if (c == end || !is_digit(*c)) return fail(c == end ? "EOF while parsing a value" : "invalid number");
    const char* const frac_begin = c;
    // Carries the integer digits on into the fraction: 12.345 gives all = 12345 with three
    // fraction digits. For long fractions the sum wraps, but it is used only if the digits number
    // 19 or fewer.
    uint64_t all = mag;
    while (c != end && is_digit(*c)) {
      all = all * 10 + static_cast<unsigned>(*c - '0');
      ++c;
    }
    frac_digits = c - frac_begin;
    if (exact && int_digits + static_cast<size_t>(frac_digits) <= 19) sig = all;
    else exact = false;
  }
  if (c != end && (*c == 'e' || *c == 'E')) {
    is_float = true;
    ++c;
    bool exp_neg = false;
    if (c != end && (*c == '+' || *c == '-')) {
      exp_neg = *c == '-';
      ++c;
    }
    if (c == end || !is_digit(*c)) return fail(c == end ? "EOF while parsing a value" : "invalid number");
    while (c != end && is_digit(*c)) {
      // Further digits are read but no longer added, so the exponent stays below 10^10 and cannot
      // overflow. That is far beyond any double, so the outcome is the same.
      if (exp_value < 1'000'000'000) exp_value = exp_value * 10 + (*c - '0');
      ++c;
    }
    if (exp_neg) exp_value = -exp_value;
  }
  pos_ = static_cast<size_t>(c - text_.data());
  if (!is_float && !overflow) {
    if (!neg) {
      out.kind = Number::Kind::PosInt;
      out.u = mag;
      out.f = static_cast<double>(mag);
      return true;
    }
    if (mag == 0) {
      out.kind = Number::Kind::PosInt;
      out.u = 0;
      // An integer has no negative zero; as a double it reads as the parsed
      // value "-0" reads, so text and parsed value give the same record.
      out.f = 0.0;
      return true;
    }
    // The negative range reaches one further than the positive one. The magnitude 2^63 has no
    // positive int64_t to negate, so it is mapped to INT64_MIN directly. Anything beyond falls
    // through and becomes a Float.
    if (mag <= static_cast<uint64_t>(INT64_MAX) + 1) {
      out.kind = Number::Kind::NegInt;
      out.i = mag == static_cast<uint64_t>(INT64_MAX) + 1 ? INT64_MIN : -static_cast<int64_t>(mag);
      out.f = -static_cast<double>(mag);
      return true;
    }
  }
  out.kind = Number::Kind::Float;
  // Skipped values are only checked for their form.
  if (!range_checked) return true;
  // Digits that fit in a double's 53 bits times or over a power of ten that a
  // double holds exactly is one correctly rounded operation.
  static constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                      1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                      1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  // The power of ten that belongs to sig. For 12.5e3, sig is 125 with one fraction digit, so e10
  // is 3 - 1 = 2 and the value 125 * 100 = 12500. For 0.25 it is -2, and 25 / 100 is one rounded
  // division.
  const int64_t e10 = exp_value - frac_digits;
  if (exact && sig <= (uint64_t{1} << 53) && e10 >= -22 && e10 <= 22) {
    double v = static_cast<double>(sig);
    v = e10 < 0 ? v / kPow10[-e10] : v * kPow10[e10];
    out.f = neg ? -v : v;
    return true;
  }
  // A fraction, an exponent, or an integer beyond 64 bits: a double, exactly
  // rounded from the text.
  double f = 0;
  // The range from begin to c holds the sign and just the characters checked above, so from_chars
  // cannot run on into what follows the number.
  auto res = std::from_chars(begin, c, f);
  if (res.ec == std::errc::result_out_of_range || !std::isfinite(f)) {
    // Which way it fell out of range: a magnitude below the smallest double
    // reads as zero; one above the largest is refused, as infinity could never
    // be written back.
    // Below 1, the zeros ahead of the first significant digit set the magnitude.
    int64_t order = static_cast<int64_t>(int_digits);
    if (int_digits == 0 && int_begin + 1 != c && int_begin[1] == '.') {
      for (const char* d = int_begin + 2; d != c && *d == '0'; ++d) --order;
    }
    // The value lies just below 10^(order + exp_value), and out of range it is either huge or
    // tiny, so the sign settles it. 1e400 gives 401 and is refused; 0.001e-400 gives -2 - 400 and
    // reads as zero.
    if (order + exp_value > 0) {
      return syntax_error("number out of range");
    }
    // The sign survives the underflow.
    f = neg ? -0.0 : 0.0;
  } else if (res.ec != std::errc()) {
    return syntax_error("invalid number");
  }
  out.f = f;
  return true;
}

static int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Expects a code point up to 0x10FFFF that is no surrogate; the escape parser sees to both. U+00E9
// takes the two-byte form: 0xC0 | 3 and 0x80 | 0x29 give C3 A9.
static void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Length of the well-formed UTF-8 sequence at s[0..n), or 0.
static size_t utf8_sequence(const unsigned char* s, size_t n) {
  unsigned char c = s[0];
  // The index is tested before the byte is read, so a sequence cut off by the end of the text
  // counts as malformed rather than being read past.
  auto cont = [&](size_t i, unsigned char lo, unsigned char hi) {
    return i < n && s[i] >= lo && s[i] <= hi;
  };
  // C0 and C1 could only begin an overlong form of an ASCII character, so they fall through to the
  // 0 at the end, as do stray continuation bytes.
  if (c >= 0xC2 && c <= 0xDF) return cont(1, 0x80, 0xBF) ? 2 : 0;
  // After E0 a second byte below A0 would encode a character that fits in two bytes; the 90 after
  // F0 below keeps out overlong forms in the same way.
  if (c == 0xE0) return cont(1, 0xA0, 0xBF) && cont(2, 0x80, 0xBF) ? 3 : 0;
  if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) {
    return cont(1, 0x80, 0xBF) && cont(2, 0x80, 0xBF) ? 3 : 0;
  }
  // ED followed by A0 or more would be a surrogate, which UTF-8 does not allow.
  if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2, 0x80, 0xBF) ? 3 : 0;
  if (c == 0xF0) return cont(1, 0x90, 0xBF) && cont(2, 0x80, 0xBF) && cont(3, 0x80, 0xBF) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3) {
    return cont(1, 0x80, 0xBF) && cont(2, 0x80, 0xBF) && cont(3, 0x80, 0xBF) ? 4 : 0;
  }
  // Keeps the code point at or below U+10FFFF.
  if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2, 0x80, 0xBF) && cont(3, 0x80, 0xBF) ? 4 : 0;
  return 0;
}

// The high bit of every byte of `w` that is a quotation mark, a backslash, a
// control character or not ASCII. Bits above the lowest may be false alarms
// (borrows run upwards), the lowest set bit never is.
static uint64_t special_bytes(uint64_t w) {
  constexpr uint64_t ones = 0x0101010101010101;
  constexpr uint64_t highs = 0x8080808080808080;
  const uint64_t quote = w ^ (ones * '"');
  const uint64_t backslash = w ^ (ones * '\\');
  // A byte that equals the sought one becomes zero under the xor, and zero minus one sets its high
  // bit. The borrow then makes the byte above it look like a hit if it is 0x23 next to a real
  // 0x22: 1 - 1 - 1 also sets the high bit.
  return (((quote - ones) & ~quote) | ((backslash - ones) & ~backslash) |
          ((w - ones * 0x20) & ~w) | w) &
         highs;
}

// The first position from `p` on whose byte needs a look, or `n`.
[[gnu::always_inline]] static inline size_t scan_plain(const unsigned char* bytes, size_t p,
                                                      size_t n) {
#if defined(__SSE2__)
  // Sixteen bytes at a time: as signed bytes, every control character and
  // every byte of a multi-byte character is below 0x20.
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  while (p + 16 <= n) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + p));
    const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash)),
                                     _mm_cmplt_epi8(x, space));
    const auto mask = static_cast<unsigned>(_mm_movemask_epi8(hit));
    // Bit i of the mask belongs to byte i, so the lowest set bit is the first hit. These
    // comparisons work on each byte alone and raise no false alarms.
    if (mask != 0) return p + static_cast<size_t>(std::countr_zero(mask));
    p += 16;
  }
#endif
  // The lowest set bit is the one that can be relied on, and only on a little-endian machine does
  // the lowest byte of the word come first in the text. Others go byte by byte below.
  if constexpr (std::endian::native == std::endian::little) {
    while (p + 8 <= n) {
      uint64_t w;
      std::memcpy(&w, bytes + p, 8);
      const uint64_t m = special_bytes(w);
      if (m != 0) return p + static_cast<size_t>(std::countr_zero(m)) / 8;
      p += 8;
    }
  }
  // Takes the bytes left over after the blocks, and the whole text where neither of the faster
  // loops applies.
  while (p < n) {
    const unsigned char c = bytes[p];
    if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
    ++p;
  }
  return p;
}

// Expects pos_ at the opening quotation mark and leaves it after the closing one. The view points
// into the text, or into scratch if the string has escapes, and is then good only until scratch is
// used again.
bool Reader::parse_string(std::string_view& out, std::string& scratch) {
  // Most texts are plain ASCII up to their closing quote: one scan and a view.
  const auto* bytes = reinterpret_cast<const unsigned char*>(text_.data());
  const size_t start = pos_ + 1;
  const size_t end = scan_plain(bytes, start, text_.size());
  // Any other stop, be it an escape, a multi-byte character, a control character or the end,
  // leaves pos_ untouched, so the slow path starts again at the opening mark.
  if (end < text_.size() && bytes[end] == '"') {
    out = std::string_view(text_.data() + start, end - start);
    pos_ = end + 1;
    return true;
  }
  return parse_string_slow(out, scratch);
}

// Checks UTF-8 and resolves escapes. A string with multi-byte characters but no backslash still
// comes back as a view of the text; copying begins at the first escape.
bool Reader::parse_string_slow(std::string_view& out, std::string& scratch) {
  ++pos_;  // opening quote
  const size_t start = pos_;
  bool escaped = false;
  const auto* bytes = reinterpret_cast<const unsigned char*>(text_.data());
  const size_t n = text_.size();
  size_t run = pos_;  // start of the bytes not yet copied into scratch
  while (true) {
    // Runs of multi-byte characters are checked without leaving the scan.
    size_t p = pos_;
    while (true) {
      p = scan_plain(bytes, p, n);
      if (p == n || bytes[p] < 0x80) break;
      const size_t len = utf8_sequence(bytes + p, n - p);
      if (len == 0) {
        pos_ = p;
        return syntax_error("invalid unicode code point");
      }
      p += len;
    }
    pos_ = p;
    if (pos_ >= n) return syntax_error("EOF while parsing a string");
    unsigned char c = bytes[pos_];
    if (c == '"') {
      if (!escaped) {
        out = text_.substr(start, pos_ - start);
      } else {
        // The bytes since the last escape are still to be copied. In ab\ncd the ab was copied at
        // the backslash and the newline added; cd follows here.
        scratch.append(text_.data() + run, pos_ - run);
        out = scratch;
      }
      ++pos_;
      return true;
    }
    if (c < 0x20) {
      return syntax_error("control character (\\u0000-\\u001F) found while parsing a string");
    }
    // a backslash
    if (!escaped) {
      // scratch may still hold an earlier string, so it is emptied once, at the first escape.
      escaped = true;
      scratch.clear();
    }
    scratch.append(text_.data() + run, pos_ - run);
    ++pos_;
    if (pos_ >= n) return syntax_error("EOF while parsing a string");
    char e = text_[pos_++];
    switch (e) {
      case '"': scratch += '"'; break;
      case '\\': scratch += '\\'; break;
      case '/': scratch += '/'; break;
      case 'b': scratch += '\b'; break;
      case 'f': scratch += '\f'; break;
      case 'n': scratch += '\n'; break;
      case 'r': scratch += '\r'; break;
      case 't': scratch += '\t'; break;
      case 'u': {
        auto read_hex4 = [&](uint32_t& v) {
          // Tested for all four digits at once, so the loop below needs no bounds check. The
          // cursor goes to the end so that the error is reported there.
          if (pos_ + 4 > n) {
            pos_ = n;
            return syntax_error("EOF while parsing a string");
          }
          v = 0;
          for (int i = 0; i < 4; ++i) {
            int h = hex_value(text_[pos_]);
            if (h < 0) return syntax_error("invalid escape");
            v = v * 16 + static_cast<uint32_t>(h);
            ++pos_;
          }
          return true;
        };
        uint32_t cp = 0;
        if (!read_hex4(cp)) return false;
        // Characters beyond U+FFFF are written as two escapes, and a leading half must be followed
        // at once by a trailing one. D83D with DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
        // 0x1F600.
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (pos_ + 2 > n || text_[pos_] != '\\' || text_[pos_ + 1] != 'u') {
            return syntax_error("lone leading surrogate in hex escape");
          }
          pos_ += 2;
          uint32_t lo = 0;
          if (!read_hex4(lo)) return false;
          if (lo < 0xDC00 || lo > 0xDFFF) return syntax_error("lone leading surrogate in hex escape");
          cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
          // A trailing half on its own stands for no character and has no UTF-8 form.
          return syntax_error("invalid unicode code point");
        }
        append_utf8(scratch, cp);
        break;
      }
      default:
        // Steps back onto the character after the backslash, so that the column names it.
        --pos_;
        return syntax_error("invalid escape");
    }
    run = pos_;
  }
}

// ---------------------------------------------------------------------------
// Reader: the token interface

const Value* Reader::take_current() {
  const Value* v = current_;
  current_ = nullptr;
  return v;
}

// Tells what kind of value comes next without consuming it; in a text only the whitespace before
// it is passed. The kind is judged by the first byte, so a misspelt literal is found by the read
// that follows.
Reader::Next Reader::peek_slow() {
  if (error_) return Next::Error;
  if (!from_text()) {
    if (current_ == nullptr) {
      syntax_error("expected value");
      return Next::Error;
    }
    switch (current_->kind()) {
      case Value::Kind::Null: return Next::Null;
      case Value::Kind::Bool: return *current_->as_bool() ? Next::True : Next::False;
      case Value::Kind::PosInt:
      case Value::Kind::NegInt:
      case Value::Kind::Float: return Next::Number;
      case Value::Kind::String: return Next::String;
      case Value::Kind::Array: return Next::Array;
      case Value::Kind::Object: return Next::Object;
    }
    return Next::Error;
  }
  skip_ws();
  if (pos_ >= text_.size()) {
    error_at(ErrorClass::Syntax, "EOF while parsing a value", false);
    return Next::Error;
  }
  switch (text_[pos_]) {
    case 'n': return Next::Null;
    case 't': return Next::True;
    case 'f': return Next::False;
    case '"': return Next::String;
    case '[': return Next::Array;
    case '{': return Next::Object;
    case '-':
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9': return Next::Number;
    default:
      syntax_error("expected value");
      return Next::Error;
  }
}

// In a tree the value is dropped without a look at its kind, so peek must have answered Null
// first.
bool Reader::read_null() {
  if (error_) return false;
  if (!from_text()) {
    take_current();
    return true;
  }
  skip_ws();
  return expect_literal("null");
}

bool Reader::read_bool(bool& out) {
  if (error_) return false;
  if (!from_text()) {
    const Value* v = take_current();
    // A value of another kind gives false without an error, so this too relies on a peek
    // beforehand.
    out = v != nullptr && v->as_bool() != nullptr && *v->as_bool();
    return true;
  }
  skip_ws();
  if (pos_ < text_.size() && text_[pos_] == 't') {
    out = true;
    return expect_literal("true");
  }
  // Any byte other than t is held against the word false, and expect_literal reports where it
  // differs.
  out = false;
  return expect_literal("false");
}

// Whatever the kind, out.f is set as well, so a caller that wants a double need not look at the
// kind.
bool Reader::read_number_slow(Number& out) {
  if (error_) return false;
  if (!from_text()) {
    const Value* v = take_current();
    if (v == nullptr) return syntax_error("expected value");
    if (auto* u = v->as_u64()) {
      out.kind = Number::Kind::PosInt;
      out.u = *u;
      out.f = static_cast<double>(*u);
    } else if (auto* i = v->as_negative_i64()) {
      out.kind = Number::Kind::NegInt;
      out.i = *i;
      out.f = static_cast<double>(*i);
    } else if (auto* f = v->as_float()) {
      out.kind = Number::Kind::Float;
      out.f = *f;
    } else {
      return syntax_error("invalid number");
    }
    return true;
  }
  skip_ws();
  // parse_number reads its first byte unchecked, so the end of the text has to be caught here.
  if (pos_ >= text_.size()) return error_at(ErrorClass::Syntax, "EOF while parsing a value", false);
  return parse_number(out);
}

// The view lasts as long as its source: the tree's string, the text, or scratch_, which the next
// string with an escape overwrites.
bool Reader::read_string_slow(std::string_view& out) {
  if (error_) return false;
  if (!from_text()) {
    const Value* v = take_current();
    if (v == nullptr || v->as_string() == nullptr) return syntax_error("expected value");
    out = *v->as_string();
    return true;
  }
  skip_ws();
  if (pos_ >= text_.size() || text_[pos_] != '"') return syntax_error("expected value");
  return parse_string(out, scratch_);
}

bool Reader::begin_object() {
  if (error_) return false;
  if (!from_text()) {
    const Value* v = take_current();
    if (v == nullptr || !v->is_object()) return syntax_error("expected value");
    // In a tree each open container has a frame with its place in it. A text needs none, since
    // pos_ is the place and depth_ and first_ the only other state.
    frames_.push_back(Frame{v, 0, v->as_object()->begin()});
    return enter();
  }
  skip_ws();
  if (pos_ >= text_.size() || text_[pos_] != '{') return syntax_error("expected value");
  ++pos_;
  // One flag serves all levels, because next_member and next_element clear it on entry. In [[],1]
  // the inner array sets it, its own next_element clears it, and the outer one then rightly asks
  // for a comma.
  first_ = true;
  return enter();
}

// False means the end of the object or an error, so callers ask failed() after the loop. In a text
// the value must be read or skipped before the next call, and a key with escapes is good only
// until another key is parsed.
bool Reader::next_member(std::string_view& key) {
  if (error_) return false;
  if (!from_text()) {
    Frame& f = frames_.back();
    if (f.member == f.container->as_object()->end()) {
      frames_.pop_back();
      --depth_;
      return false;
    }
    key = f.member->first;
    // Makes the member's value the one that the next read or skip takes.
    current_ = &f.member->second;
    ++f.member;
    return true;
  }
  const bool first = first_;
  first_ = false;
  skip_ws();
  if (pos_ >= text_.size()) return error_at(ErrorClass::Syntax, "EOF while parsing an object", false);
  char c = text_[pos_];
  if (c == '}') {
    ++pos_;
    --depth_;
    return false;
  }
  if (!first) {
    if (c != ',') return syntax_error("expected `,` or `}`");
    ++pos_;
    skip_ws();
    if (pos_ >= text_.size()) {
      return error_at(ErrorClass::Syntax, "EOF while parsing an object", false);
    }
    c = text_[pos_];
    // A comma promises another member, so a closing brace right after it is refused.
    if (c == '}') return syntax_error("trailing comma");
  }
  if (c != '"') return syntax_error("key must be a string");
  // Keys have a scratch buffer of their own, so reading the member's string value leaves the key's
  // view intact. Keys of a nested object do overwrite it.
  if (!parse_string(key, key_scratch_)) return false;
  skip_ws();
  if (pos_ >= text_.size()) return error_at(ErrorClass::Syntax, "EOF while parsing an object", false);
  if (text_[pos_] != ':') return syntax_error("expected `:`");
  ++pos_;
  return true;
}

bool Reader::begin_array() {
  if (error_) return false;
  if (!from_text()) {
    const Value* v = take_current();
    if (v == nullptr || !v->is_array()) return syntax_error("expected value");
    frames_.push_back(Frame{v, 0, {}});
    return enter();
  }
  skip_ws();
  if (pos_ >= text_.size() || text_[pos_] != '[') return syntax_error("expected value");
  ++pos_;
  first_ = true;
  return enter();
}

// Follows the contract of next_member: true means that an element is ready to be read, false means
// the end or an error.
bool Reader::next_element() {
  if (error_) return false;
  if (!from_text()) {
    Frame& f = frames_.back();
    const Array& a = *f.container->as_array();
    if (f.index >= a.size()) {
      frames_.pop_back();
      --depth_;
      return false;
    }
    current_ = &a[f.index++];
    return true;
  }
  const bool first = first_;
  first_ = false;
  skip_ws();
  if (pos_ >= text_.size()) return error_at(ErrorClass::Syntax, "EOF while parsing a list", false);
  char c = text_[pos_];
  if (c == ']') {
    ++pos_;
    --depth_;
    return false;
  }
  if (!first) {
    if (c != ',') return syntax_error("expected `,` or `]`");
    ++pos_;
    skip_ws();
    if (pos_ >= text_.size()) return error_at(ErrorClass::Syntax, "EOF while parsing a list", false);
    if (text_[pos_] == ']') return syntax_error("trailing comma");
  }
  return true;
}

// A tree is known to be well formed, so dropping the pointer is enough. A text must be walked to
// find where the value ends.
bool Reader::skip_value() {
  if (error_) return false;
  if (!from_text()) {
    take_current();
    return true;
  }
  return skip_value_text();
}

// Recurses through the value and checks it as strictly as a read would, except for the range of
// numbers: 1e999 can be skipped but not read.
bool Reader::skip_value_text() {
  switch (peek()) {
    case Next::Error: return false;
    case Next::Null: return read_null();
    case Next::True:
    case Next::False: {
      bool b;
      return read_bool(b);
    }
    case Next::Number: {
      Number n;
      // peek has passed the whitespace and seen a digit or a minus sign, which is what
      // parse_number expects; parse_string below is called on the same grounds.
      return parse_number(n, /*range_checked=*/false);
    }
    case Next::String: {
      std::string_view s;
      return parse_string(s, scratch_);
    }
    case Next::Array: {
      if (!begin_array()) return false;
      while (next_element()) {
        if (!skip_value_text()) return false;
      }
      // The loop ends alike on the closing bracket and on an error, and failed() tells the two
      // apart.
      return !failed();
    }
    case Next::Object: {
      if (!begin_object()) return false;
      std::string_view key;
      while (next_member(key)) {
        if (!skip_value_text()) return false;
      }
      return !failed();
    }
  }
  return false;
}

bool Reader::read_value(Value& out) {
  if (error_) return false;
  if (!from_text()) {
    const Value* v = take_current();
    if (v == nullptr) return syntax_error("expected value");
    out = *v;
    return true;
  }
  return read_value_text(out);
}

// Builds the tree by recursion, keeping the path in step. On failure the pushed segments stay,
// which does no harm: the error has already copied the path, and the reader does nothing more.
bool Reader::read_value_text(Value& out) {
  switch (peek()) {
    case Next::Error: return false;
    case Next::Null:
      out = Value();
      return read_null();
    case Next::True:
    case Next::False: {
      bool b = false;
      if (!read_bool(b)) return false;
      out = Value(b);
      return true;
    }
    case Next::Number: {
      Number n;
      if (!parse_number(n)) return false;
      switch (n.kind) {
        case Number::Kind::PosInt: out = Value(n.u); break;
        case Number::Kind::NegInt: out = Value(n.i); break;
        case Number::Kind::Float: out = Value(n.f); break;
      }
      return true;
    }
    case Next::String: {
      std::string_view s;
      if (!parse_string(s, scratch_)) return false;
      out = Value(std::string(s));
      return true;
    }
    case Next::Array: {
      Array a;
      if (!begin_array()) return false;
      size_t i = 0;
      while (next_element()) {
        push_index(i++);
        // The element is made first and filled in place. The nested read does not touch this
        // array, so the reference to its back stays good.
        a.emplace_back();
        if (!read_value_text(a.back())) return false;
        pop();
      }
      if (failed()) return false;
      out = Value(std::move(a));
      return true;
    }
    case Next::Object: {
      // Gathered as read and ordered once at the end: a large object whose
      // keys come in no order costs no more than one sort.
      std::vector<Object::value_type> members;
      if (!begin_object()) return false;
      std::string_view key;
      while (next_member(key)) {
        // The key is copied at once, because its view may lie in key_scratch_, which a nested
        // object overwrites.
        members.emplace_back(std::string(key), Value());
        push_owned_key(members.back().first);
        if (!read_value_text(members.back().second)) return false;
        pop();
      }
      if (failed()) return false;
      // A repeated key is no error: in {"a":1,"a":2} the member a ends up as 2.
      out = Value(Object::from_members(std::move(members)));
      return true;
    }
  }
  return false;
}

// Describes the next value for an error message and consumes it. An empty text means that the
// value could not be read, and the error is then already recorded.
std::string Reader::take_unexpected() {
  auto quoted = [](std::string_view s) {
    std::string out;
    append_quoted(out, s);
    return "string " + out;
  };
  switch (peek()) {
    case Next::Error: return {};
    case Next::Null: return read_null() ? "null" : "";
    case Next::True:
    case Next::False: {
      bool b = false;
      if (!read_bool(b)) return {};
      return b ? "boolean `true`" : "boolean `false`";
    }
    case Next::Number: {
      Number n;
      if (!read_number(n)) return {};
      switch (n.kind) {
        case Number::Kind::PosInt: return "integer `" + detail::integer_text(n.u) + "`";
        case Number::Kind::NegInt: return "integer `" + detail::integer_text(n.i) + "`";
        case Number::Kind::Float: return "floating point `" + detail::float_text(n.f) + "`";
      }
      return {};
    }
    case Next::String: {
      std::string_view s;
      if (!read_string(s)) return {};
      return quoted(s);
    }
    // The whole container is passed over, so that the error's position comes after it, and a fault
    // inside it takes precedence.
    case Next::Array: return skip_value() ? "sequence" : "";
    case Next::Object: return skip_value() ? "map" : "";
  }
  return {};
}

// Looks ahead for a string member of the object that comes next and leaves the reader where it
// was, so that the object can then be read in full. False means an error; a missing member gives
// true with found false.
bool Reader::find_tag(std::string_view key, std::string& tag, bool& found) {
  found = false;
  if (error_) return false;
  if (!from_text()) {
    if (current_ == nullptr || !current_->is_object()) return syntax_error("expected value");
    const Value* v = current_->find(key);
    if (v == nullptr) return true;
    if (v->as_string() == nullptr) {
      // invalid_type describes the current value, so the tag's value is put in its place for the
      // call and the object is restored afterwards. The key on the path makes the error name the
      // member.
      const Value* saved = current_;
      current_ = v;
      push_key(key);
      bool ok = invalid_type("variant identifier");
      pop();
      current_ = saved;
      return ok;
    }
    tag = *v->as_string();
    found = true;
    return true;
  }
  // These five are all the state that reading a text moves besides the scratch buffers. Views into
  // those buffers from earlier reads do not survive this call.
  const size_t pos = pos_, line = line_, line_start = line_start_, depth = depth_;
  const bool first = first_;
  if (!begin_object()) return false;
  std::string_view k;
  while (next_member(k)) {
    if (k == key) {
      auto next = peek();
      if (next == Next::Error) return false;
      if (next != Next::String) {
        push_key(key);
        return invalid_type("variant identifier");
      }
      std::string_view s;
      if (!read_string(s)) return false;
      tag.assign(s);
      found = true;
      // The first match decides and the rest of the object stays unread, so faults after it show
      // up when the object is read in earnest.
      break;
    }
    if (!skip_value()) return false;
  }
  // Errors return before the position is restored. The reader is finished then, and the error
  // keeps the place it was found at.
  if (failed()) return false;
  pos_ = pos;
  line_ = line;
  line_start_ = line_start;
  depth_ = depth;
  first_ = first;
  return true;
}

// To be called after the top-level value: only whitespace may follow it in a text. A tree has
// nothing left over to check.
bool Reader::finish() {
  if (error_) return false;
  if (!from_text()) return true;
  skip_ws();
  if (pos_ < text_.size()) return syntax_error("trailing characters");
  return true;
}

// ---------------------------------------------------------------------------
// 128-bit integers

template <class U>
static std::string_view u128_digits(U v, char* end) {
  // Writes the digits backwards, ending just before `end`, and gives a view of them. The buffer
  // needs room for 39, the length of 2^128 - 1.
  char* p = end;
  // The body runs at least once, so zero gives one digit rather than an empty text.
  do {
    *--p = static_cast<char>('0' + static_cast<int>(v % 10));
    v /= 10;
  } while (v != 0);
  return {p, static_cast<size_t>(end - p)};
}

// Number carries integers in 64 bits, so the accepted range is 0 to 2^64 - 1. A larger integer
// arrives as a Float and is refused as one.
bool Codec<unsigned __int128>::read(Reader& r, unsigned __int128& out) {
  auto k = r.peek();
  if (k == Reader::Next::Error) return false;
  if (k != Reader::Next::Number) return r.invalid_type(expecting);
  Number n;
  if (!r.read_number(n)) return false;
  if (n.kind == Number::Kind::PosInt) {
    out = n.u;
    return true;
  }
  if (n.kind == Number::Kind::NegInt) {
    return r.data_error("invalid value: integer `" + detail::integer_text(n.i) + "`, expected u128");
  }
  return r.data_error("invalid type: floating point `" + detail::float_text(n.f) +
                      "`, expected u128");
}

// Accepts -2^63 to 2^64 - 1, the integers that Number holds exactly; those beyond arrive as Float
// and are refused.
bool Codec<__int128>::read(Reader& r, __int128& out) {
  auto k = r.peek();
  if (k == Reader::Next::Error) return false;
  if (k != Reader::Next::Number) return r.invalid_type(expecting);
  Number n;
  if (!r.read_number(n)) return false;
  if (n.kind == Number::Kind::PosInt) {
    out = n.u;
    return true;
  }
  if (n.kind == Number::Kind::NegInt) {
    out = n.i;
    return true;
  }
  return r.data_error("invalid type: floating point `" + detail::float_text(n.f) +
                      "`, expected i128");
}

// ---------------------------------------------------------------------------
// Writer

size_t format_double(double v, char* out) {
  // Expects a finite number and writes no terminating zero. Zero is handled apart because its sign
  // shows in signbit but not in a comparison.
  if (v == 0) {
    if (std::signbit(v)) {
      std::memcpy(out, "-0.0", 4);
      return 4;
    }
    std::memcpy(out, "0.0", 3);
    return 3;
  }
  // Most amounts have few decimals: the fewest decimals k whose integer
  // round(|v| * 10^k), divided back, gives |v| again is the shortest form.
  // Below 2^50 that integer is unique and found exactly, and the magnitude
  // keeps to the plain layout (no exponent).
  const double a = std::fabs(v);
  // The lower bound agrees with the layout further down, where 1e-5 is the smallest power of ten
  // still written without an exponent.
  if (a >= 1e-5 && a < 0x1p50) {
    static constexpr double kScale[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6};
    static constexpr uint64_t kTen[] = {1, 10, 100, 1000, 10000, 100000, 1000000};
    for (size_t k = 0; k < std::size(kScale); ++k) {
      const double scaled = a * kScale[k];
      if (scaled >= 0x1p50) break;
      // round(scaled), half away from zero, without the library's call: below
      // 2^50 the whole part and the fraction are both exact.
      const auto whole = static_cast<uint64_t>(scaled);
      // For 12.5 the first round gives 13, which is not 12.5. With one decimal, scaled is 125, 125
      // / 10 gives 12.5 back, and the text is 12.5.
      const uint64_t digits = whole + (scaled - static_cast<double>(whole) >= 0.5 ? 1 : 0);
      if (static_cast<double>(digits) / kScale[k] != a) continue;
      char* o = out;
      if (v < 0) *o++ = '-';
      if (k == 0) {
        o = detail::put_decimal(o, digits);
        *o++ = '.';
        *o++ = '0';
      } else {
        o = detail::put_decimal(o, digits / kTen[k]);
        *o++ = '.';
        uint64_t frac = digits % kTen[k];
        // Filled from the right, so that zeros after the point are kept: 1.05 has digits 105 with
        // k = 2, and the rest 5 is written as 05.
        for (size_t i = k; i-- > 0;) {
          o[i] = static_cast<char>('0' + frac % 10);
          frac /= 10;
        }
        o += k;
      }
      return static_cast<size_t>(o - out);
    }
  }
  char sci[40];
  // Without a precision argument to_chars gives the shortest digits that read back as the same
  // double, at most 17. Only their layout is settled below.
  auto res = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  const char* p = sci;
  const char* end = res.ptr;
  char* o = out;
  if (*p == '-') {
    *o++ = '-';
    ++p;
  }
  // digits d[.ddd] then e±xx
  char digits[24];
  size_t nd = 0;
  while (p < end && *p != 'e') {
    if (*p != '.') digits[nd++] = *p;
    ++p;
  }
  int exp10 = 0;
  // from_chars takes a minus sign but no plus, so a plus is stepped over.
  std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), end, exp10);
  // value = 0.d1d2...dn * 10^kk
  const int kk = exp10 + 1;
  const int n = static_cast<int>(nd);
  // All digits stand before the point: 2e15 has the one digit 2 and kk = 16, so 15 zeros and .0
  // follow. The .0 marks the number as a float, so it does not read back as an integer.
  if (kk >= n && kk <= 16) {
    std::memcpy(o, digits, nd);
    o += nd;
    for (int i = n; i < kk; ++i) *o++ = '0';
    *o++ = '.';
    *o++ = '0';
  } else if (kk > 0 && kk <= 16) {
    // The point falls among the digits: 12345 with kk = 3 gives 123.45.
    std::memcpy(o, digits, static_cast<size_t>(kk));
    o += kk;
    *o++ = '.';
    std::memcpy(o, digits + kk, nd - static_cast<size_t>(kk));
    o += nd - static_cast<size_t>(kk);
  } else if (kk > -5 && kk <= 0) {
    *o++ = '0';
    *o++ = '.';
    // kk counts the zeros after the point as a negative number: 0.00012345678 has kk = -3 and gets
    // three.
    for (int i = kk; i < 0; ++i) *o++ = '0';
    std::memcpy(o, digits, nd);
    o += nd;
  } else {
    *o++ = digits[0];
    if (nd > 1) {
      *o++ = '.';
      std::memcpy(o, digits + 1, nd - 1);
      o += nd - 1;
    }
    *o++ = 'e';
    // With the point after the first digit the exponent is one less than kk. It has at most three
    // digits and a sign, so eight bytes are plenty.
    auto r = std::to_chars(o, o + 8, kk - 1);
    o = r.ptr;
  }
  return static_cast<size_t>(o - out);
}

// ---------------------------------------------------------------------------
// Text runs

namespace detail {

// Makes `text` `size` bytes long, the bytes past its old end the caller's to
// write. Kept out of line: a run calls it once per record.
[[gnu::noinline]] static void extend_to(std::string& text, size_t size) {
  // The operation is told the new size, but libstdc++ 12 passes the grown
  // capacity when it reallocates, so the length comes from `size`.
  text.resize_and_overwrite(size, [size](char*, size_t) { return size; });
}

// Lengthens the text by room_ bytes that the caller is to write. The pointers are taken after
// that, because lengthening may move the text to another block.
void TextRun::open() {
  const size_t at = text_->size();
  extend_to(*text_, at + room_);
  start_ = text_->data() + at;
  end_ = start_ + room_;
}

// Makes room for at least n bytes from o on. The text may move, so the caller must go on from the
// returned pointer and drop any older one.
char* TextRun::grow(char* o, size_t n) {
  // A list grows its run once for many elements: by what is asked, or by up
  // to 4 KiB of the capacity at hand, which costs no new block.
  const size_t at = offset(o);
  const size_t spare = text_->capacity() - at;
  // Asked for 10 bytes with 100000 spare this takes 4096, with 1000 spare it takes all 1000. Asked
  // for 5000 with 3000 spare it takes just 5000, and the text reallocates.
  const size_t want = n <= spare ? std::min(spare, std::max<size_t>(n, 4096)) : n;
  extend_to(*text_, at + want);
  end_ = text_->data() + at + want;
  return text_->data() + at;
}

static constexpr bool needs_escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

// The high bit of every byte of `w` that is a quotation mark, a backslash or
// a control character; above the lowest such byte, other bytes may show too.
// Zero when no byte needs an escape.
template <class Word>
static Word escape_bytes(Word w) {
  // The casts cut both constants to the width of Word, so the same code serves four and eight
  // bytes. Unlike special_bytes this lets bytes from 0x80 up pass, since UTF-8 is written as it
  // is.
  constexpr auto ones = static_cast<Word>(0x0101010101010101);
  constexpr auto highs = static_cast<Word>(0x8080808080808080);
  const Word quote = w ^ (ones * '"');
  const Word backslash = w ^ (ones * '\\');
  return (((quote - ones) & ~quote) | ((backslash - ones) & ~backslash) |
          ((w - ones * 0x20) & ~w)) &
         highs;
}

// Copies the words of `s` (at least one word long) to `o` as long as no byte
// needs an escape: gives s.size(), or the start of the word that needs one
// (the bytes before it copied). The last word overlaps the one before it
// rather than leaving a tail.
template <class Word>
[[gnu::always_inline]] static inline size_t copy_plain_words(char* o, std::string_view s) {
  const char* p = s.data();
  const size_t n = s.size();
  Word w;
  size_t i = 0;
  for (; i + sizeof w <= n; i += sizeof w) {
    std::memcpy(&w, p + i, sizeof w);
    // Callers only need to know whether the word holds such a byte, so false alarms above a real
    // one do no harm and byte order does not matter.
    if (escape_bytes(w) != 0) return i;
    std::memcpy(o + i, &w, sizeof w);
  }
  // With 11 bytes and words of 8, the loop copies 0 to 7 and this copies 3 to 10, writing 3 to 7
  // again with the same bytes. A text shorter than one word would reach before its start, hence
  // the lengths tested in put_quoted.
  if (i < n) {
    std::memcpy(&w, p + n - sizeof w, sizeof w);
    if (escape_bytes(w) != 0) return i;
    std::memcpy(o + n - sizeof w, &w, sizeof w);
  }
  return n;
}

#if defined(__SSE2__)
// As copy_plain_words, sixteen bytes at a time, for texts of sixteen or more
// bytes.
static size_t copy_plain_blocks(char* o, std::string_view s) {
  const char* p = s.data();
  const size_t n = s.size();
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i last_control = _mm_set1_epi8(0x1f);
  const __m128i zero = _mm_setzero_si128();
  // The subtraction is unsigned, so bytes from 0x80 up stay above zero and multi-byte characters
  // count as plain.
  auto plain = [&](__m128i x) {
    // A control character saturates to zero when 0x1f is taken from it.
    const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash)),
                                     _mm_cmpeq_epi8(_mm_subs_epu8(x, last_control), zero));
    return _mm_movemask_epi8(hit) == 0;
  };
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    if (!plain(x)) return i;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o + i), x);
  }
  if (i < n) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + n - 16));
    if (!plain(x)) return i;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o + n - 16), x);
  }
  return n;
}
#else
static size_t copy_plain_blocks(char* o, std::string_view s) {
  return copy_plain_words<uint64_t>(o, s);
}
#endif

static char* put_escaped(TextRun& run, char* o, std::string_view s, size_t plain);

// Needs room for s.size() + 2 bytes at o, enough when nothing is escaped. With escapes the run may
// grow and move, so the returned pointer is the one to go on from.
char* put_quoted(TextRun& run, char* o, std::string_view s) {
  *o++ = '"';
  const size_t n = s.size();
  size_t plain = 0;
  if (n >= 16) {
    plain = copy_plain_blocks(o, s);
  } else if (n >= 8) {
    plain = copy_plain_words<uint64_t>(o, s);
  } else if (n >= 4) {
    plain = copy_plain_words<uint32_t>(o, s);
  } else {
    while (plain < n && !needs_escape(static_cast<unsigned char>(s[plain]))) {
      o[plain] = s[plain];
      ++plain;
    }
  }
  // The words before `plain` are already in place, so put_escaped goes on from there instead of
  // starting over.
  if (plain < n) [[unlikely]] return put_escaped(run, o, s, plain);
  o += n;
  *o++ = '"';
  return o;
}

// The rest of put_quoted from byte `plain` of `s` on, the bytes before it
// already written at `o` (just after the opening quotation mark).
static char* put_escaped(TextRun& run, char* o, std::string_view s, size_t plain) {
  static constexpr char hex[] = "0123456789abcdef";
  o += plain;
  // Six bytes at most for each byte left, the closing quotation mark, and
  // the room the run reckoned with for what follows.
  o = run.ensure(o, 6 * (s.size() - plain) + 1 + run.room());
  for (size_t i = plain; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    // `plain` can be the start of a word or block whose escape comes later, so ordinary bytes
    // still turn up here.
    if (!needs_escape(c)) {
      *o++ = static_cast<char>(c);
      continue;
    }
    *o++ = '\\';
    if (const char letter = short_escape(c)) {
      *o++ = letter;
    } else {
      for (char e : {'u', '0', '0', hex[c >> 4], hex[c & 15]}) *o++ = e;
    }
  }
  *o++ = '"';
  return o;
}

}  // namespace detail

char* Codec<unsigned __int128>::put_text(detail::TextRun&, char* o, unsigned __int128 v) {
  // Digits are made from the right, so they are built here and then copied. The room at o must
  // already cover them, up to 39 bytes, since the run is not asked to grow.
  char buf[48];
  const std::string_view d = u128_digits(v, buf + sizeof buf);
  std::memcpy(o, d.data(), d.size());
  return o + d.size();
}

char* Codec<__int128>::put_text(detail::TextRun&, char* o, __int128 v) {
  char buf[48];
  // Negating the smallest value would overflow, so one is added before and again after in unsigned
  // form: -5 gives -(-4) + 1 = 5, and the minimum gives 2^127.
  const unsigned __int128 mag =
      v < 0 ? static_cast<unsigned __int128>(-(v + 1)) + 1 : static_cast<unsigned __int128>(v);
  const std::string_view d = u128_digits(mag, buf + sizeof buf);
  if (v < 0) *o++ = '-';
  std::memcpy(o, d.data(), d.size());
  return o + d.size();
}

// Reserves exactly what a text without escapes takes; put_quoted enlarges the run if there are
// any.
void append_quoted(std::string& out, std::string_view s) {
  detail::TextRun run(out, s.size() + 2);
  run.finish(detail::put_quoted(run, run.start(), s));
}

template <class Put>
void Writer::put_text(size_t room, Put put) {
  // The extra byte is for the comma that may come first.
  detail::TextRun run(*text_, room + 1);
  char* o = run.start();
  if (need_comma_) *o++ = ',';
  run.finish(put(run, o));
  // Whatever follows in the same container is due a comma. key() and the begin functions clear
  // this again.
  need_comma_ = true;
}

// A value right after its key stays on the key's line; any other value inside
// a container starts a new line. The comma is written here, so the compact
// steps that follow see none due.
void Writer::pretty_break() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  // The root value starts at the current end of the text, without a line break.
  if (depth_ == 0) return;
  if (need_comma_) *text_ += ',';
  *text_ += '\n';
  text_->append(2 * depth_, ' ');
  need_comma_ = false;
}

// An empty container closes on its opening line ("[]", "{}").
void Writer::pretty_close() {
  if (depth_ > 0) --depth_;
  // need_comma_ is cleared when a container opens and set by each value in it, so false here means
  // that it is empty.
  if (!need_comma_) return;
  *text_ += '\n';
  text_->append(2 * depth_, ' ');
}

// Stack of the containers being built, the outer ones in a fixed array and deeper ones in a
// vector. The pointers lead into their parents and stay good because a parent gets no new element
// while a child is open.
void Writer::push_open(Value* v) {
  if (open_ < kInlineOpen) inline_open_[open_] = v;
  else deep_open_.push_back(v);
  ++open_;
}

void Writer::pop_open() {
  // open_ still counts the container being closed, so it lies in the vector exactly when the count
  // is above kInlineOpen.
  if (open_ > kInlineOpen) deep_open_.pop_back();
  --open_;
}

template <class... A>
void Writer::put(A&&... args) {
  // Builds the value straight in its place: the root, a new member under the pending key, or a new
  // array element. With no container open, the root is simply replaced.
  if (open_ == 0) {
    *value_root_ = Value(std::forward<A>(args)...);
    return;
  }
  Value* t = top();
  if (auto* o = t->as_object()) {
    // Members are appended in the order written, without Object's ordered insert. The object is
    // therefore out of order until end_object sorts it.
    if (pending_is_static_) {
      pending_is_static_ = false;
      o->members_.emplace_back(std::piecewise_construct,
                               std::forward_as_tuple(pending_static_, Key::StaticText{}),
                               std::forward_as_tuple(std::forward<A>(args)...));
    } else {
      o->members_.emplace_back(std::piecewise_construct,
                               std::forward_as_tuple(std::move(pending_key_)),
                               std::forward_as_tuple(std::forward<A>(args)...));
    }
  } else if (auto* a = t->as_array()) {
    a->emplace_back(std::forward<A>(args)...);
  }
}

// The container just put into the one open (or at the root).
static Value* last_put(Value* root, Value* open) {
  // Gives the address that push_open needs. The container was appended last, so it is the array's
  // back or the object's last member.
  if (open == nullptr) return root;
  if (auto* a = open->as_array()) return &a->back();
  return &(open->as_object()->end() - 1)->second;
}

void Writer::null() {
  // A null text_ means that the writer builds a tree. The other value functions branch in the same
  // way, and put without arguments makes a null Value.
  if (text_ == nullptr) return put();
  // Must come before put_text: it writes the comma that is due ahead of the line break and clears
  // need_comma_, so that put_text adds no second one.
  if (pretty_) pretty_break();
  put_text(4, [](detail::TextRun&, char* o) { return detail::put_null(o); });
}

// The scalars' text is their codecs' own, as a record's fields have it.
template <class T>
static auto put_with_codec(T v) {
  return [v](detail::TextRun& run, char* o) { return Codec<T>::put_text(run, o, v); };
}

void Writer::boolean(bool b) {
  if (text_ == nullptr) return put(b);
  if (pretty_) pretty_break();
  put_text(Codec<bool>::text_room(b), put_with_codec(b));
}

void Writer::u64(uint64_t v) {
  if (text_ == nullptr) return put(v);
  if (pretty_) pretty_break();
  put_text(Codec<uint64_t>::text_room(v), put_with_codec(v));
}

void Writer::i64(int64_t v) {
  if (text_ == nullptr) return put(v);
  if (pretty_) pretty_break();
  put_text(Codec<int64_t>::text_room(v), put_with_codec(v));
}

void Writer::u128(unsigned __int128 v) {
  if (text_ == nullptr) {
    // A tree holds integers of up to 64 bits; a larger one is stored as the nearest double. The
    // text form keeps every digit.
    if (v <= UINT64_MAX) return put(Value(static_cast<uint64_t>(v)));
    return put(Value(static_cast<double>(v)));
  }
  if (pretty_) pretty_break();
  put_text(Codec<unsigned __int128>::text_room(v), put_with_codec(v));
}

void Writer::i128(__int128 v) {
  if (text_ == nullptr) {
    // Takes whichever 64-bit form holds the value exactly, so the tree covers -2^63 to 2^64 - 1
    // without loss and rounds what lies beyond.
    if (v >= 0 && v <= static_cast<__int128>(UINT64_MAX)) {
      return put(Value(static_cast<uint64_t>(v)));
    }
    if (v < 0 && v >= INT64_MIN) return put(Value(static_cast<int64_t>(v)));
    return put(Value(static_cast<double>(v)));
  }
  if (pretty_) pretty_break();
  put_text(Codec<__int128>::text_room(v), put_with_codec(v));
}

void Writer::f64(double v) {
  if (text_ == nullptr) {
    // JSON has no infinity or NaN, so a tree gets null in their place.
    if (!std::isfinite(v)) return put();
    return put(v);
  }
  if (pretty_) pretty_break();
  put_text(Codec<double>::text_room(v), put_with_codec(v));
}

void Writer::string(std::string_view s) {
  if (text_ == nullptr) return put(s);
  if (pretty_) pretty_break();
  // The room is for the two quotation marks and the bytes as they are; escapes make the run grow.
  put_text(s.size() + 2, [s](detail::TextRun& run, char* o) { return detail::put_quoted(run, o, s); });
}

void Writer::static_string(const std::string& s) {
  if (text_ == nullptr) return put(Value::of_static(s));
  string(s);
}

void Writer::begin_object(size_t expected_members) {
  if (text_ == nullptr) {
    Object o;
    // Spares reallocations while members are added. The count is only a hint, and the text form
    // ignores it.
    o.reserve(expected_members);
    put(Value(std::move(o)));
    // The parent is still on top here, so last_put finds the new object in it before that object
    // is itself pushed.
    push_open(last_put(value_root_, open_ == 0 ? nullptr : top()));
    return;
  }
  if (pretty_) pretty_break();
  // In the pretty form the comma has been written by pretty_break and the flag cleared, so this
  // acts for the compact form alone.
  if (need_comma_) *text_ += ',';
  *text_ += '{';
  need_comma_ = false;
  if (pretty_) ++depth_;
}

void Writer::static_key(std::string_view k) {
  if (text_ == nullptr) {
    // Only the view is remembered, so the text behind k must still be there when the value
    // arrives.
    pending_static_ = k;
    pending_is_static_ = true;
    return;
  }
  key(k);
}

void Writer::key(std::string_view k) {
  if (text_ == nullptr) {
    pending_key_ = Key(k);
    // Without this a static key left pending would be used instead of the new one.
    pending_is_static_ = false;
    return;
  }
  if (pretty_) pretty_break();
  // Four bytes beyond the key itself: two quotation marks, the colon and the space of the pretty
  // form.
  put_text(k.size() + 4, [k, pretty = pretty_](detail::TextRun& run, char* o) {
    o = detail::put_quoted(run, o, k);
    *o++ = ':';
    if (pretty) *o++ = ' ';
    return o;
  });
  // The value belongs right behind its key, so the comma that put_text has just made due is called
  // off, and in the pretty form the line break as well.
  need_comma_ = false;
  after_key_ = pretty_;
}

void Writer::end_object() {
  if (text_ == nullptr) {
    if (open_ == 0) return;
    // Members stand in the order written until now. Sorting here restores the order that find
    // needs, and of a key written twice the later value stays.
    if (auto* o = top()->as_object()) Object::put_in_order(o->members_);
    pop_open();
    return;
  }
  if (pretty_) pretty_close();
  *text_ += '}';
  need_comma_ = true;
}

// Spares the sort when the caller has written its keys strictly ascending and without repeats. In
// a tree the lookups depend on that promise, which builds with assertions check; for text the
// order has no bearing.
void Writer::end_object_in_key_order() {
  if (text_ == nullptr) {
#ifndef NDEBUG
    if (open_ == 0) return;
    if (auto* o = top()->as_object()) {
      for (size_t i = 1; i < o->members_.size(); ++i) {
        assert(o->members_[i - 1].first < o->members_[i].first);
      }
    }
#endif
    if (open_ > 0) pop_open();
    return;
  }
  end_object();
}

void Writer::begin_array() {
  if (text_ == nullptr) {
    put(Value(Array{}));
    // Pushed after the array sits in its parent, so that elements go into the stored array and not
    // into a temporary.
    push_open(last_put(value_root_, open_ == 0 ? nullptr : top()));
    return;
  }
  if (pretty_) pretty_break();
  if (need_comma_) *text_ += ',';
  *text_ += '[';
  need_comma_ = false;
  if (pretty_) ++depth_;
}

void Writer::end_array() {
  if (text_ == nullptr) {
    if (open_ > 0) pop_open();
    return;
  }
  if (pretty_) pretty_close();
  *text_ += ']';
  need_comma_ = true;
}

// A tree takes the value whole, while a text is written by recursion through the same functions
// that callers use, so commas and line breaks come out alike. Objects are walked in key order, so
// their text is sorted by key.
void Writer::value(const Value& v) {
  if (text_ == nullptr) return put(v);
  switch (v.kind()) {
    case Value::Kind::Null: return null();
    case Value::Kind::Bool: return boolean(*v.as_bool());
    case Value::Kind::PosInt: return u64(*v.as_u64());
    case Value::Kind::NegInt: return i64(*v.as_negative_i64());
    case Value::Kind::Float: return f64(*v.as_float());
    case Value::Kind::String: return string(*v.as_string());
    case Value::Kind::Array:
      begin_array();
      for (const auto& e : *v.as_array()) value(e);
      return end_array();
    case Value::Kind::Object:
      begin_object();
      for (const auto& [k, e] : *v.as_object()) {
        key(k);
        value(e);
      }
      return end_object();
  }
}

Expected<Value> parse(std::string_view text) {
  Reader r(text);
  Value out;
  // finish runs only if the value was read, and it turns text after a complete value into an
  // error, so 1 2 is refused rather than read as 1.
  if (!r.read_value(out) || !r.finish()) return std::unexpected(r.error());
  return out;
}

}  // namespace zu225_vavivavu::platform::json
