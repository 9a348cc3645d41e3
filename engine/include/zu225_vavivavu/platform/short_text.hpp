#pragma once
// A text that is nearly always short, held inline: the time labels of a
// trade ("%Y-%m-%d %H:%M" is 16 bytes, one past the standard string's inline
// limit) and its fill kinds. A run writes several per trade, and a heap copy
// of each was most of the cost of writing the trades out. A longer text keeps
// a copy of its own, so nothing is ever cut.
//
// It reads as a std::string_view: it converts to one, compares with any text
// and is written to JSON as a string.

#include <array>
#include <compare>
#include <concepts>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>

namespace zu225_vavivavu::platform::short_text {

class ShortText {
 public:
  /// Texts up to this many bytes are held without an allocation.
  static constexpr size_t kInlineBytes = 23;

  ShortText() = default;
  ShortText(std::string_view text) { assign(text); }  // NOLINT: reads as a text
  ShortText(const char* text) : ShortText(std::string_view(text)) {}
  ShortText(const std::string& text) : ShortText(std::string_view(text)) {}
  ShortText(const ShortText& other) { assign(other.view()); }
  ShortText& operator=(const ShortText& other) {
    if (this != &other) assign(other.view());
    return *this;
  }
  ShortText(ShortText&&) noexcept = default;
  ShortText& operator=(ShortText&&) noexcept = default;
  ShortText& operator=(std::string_view text) {
    assign(text);
    return *this;
  }
  ShortText& operator=(const char* text) { return *this = std::string_view(text); }
  ShortText& operator=(const std::string& text) { return *this = std::string_view(text); }
  ~ShortText() = default;

  void assign(std::string_view text) {
    if (text.size() <= kInlineBytes) {
      text.copy(chars_.data(), text.size());
      size_ = static_cast<uint8_t>(text.size());
      longer_.reset();
    } else {
      longer_ = std::make_unique<std::string>(text);
      size_ = kLonger;
    }
  }

  void clear() {
    size_ = 0;
    longer_.reset();
  }

  /// Makes the text `size` bytes long, at most kInlineBytes, and gives the
  /// inline bytes to write them into: a text formatted in place is not
  /// copied in from a buffer of its own. The bytes are unspecified until
  /// written.
  char* inline_bytes_for(size_t size) {
    longer_.reset();
    size_ = static_cast<uint8_t>(size);
    return chars_.data();
  }

  std::string_view view() const {
    if (size_ == kLonger) return *longer_;
    return {chars_.data(), size_};
  }
  operator std::string_view() const { return view(); }  // NOLINT: reads as a text
  std::string str() const { return std::string(view()); }

  size_t size() const { return view().size(); }
  bool empty() const { return size_ == 0; }
  const char* data() const { return view().data(); }
  std::string_view substr(size_t pos, size_t count = std::string_view::npos) const {
    return view().substr(pos, count);
  }
  bool starts_with(std::string_view prefix) const { return view().starts_with(prefix); }

  friend bool operator==(const ShortText& a, std::string_view b) { return a.view() == b; }
  friend std::strong_ordering operator<=>(const ShortText& a, std::string_view b) {
    return a.view() <=> b;
  }
  // Two ShortTexts compare here; a plain overload would make a comparison
  // with a literal ambiguous, as both sides could convert.
  template <std::same_as<ShortText> T>
  friend bool operator==(const ShortText& a, const T& b) {
    return a.view() == b.view();
  }
  template <std::same_as<ShortText> T>
  friend std::strong_ordering operator<=>(const ShortText& a, const T& b) {
    return a.view() <=> b.view();
  }

 private:
  static constexpr uint8_t kLonger = 0xff;
  std::array<char, kInlineBytes> chars_{};
  uint8_t size_ = 0;
  std::unique_ptr<std::string> longer_;
};

std::ostream& operator<<(std::ostream& out, const ShortText& text);

}  // namespace zu225_vavivavu::platform::short_text
