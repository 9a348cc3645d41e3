#include "platform/sha256.hpp"

#include <openssl/evp.h>

#include <array>
#include <new>

namespace kovalin::platform::sha256 {

namespace {

// Fetched once: an implicit fetch on every init would look the algorithm up
// in the provider tables each time.
const EVP_MD* algorithm() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  if (md == nullptr) throw std::bad_alloc();
  return md;
}

}  // namespace

struct Hasher::Context {
  EVP_MD_CTX* ctx = nullptr;
  bool finished = false;
  std::string hex;
  ~Context() { EVP_MD_CTX_free(ctx); }
};

Hasher::Hasher() : context_(std::make_unique<Context>()) {
  context_->ctx = EVP_MD_CTX_new();
  if (context_->ctx == nullptr || EVP_DigestInit_ex2(context_->ctx, algorithm(), nullptr) != 1) {
    throw std::bad_alloc();
  }
}

Hasher::Hasher(Hasher&&) noexcept = default;
Hasher& Hasher::operator=(Hasher&&) noexcept = default;
Hasher::~Hasher() = default;

void Hasher::update(std::string_view bytes) {
  if (context_->finished || bytes.empty()) return;
  // Only a missing context fails SHA-256's update, and the constructor made one.
  EVP_DigestUpdate(context_->ctx, bytes.data(), bytes.size());
}

std::string Hasher::hex_digest() {
  if (context_->finished) return context_->hex;
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  EVP_DigestFinal_ex(context_->ctx, digest.data(), &size);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string& out = context_->hex;
  out.reserve(size_t{size} * 2);
  for (unsigned int i = 0; i < size; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0x0f]);
  }
  context_->finished = true;
  return out;
}

std::string hex_digest(std::string_view bytes) {
  Hasher hasher;
  hasher.update(bytes);
  return hasher.hex_digest();
}

}  // namespace kovalin::platform::sha256
