// SPDX-License-Identifier: MIT
// The hash of the host cache's keys: SipHash-1-3 under a key of the run's own.
//
// The words that reach the cache come from the log, and a log's first field is
// often written by whoever sent the request (a proxy's X-Forwarded-For). A
// hash without a secret key can be inverted, and words made to share one hash
// turn each search of the index into a walk over all of them. SipHash is built
// to resist that while its key is unknown; the key is drawn from the kernel's
// randomness once per run, so no two runs share it.
#pragma once

#include <sys/types.h>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

struct hash_key {
  std::uint64_t k0, k1;
};

// How the cache hashes its keys: `hash(key, text)`. A seam for tests, which
// can put every key on one hash.
struct text_hasher {
  std::uint64_t (*hash)(const hash_key& key, std::string_view text);
  hash_key key;
};

// Eight bytes as a little-endian number, as SipHash reads them (and the
// index slots' keys, slot_key.h).
inline std::uint64_t load_le(const char* p) {
  std::uint64_t bytes;
  std::memcpy(&bytes, p, sizeof bytes);
  if constexpr (std::endian::native == std::endian::big) bytes = __builtin_bswap64(bytes);
  return bytes;
}

namespace siphash_detail {

struct state {
  std::uint64_t v0, v1, v2, v3;

  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13) ^ v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16) ^ v2;
    v0 += v3;
    v3 = std::rotl(v3, 21) ^ v0;
    v2 += v1;
    v1 = std::rotl(v1, 17) ^ v2;
    v2 = std::rotl(v2, 32);
  }
  // One compression round per eight bytes of input.
  void absorb(std::uint64_t m) {
    v3 ^= m;
    round();
    v0 ^= m;
  }
};

}  // namespace siphash_detail

// SipHash-1-3 of `text` under `key`, as Python 3.11 hashes its bytes objects.
// (Rust's str hashing runs the same function over the text and a 0xff byte.)
inline std::uint64_t siphash_1_3(const hash_key& key, std::string_view text) {
  siphash_detail::state s{key.k0 ^ 0x736f6d6570736575, key.k1 ^ 0x646f72616e646f6d,
                          key.k0 ^ 0x6c7967656e657261, key.k1 ^ 0x7465646279746573};
  const char* p = text.data();
  std::size_t n = text.size();
  for (; n >= 8; p += 8, n -= 8) s.absorb(load_le(p));
  // The last 0 to 7 bytes, with the length's low byte on top.
  std::uint64_t last = static_cast<std::uint64_t>(text.size()) << 56;
  for (std::size_t i = 0; i < n; ++i) {
    last |= std::uint64_t{static_cast<unsigned char>(p[i])} << (8 * i);
  }
  s.absorb(last);
  s.v2 ^= 0xff;
  s.round();
  s.round();
  s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

// Where the key's bytes come from: getrandom(2), or a stand-in in tests.
using random_source = ssize_t (*)(void* buffer, std::size_t size, unsigned flags);
// Where they come from when that fails: all `size` bytes from the random
// device, or false. A stand-in in tests.
using device_source = bool (*)(void* buffer, std::size_t size);
// How many calls of a source a key may take, interrupted ones included.
inline constexpr int random_tries = 8;

// Reads `size` bytes from /dev/urandom, opened with O_CLOEXEC; false when it
// cannot be opened or gives too few within random_tries reads.
bool read_random_device(void* buffer, std::size_t size);

// A key from `source`, different in every run. It is asked with GRND_NONBLOCK,
// as CPython asks for its own hash key, so that a run early in boot does not
// wait for the kernel's pool. Where the source gives too few bytes (no such
// call, a sandbox that forbids it, a pool not ready yet, or a signal every
// time), the key comes from `device`, as CPython's does; where that fails too,
// from the clock, the process id and where the program was loaded, since the
// key guards only against crafted words, and a run without it is still worth
// making.
hash_key random_hash_key(random_source source, device_source device = read_random_device);

// SipHash-1-3 under random_hash_key(getrandom): the hasher of a real run.
text_hasher keyed_hasher();
