// SPDX-License-Identifier: MIT
// Splitting one input line into its first word and the rest of it.
//
// White space is that of the C locale: space, \t, \n, \v, \f and \r. Every other
// byte, NUL and bytes of 0x80 and above among them, belongs to a word. The views
// that split_line() returns point into the line it was given.
//
// Whether a first word may be an address, and goes to the host cache, is
// is_address_candidate()'s rule. split_and_test() gives both at once, for the
// line loops of both programs, reading a dotted quad's bytes once.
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

// Where the first word of the `n` bytes at `p` starts: past any white space.
inline std::size_t word_begin(const char* p, std::size_t n) {
  // Most lines start with their word, and have one blank after it.
  if (n > 0 && is_white(p[0])) return find_from<false>(p, 1, n);
  return 0;
}

// Where the rest starts after a word that ends at `word_end`: past the white
// space there.
inline std::size_t rest_begin(const char* p, std::size_t word_end, std::size_t n) {
  std::size_t i = word_end;
  if (i < n) {
    ++i;
    if (i < n && is_white(p[i])) i = find_from<false>(p, i, n);
  }
  return i;
}

}  // namespace line_split_detail

// `line` comes without its newline. White space before the word and between the
// word and the rest is dropped; the rest keeps its inner and trailing bytes, so a
// carriage return before the newline stays in it. The rest is empty or starts
// with a non-white byte, so a line that is one word with only white space after
// it has an empty rest.
inline line_fields split_line(std::string_view line) {
  using line_split_detail::find_from, line_split_detail::rest_begin, line_split_detail::word_begin;
  const char* p = line.data();
  const std::size_t n = line.size();
  const std::size_t begin = word_begin(p, n);
  const std::size_t end = find_from<true>(p, begin, n);
  return {line.substr(begin, end - begin), line.substr(rest_begin(p, end, n))};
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

namespace line_split_detail {

constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The candidate rule over the bytes `p[from..end-1]` of a word whose first
// byte is a decimal digit (`starts_as_ipv4`) or not, and whose bytes before
// `from` are all of both kinds, as digits and dots are.
inline bool is_candidate_from(const char* p, std::size_t from, std::size_t end, bool starts_as_ipv4,
                              bool ipv6) {
  // Once the bytes share no kind that could make the word a candidate, it is
  // none.
  const unsigned wanted = (starts_as_ipv4 ? ipv4_byte : 0U) | (ipv6 ? ipv6_byte : 0U);
  unsigned kinds = ipv4_byte | ipv6_byte;
  for (std::size_t i = from; i < end; ++i) {
    kinds &= address_bytes[static_cast<unsigned char>(p[i])];
    if ((kinds & wanted) == 0) return false;
  }
  if (starts_as_ipv4 && (kinds & ipv4_byte) != 0) return true;
  // Only ':' is an IPv6 byte and no IPv4 one: IPv6 bytes alone mean a ':'.
  return ipv6 && kinds == ipv6_byte;
}

}  // namespace line_split_detail

// Whether a first word goes to the host cache: it holds only bytes that an
// address can hold, which leaves out NUL, and starts with a decimal digit, as
// every IPv4 address that inet_aton() reads does; or, with `ipv6`, has a ':'
// in it, as every IPv6 address has. Timestamps, dates and words such as
// "1st" cost this scan, and no hash.
inline bool is_address_candidate(std::string_view word, bool ipv6 = false) {
  if (word.empty()) return false;
  const bool starts_as_ipv4 = line_split_detail::is_digit(word[0]);
  if (!starts_as_ipv4 && !ipv6) return false;
  return line_split_detail::is_candidate_from(word.data(), 0, word.size(), starts_as_ipv4, ipv6);
}

// A line as split_line() splits it, and whether its first word is an address
// candidate, as is_address_candidate() says with the same `ipv6`.
struct tested_line {
  line_fields fields;
  bool candidate;
};

namespace line_split_detail {

// The bytes of `p[0..7]` that are a decimal digit or a '.', which hold both
// kinds of address_bytes, as the high bit of each byte's lane, exactly (see
// white_lanes()).
inline std::uint64_t digit_or_dot_lanes(const char* p) {
  std::uint64_t x;
  std::memcpy(&x, p, sizeof x);
  const std::uint64_t low = x & lanes(0x7f);
  // '.' to '9' (0x2e to 0x39), and the high bit clear.
  const std::uint64_t range = (low + lanes(0x80 - 0x2e)) & ~(low + lanes(0x80 - 0x3a)) & ~x;
  // Less '/' (0x2f), the one byte of that range whose low four bits are all
  // set: their complement, at most 15, is not 0.
  const std::uint64_t not_slash = (~x & lanes(0x0f)) + lanes(0x7f);
  return range & not_slash & lanes(0x80);
}

// Where the word that starts at `p[begin]`, a byte that is not white, ends,
// and in `candidate`, whether it is one as is_address_candidate() says.
inline std::size_t tested_word_end(const char* p, std::size_t begin, std::size_t n, bool ipv6,
                                   bool& candidate) {
  const bool starts_as_ipv4 = is_digit(p[begin]);
  candidate = false;
  if (!starts_as_ipv4 && !ipv6) return find_from<true>(p, begin, n);
  // Digits and dots, eight at a time while eight are left: all of a dotted
  // quad, up to the blank after it, which ends the word and the test.
  std::size_t i = begin;
  for (; i + 8 <= n; i += 8) {
    const std::uint64_t others = ~digit_or_dot_lanes(p + i) & lanes(0x80);
    if (others == 0) continue;
    const std::size_t other = i + first_lane(others);
    if (is_white(p[other])) {
      candidate = starts_as_ipv4;
      return other;
    }
    // Another byte: the word's end is looked for from these eight bytes on,
    // as split_line() looks for it, at places that do not wait for that
    // byte to be found; the rule is then read from that byte to the end, and
    // for a timestamp stops at its first '-'.
    const std::uint64_t white = white_lanes(p + i);
    const std::size_t end = white != 0 ? i + first_lane(white) : find_from<true>(p, i + 8, n);
    candidate = is_candidate_from(p, other, end, starts_as_ipv4, ipv6);
    return end;
  }
  const std::size_t end = find_from<true>(p, i, n);
  candidate = is_candidate_from(p, i, end, starts_as_ipv4, ipv6);
  return end;
}

}  // namespace line_split_detail

// split_line(), and is_address_candidate() of the word, for the same `ipv6`,
// at the cost of the split: a dotted quad is read once, eight bytes at a time,
// and a word with other bytes again only from the first of them.
inline tested_line split_and_test(std::string_view line, bool ipv6 = false) {
  using line_split_detail::rest_begin, line_split_detail::tested_word_end,
      line_split_detail::word_begin;
  const char* p = line.data();
  const std::size_t n = line.size();
  const std::size_t begin = word_begin(p, n);
  bool candidate = false;
  const std::size_t end = begin < n ? tested_word_end(p, begin, n, ipv6, candidate) : begin;
  const std::size_t rest = rest_begin(p, end, n);
  return {{{p + begin, end - begin}, {p + rest, n - rest}}, candidate};
}
