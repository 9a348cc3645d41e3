#pragma once
// SHA-256 over text fed in pieces, written as 64 lower-case hexadecimal
// characters: the form the program stores and compares digests in.

#include <memory>
#include <string>
#include <string_view>

namespace kovalin::platform::sha256 {

/// One digest in progress. Used by one thread at a time; once the digest is
/// taken, further bytes are ignored and the same digest is given again.
class Hasher {
 public:
  /// Throws std::bad_alloc when the digest context cannot be made.
  Hasher();
  Hasher(Hasher&&) noexcept;
  Hasher& operator=(Hasher&&) noexcept;
  ~Hasher();

  void update(std::string_view bytes);
  /// The digest of everything fed before the first call.
  std::string hex_digest();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

/// The digest of `bytes` at once.
std::string hex_digest(std::string_view bytes);

}  // namespace kovalin::platform::sha256
