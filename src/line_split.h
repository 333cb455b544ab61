// SPDX-License-Identifier: MIT
// Splitting one input line into its first word and the rest of it.
//
// White space is that of the C locale: space, \t, \n, \v, \f and \r. Every other
// byte, NUL and bytes of 0x80 and above among them, belongs to a word. The views
// that split_line() returns point into the line it was given.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

struct line_fields {
  std::string_view word;  // the first run of non-white bytes; empty for a blank line
  std::string_view rest;  // from the first non-white byte after `word` to the end of the line
};

// One lookup per byte, rather than a chain of comparisons.
inline constexpr std::array<bool, 256> white_bytes = [] {
  std::array<bool, 256> white{};
  for (const unsigned char c : {' ', '\t', '\n', '\v', '\f', '\r'}) white[c] = true;
  return white;
}();

constexpr bool is_white(char c) { return white_bytes[static_cast<unsigned char>(c)]; }

namespace line_split_detail {

constexpr std::uint64_t lanes(std::uint8_t byte) { return 0x0101010101010101ULL * byte; }

// The bytes of `p[0..7]` that are white, as the high bit of each byte's lane,
// exactly: no lane's sum carries into the next, so no byte is marked for
// another's sake, in either byte order.
inline std::uint64_t white_lanes(const char* p) {
  std::uint64_t x;
  std::memcpy(&x, p, sizeof x);
  const std::uint64_t low = x & lanes(0x7f);
  // A space: the lane is zero once 0x20 is taken out of it.
  const std::uint64_t y = x ^ lanes(' ');
  const std::uint64_t space = ~(((y & lanes(0x7f)) + lanes(0x7f)) | y | lanes(0x7f));
  // \t to \r (9 to 13): the low seven bits are at least 9 and not 14, and the
  // high bit is clear.
  const std::uint64_t control = (low + lanes(0x80 - 9)) & ~(low + lanes(0x80 - 14)) & ~x;
  return (space | control) & lanes(0x80);
}

// The index in memory order of the first lane whose high bit is set in `marks`.
inline std::size_t first_lane(std::uint64_t marks) {
  if constexpr (std::endian::native == std::endian::little) {
    return static_cast<std::size_t>(std::countr_zero(marks)) / 8;
  } else {
    return static_cast<std::size_t>(std::countl_zero(marks)) / 8;
  }
}

// The first index from `i` of a byte that is white (`white`) or is not, or `n`.
template <bool white>
inline std::size_t find_from(const char* p, std::size_t i, std::size_t n) {
  // Eight bytes at a time while eight are left, then one at a time.
  for (; i + 8 <= n; i += 8) {
    const std::uint64_t marks = white ? white_lanes(p + i) : ~white_lanes(p + i) & lanes(0x80);
    if (marks != 0) return i + first_lane(marks);
  }
  while (i < n && is_white(p[i]) != white) ++i;
  return i;
}

}  // namespace line_split_detail

// `line` comes without its newline. White space before the word and between the
// word and the rest is dropped; the rest keeps its inner and trailing bytes, so a
// carriage return before the newline stays in it. The rest is empty or starts
// with a non-white byte, so a line that is one word with only white space after
// it has an empty rest.
inline line_fields split_line(std::string_view line) {
  using line_split_detail::find_from;
  const char* p = line.data();
  const std::size_t n = line.size();
  // Most lines start with their word, and have one blank after it.
  std::size_t word_begin = 0;
  if (n > 0 && is_white(p[0])) word_begin = find_from<false>(p, 1, n);
  const std::size_t word_end = find_from<true>(p, word_begin, n);
  std::size_t rest_begin = word_end;
  if (rest_begin < n) {
    ++rest_begin;
    if (rest_begin < n && is_white(p[rest_begin])) rest_begin = find_from<false>(p, rest_begin, n);
  }
  return {line.substr(word_begin, word_end - word_begin), line.substr(rest_begin)};
}

// The bytes that an address text can hold: for IPv4 as inet_aton() reads it,
// decimal, octal and hexadecimal parts (0x, 0X) joined by dots; for IPv6 as
// inet_pton() reads it, hexadecimal groups, colons and a dotted IPv4 end.
inline constexpr std::uint8_t ipv4_byte = 1, ipv6_byte = 2;
inline constexpr std::array<std::uint8_t, 256> address_bytes = [] {
  std::array<std::uint8_t, 256> kinds{};
  const auto mark = [&](unsigned char first, unsigned char last, std::uint8_t kind) {
    for (unsigned c = first; c <= last; ++c) kinds[c] |= kind;
  };
  mark('0', '9', ipv4_byte | ipv6_byte);
  mark('a', 'f', ipv4_byte | ipv6_byte);
  mark('A', 'F', ipv4_byte | ipv6_byte);
  mark('.', '.', ipv4_byte | ipv6_byte);
  mark('x', 'x', ipv4_byte);
  mark('X', 'X', ipv4_byte);
  mark(':', ':', ipv6_byte);
  return kinds;
}();

// Whether a first word goes to the host cache: it holds only bytes that an
// address can hold, which leaves out NUL, and starts with a decimal digit, as
// every IPv4 address that inet_aton() reads does; or, with `ipv6`, has a ':'
// in it, as every IPv6 address has. Timestamps, dates and words such as
// "1st" cost this scan, and no hash.
inline bool is_address_candidate(std::string_view word, bool ipv6 = false) {
  if (word.empty()) return false;
  const bool starts_as_ipv4 = word[0] >= '0' && word[0] <= '9';
  if (!starts_as_ipv4 && !ipv6) return false;
  unsigned kinds = ipv4_byte | ipv6_byte;
  for (const char c : word) {
    kinds &= address_bytes[static_cast<unsigned char>(c)];
    if (kinds == 0) return false;
  }
  if (starts_as_ipv4 && (kinds & ipv4_byte) != 0) return true;
  // Only ':' is an IPv6 byte and no IPv4 one: IPv6 bytes alone mean a ':'.
  return ipv6 && kinds == ipv6_byte;
}
