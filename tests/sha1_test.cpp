#include "platform/sha1.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quillane {
namespace {

// Published test vectors; the million "a"s arrive in uneven pieces, as a
// download's chunks do.
TEST(Sha1, KnownDigestsWholeAndInPieces) {
  EXPECT_EQ(sha1Hex(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(sha1Hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(sha1Hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
  const std::string piece(997, 'a');
  Sha1 h;
  size_t fed = 0;
  for (; fed + piece.size() <= 1'000'000; fed += piece.size()) h.update(piece.data(), piece.size());
  h.update(piece.data(), 1'000'000 - fed);
  EXPECT_EQ(h.hexDigest(), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
}

}  // namespace
}  // namespace quillane
