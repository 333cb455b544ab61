// SPDX-License-Identifier: MIT
// The key that a slot of a hash index of address texts holds beside its
// entry: the host cache's index (host_cache.h) and the table of answered
// entries that the line workers read (answered_table.h).
//
// It is read as two words, so that it is compared in two. A key of up to
// most_bytes bytes (as every dotted quad is) is held whole: its bytes, and
// its size in the top byte of `tail`, so that a hit is told from the slot
// alone. A longer one is held as its hash and its size, with 0xff in that
// top byte, and is compared through its entry after.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "text_hash.h"

struct slot_key {
  static constexpr std::size_t most_bytes = 15;
  std::uint64_t head;  // bytes 0 to 7, little-endian, zero past the key; or the hash
  std::uint64_t tail;  // bytes 8 to 14 the same way, under the size byte

  // Whether this key, of a slot whose entry's key text is `held`, is that of
  // `word`, whose key is `key`.
  bool is_of(const slot_key& key, const char* held, std::string_view word) const {
    if (head != key.head || tail != key.tail) return false;
    return word.size() <= most_bytes || std::memcmp(held, word.data(), word.size()) == 0;
  }
};

namespace slot_key_detail {

inline std::uint64_t load_le4(const char* p) {
  std::uint32_t bytes;
  std::memcpy(&bytes, p, sizeof bytes);
  if constexpr (std::endian::native == std::endian::big) bytes = __builtin_bswap32(bytes);
  return bytes;
}
// The `n` bytes at `p`, 1 to 8 of them, as a little-endian number: loads
// that may overlap rather than a loop, as the key is read on every line.
inline std::uint64_t low_bytes(const char* p, std::size_t n) {
  if (n >= 4) return load_le4(p) | (load_le4(p + n - 4) << (8 * (n - 4)));
  const auto byte = [p](std::size_t i) { return std::uint64_t{static_cast<unsigned char>(p[i])}; };
  return byte(0) | (byte(n / 2) << (8 * (n / 2))) | (byte(n - 1) << (8 * (n - 1)));
}

}  // namespace slot_key_detail

// The slot key of `text`, whose hash is `hash`. Bytes 8 on of a key of 9 to
// 15 come from a load of its last eight, shifted down past those that `head`
// holds.
inline slot_key key_of(std::string_view text, std::uint64_t hash) {
  using slot_key_detail::low_bytes;
  const std::size_t n = text.size();
  const char* p = text.data();
  const std::uint64_t size_byte = static_cast<std::uint64_t>(n) << 56;
  if (n > slot_key::most_bytes) return {hash, (std::uint64_t{0xff} << 56) | (n & ~(~0ULL << 56))};
  if (n > 8) return {load_le(p), (load_le(p + n - 8) >> (8 * (16 - n))) | size_byte};
  return {n == 0 ? 0 : low_bytes(p, n), size_byte};
}
