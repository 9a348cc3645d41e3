/*
 * Checks the SHA-256 code against published digests and the piecewise Hasher against the one-call
 * hex_digest().
 */
#include "platform/sha256.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kovalin::platform::sha256 {
namespace {

TEST(Sha256, KnownDigests) {
  EXPECT_EQ(hex_digest(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hex_digest("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Sha256, PiecesGiveTheDigestOfTheWhole) {
  std::string whole;
  Hasher hasher;
  for (int i = 0; i < 1000; ++i) {
    const std::string piece = "line " + std::to_string(i) + "|38000.5\n";
    hasher.update(piece);
    whole += piece;
  }
  const std::string digest = hasher.hex_digest();
  EXPECT_EQ(digest, hex_digest(whole));
  // Once the digest has been taken, a later update() is ignored and asking again gives the same
  // text.
  hasher.update("more");
  EXPECT_EQ(hasher.hex_digest(), digest);
}

}  // namespace
}  // namespace kovalin::platform::sha256
