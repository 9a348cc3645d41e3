#include "zu225_vavivavu/models/condition_words.hpp"

#include <cstring>

namespace zu225_vavivavu::models::condition_words {

namespace {

constexpr bool words_in_enumeration_order() {
  for (size_t i = 0; i < kConditionWords.size(); ++i) {
    if (static_cast<size_t>(kConditionWords[i].kind) != i) return false;
    if (mirror_of(kConditionWords[i].mirror) != kConditionWords[i].kind) return false;
  }
  return true;
}
static_assert(words_in_enumeration_order(), "the table is in order and its own inverse");

// A sell judges the mirror in the buy word's place: it must need the same
// data.
constexpr bool mirrors_compare_alike() {
  for (const ConditionWord& w : kConditionWords) {
    if (lines_compared(w.kind) != lines_compared(w.mirror)) return false;
    if (is_cross_word(w.kind) != is_cross_word(w.mirror)) return false;
  }
  return true;
}
static_assert(mirrors_compare_alike(), "a word and its mirror compare the same lines");

constexpr NamedSide opposite(NamedSide side) {
  if (side == NamedSide::Up) return NamedSide::Down;
  if (side == NamedSide::Down) return NamedSide::Up;
  return NamedSide::None;
}

// What a text reads as by its parts: the rules every text was once judged
// by, and the rules still for a text outside the vocabulary.
constexpr uint8_t lines_by_text(std::string_view t) {
  constexpr uint8_t l1 = kComparesLine1, l2 = kComparesLine2, l3 = kComparesLine3;
  if (t.size() < 6) return l1;
  const bool line2_end = t.ends_with("_line2");
  const bool line3_end = t.ends_with("_line3");
  const bool value_end = t.ends_with("_value");
  if (t.starts_with("line1_")) {
    if (line2_end) return l1 | l2;
    if (line3_end) return l1 | l3;
  }
  if (t.starts_with("line2_")) {
    if (line3_end) return l2 | l3;
    if (value_end) return l2;
  }
  if (value_end) return t.starts_with("line3_") ? l3 : l1;
  if (line2_end) return l2;
  if (line3_end) return l3;
  return l1;
}

constexpr bool cross_by_text(std::string_view t) {
  return t.find("cross") != std::string_view::npos;
}

constexpr NamedSide side_by_text(std::string_view t) {
  constexpr auto npos = std::string_view::npos;
  if (t.find("above") != npos || t.find("cross_up") != npos) return NamedSide::Up;
  if (t.find("below") != npos || t.find("cross_down") != npos) return NamedSide::Down;
  return NamedSide::None;
}

// The properties are written by hand beside the texts: each must say what
// its text reads as, and a mirror must name the other side.
constexpr bool properties_agree_with_texts() {
  for (const ConditionWord& w : kConditionWords) {
    if (lines_compared(w.kind) != lines_by_text(w.text)) return false;
    if (is_cross_word(w.kind) != cross_by_text(w.text)) return false;
    if (side_named(w.kind) != side_by_text(w.text)) return false;
    if (side_named(w.mirror) != opposite(side_named(w.kind))) return false;
  }
  return true;
}
static_assert(properties_agree_with_texts());

// Words are looked up per condition per judged bar in every optimiser
// thread: a hash of the first and the last eight bytes and, as a rule, one
// comparison, instead of a scan of the vocabulary.
// Bytes [from, from + count) of s, little-endian; count <= 8.
constexpr uint64_t bytes_le(std::string_view s, size_t from, size_t count) {
  if
    !consteval {
      if (count == 8) {
        uint64_t v;
        std::memcpy(&v, s.data() + from, 8);
        return v;
      }
    }
  uint64_t v = 0;
  for (size_t k = 0; k < count; ++k) {
    v |= uint64_t{static_cast<unsigned char>(s[from + k])} << (8 * k);
  }
  return v;
}

// The longest word of the vocabulary is 22 characters: three 8-byte pieces
// (head, middle, tail, overlapping for shorter words) tell any two apart.
constexpr size_t kLongestWord = 24;

struct WordKey {
  uint64_t head = 0, middle = 0, tail = 0;
  friend constexpr bool operator==(const WordKey&, const WordKey&) = default;
};

constexpr WordKey key_of(std::string_view s) {
  const size_t n = s.size();
  const size_t piece = n < 8 ? n : 8;
  return {bytes_le(s, 0, piece), n > 16 ? bytes_le(s, 8, 8) : 0, bytes_le(s, n - piece, piece)};
}

constexpr uint32_t word_hash(const WordKey& k, size_t n) {
  const uint64_t h = (k.head * 0x9E3779B97F4A7C15ull) ^ (k.tail * 0xC2B2AE3D27D4EB4Full) ^ n;
  return static_cast<uint32_t>(h >> 32);
}

constexpr size_t kSlots = 128;

struct Slot {
  WordKey key;
  uint8_t size = 0;  // 0: empty
  IndicatorConditionKind kind = IndicatorConditionKind::Above;
};

constexpr std::array<Slot, kSlots> kWordTable = [] {
  std::array<Slot, kSlots> table{};
  for (const ConditionWord& w : kConditionWords) {
    const WordKey key = key_of(w.text);
    size_t i = word_hash(key, w.text.size()) & (kSlots - 1);
    while (table[i].size != 0) i = (i + 1) & (kSlots - 1);
    table[i] = {key, static_cast<uint8_t>(w.text.size()), w.kind};
  }
  return table;
}();

constexpr std::optional<IndicatorConditionKind> lookup(std::string_view word) {
  const size_t n = word.size();
  if (n == 0 || n > kLongestWord) return std::nullopt;
  const WordKey key = key_of(word);
  size_t i = word_hash(key, n) & (kSlots - 1);
  while (kWordTable[i].size != 0) {
    if (kWordTable[i].size == n && kWordTable[i].key == key) return kWordTable[i].kind;
    i = (i + 1) & (kSlots - 1);
  }
  return std::nullopt;
}

constexpr bool every_word_found() {
  for (const ConditionWord& w : kConditionWords) {
    if (w.text.size() > kLongestWord || lookup(w.text) != w.kind) return false;
  }
  return !lookup("abovf") && !lookup("line1_cross_up_line4");
}
static_assert(every_word_found());

}  // namespace

std::optional<IndicatorConditionKind> condition_kind_of(std::string_view text) {
  return lookup(text);
}

uint8_t lines_compared_of(std::string_view text) {
  const std::optional<IndicatorConditionKind> kind = lookup(text);
  return kind ? lines_compared(*kind) : lines_by_text(text);
}

bool names_cross(std::string_view text) {
  const std::optional<IndicatorConditionKind> kind = lookup(text);
  return kind ? is_cross_word(*kind) : cross_by_text(text);
}

NamedSide side_named_of(std::string_view text) {
  const std::optional<IndicatorConditionKind> kind = lookup(text);
  return kind ? side_named(*kind) : side_by_text(text);
}

std::string_view mirror_text(std::string_view text) {
  const std::optional<IndicatorConditionKind> kind = lookup(text);
  return kind ? condition_text(mirror_of(*kind)) : text;
}

std::optional<IndicatorKind> indicator_kind_of(std::string_view text) {
  for (size_t i = 0; i < kIndicatorTexts.size(); ++i) {
    if (kIndicatorTexts[i] == text) return static_cast<IndicatorKind>(i);
  }
  return std::nullopt;
}

}  // namespace zu225_vavivavu::models::condition_words
