// SPDX-License-Identifier: MIT
// Splitting one input line into its first word and the rest of it.
//
// White space is that of the C locale: space, \t, \n, \v, \f and \r. Every other
// byte, NUL and bytes of 0x80 and above among them, belongs to a word. The views
// that split_line() returns point into the line it was given.
#pragma once

#include <array>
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

// `line` comes without its newline. White space before the word and between the
// word and the rest is dropped; the rest keeps its inner and trailing bytes, so a
// carriage return before the newline stays in it. The rest is empty or starts
// with a non-white byte, so a line that is one word with only white space after
// it has an empty rest.
inline line_fields split_line(std::string_view line) {
  const char* p = line.data();
  const std::size_t n = line.size();
  std::size_t i = 0;
  while (i < n && is_white(p[i])) ++i;
  const std::size_t word_begin = i;
  while (i < n && !is_white(p[i])) ++i;
  const std::size_t word_end = i;
  while (i < n && is_white(p[i])) ++i;
  return {line.substr(word_begin, word_end - word_begin), line.substr(i)};
}

// Whether a first word goes to the host cache: it holds no NUL, since a text
// with a NUL in it cannot be an address, and it starts with a decimal digit,
// as every IPv4 address that inet_aton() reads does; with `ipv6`, a word with
// a ':' in it goes too, as every IPv6 address has one.
inline bool is_address_candidate(std::string_view word, bool ipv6 = false) {
  if (word.empty()) return false;
  const bool starts_as_ipv4 = word[0] >= '0' && word[0] <= '9';
  if (!starts_as_ipv4 && !(ipv6 && word.find(':') != std::string_view::npos)) return false;
  return word.find('\0') == std::string_view::npos;
}
