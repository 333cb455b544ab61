// SPDX-License-Identifier: MIT
#include "text_hash.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

using namespace std::string_literals;

TEST(SipHash13, GivesTheKnownAnswers) {
  // Python 3.11 hashes bytes with SipHash-1-3, under a key of zeros when
  // PYTHONHASHSEED=0: PYTHONHASHSEED=0 python3 -c 'print(hex(hash(b"...") % 2**64))'.
  struct known_case {
    std::string text;
    std::uint64_t hash;
  };
  const known_case cases[] = {
      {"\0"s, 0x68a914128e01e473},               // one byte
      {"0123456", 0x810aaf7acf670379},           // seven: no whole block
      {"192.0.2.7", 0x020bc78a7a8ab31b},         // a block and a tail
      {"0123456789abcdef", 0x1d42b30f7e060c24},  // two blocks, no tail
  };
  for (const auto& c : cases) {
    EXPECT_EQ(siphash_1_3({0, 0}, c.text), c.hash) << testing::PrintToString(c.text);
  }
}

TEST(SipHash13, EachRunHasAKeyOfItsOwn) {
  const text_hasher a = keyed_hasher();
  const text_hasher b = keyed_hasher();
  EXPECT_EQ(a.hash, &siphash_1_3);
  EXPECT_FALSE(a.key.k0 == b.key.k0 && a.key.k1 == b.key.k1);
  // The key matters: the same text under two keys.
  EXPECT_NE(a.hash(a.key, "192.0.2.7"), b.hash(b.key, "192.0.2.7"));
}

}  // namespace
