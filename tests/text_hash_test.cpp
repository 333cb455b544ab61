// SPDX-License-Identifier: MIT
#include "text_hash.h"

#include <gtest/gtest.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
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
  // Both halves: the fallback key's second half is the same throughout a run.
  EXPECT_NE(a.key.k0, b.key.k0);
  EXPECT_NE(a.key.k1, b.key.k1);
  // The key matters: the same text under two keys.
  EXPECT_NE(a.hash(a.key, "192.0.2.7"), b.hash(b.key, "192.0.2.7"));
}

// A stand-in for getrandom(2) that gives `bytes`, a few at a time, or fails
// with `error`; it counts its calls and notes their flags.
struct fake_random {
  int error = 0;
  std::string bytes;
  int calls = 0;
  unsigned flags = 0;
};
fake_random the_random;

ssize_t from_fake_random(void* buffer, std::size_t size, unsigned flags) {
  ++the_random.calls;
  the_random.flags |= flags;
  if (the_random.error != 0) {
    errno = the_random.error;
    return -1;
  }
  const std::size_t n = std::min<std::size_t>({size, 5, the_random.bytes.size()});
  std::memcpy(buffer, the_random.bytes.data(), n);
  the_random.bytes.erase(0, n);
  return static_cast<ssize_t>(n);
}

// A stand-in for /dev/urandom: `bytes`, or nothing when it is empty.
std::string the_device;
int device_reads = 0;

bool from_fake_device(void* buffer, std::size_t size) {
  ++device_reads;
  if (the_device.size() < size) return false;
  std::memcpy(buffer, the_device.data(), size);
  return true;
}

TEST(SipHash13, KeyComesFromTheKernelWithoutWaitingForIt) {
  enum class from { call, device, fallback };
  struct source_case {
    const char* what;
    int error;
    int max_calls;
    bool device_works;
    from expected;
  };
  const source_case cases[] = {
      {"short reads", 0, 4, true, from::call},
      {"interrupted every time", EINTR, random_tries, true, from::device},
      {"pool not ready", EAGAIN, 1, true, from::device},
      {"no such call", ENOSYS, 1, true, from::device},
      {"forbidden by a sandbox", EPERM, 1, true, from::device},
      {"no call and no device", ENOSYS, 1, false, from::fallback},
  };
  const std::string sixteen = "0123456789abcdef";
  const std::string device = "fedcba9876543210";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    the_random = {c.error, sixteen};
    the_device = c.device_works ? device : "";
    device_reads = 0;
    const hash_key key = random_hash_key(from_fake_random, from_fake_device);
    EXPECT_LE(the_random.calls, c.max_calls);
    EXPECT_EQ(the_random.flags, static_cast<unsigned>(GRND_NONBLOCK));
    EXPECT_EQ(device_reads, c.expected == from::call ? 0 : 1);
    EXPECT_EQ(std::memcmp(&key, sixteen.data(), sizeof key) == 0, c.expected == from::call);
    EXPECT_EQ(std::memcmp(&key, device.data(), sizeof key) == 0, c.expected == from::device);
    // The fallback is a key too, not zeros.
    EXPECT_FALSE(key.k0 == 0 && key.k1 == 0);
  }
}

TEST(SipHash13, RandomDeviceGivesKeys) {
  hash_key a{}, b{};
  ASSERT_TRUE(read_random_device(&a, sizeof a));
  ASSERT_TRUE(read_random_device(&b, sizeof b));
  EXPECT_FALSE(a.k0 == b.k0 && a.k1 == b.k1);
}

}  // namespace
