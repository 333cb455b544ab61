// SPDX-License-Identifier: MIT
#include "line_split.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::string_literals;

TEST(SplitLine, FindsWordAndRest) {
  struct split_case {
    std::string line, word, rest;
  };
  const split_case cases[] = {
      // Ordinary lines.
      {"192.0.2.7 - - [x] \"GET /\"", "192.0.2.7", "- - [x] \"GET /\""},
      {"a b", "a", "b"},
      // White space around the word goes; inside and after the rest it stays.
      {" \t a \t\v\f b  c  ", "a", "b  c  "},
      {"a b\r", "a", "b\r"},
      // Fewer than two fields.
      {"", "", ""},
      {" \t\r", "", ""},
      {"word", "word", ""},
      {"word \t\r", "word", ""},
      // NUL and high bytes are ordinary word bytes.
      {"1\0002 x\0y"s, "1\0002"s, "x\0y"s},
      {"123456789\000123456789 x"s, "123456789\000123456789"s, "x"},
      {"1234567\0 x"s, "1234567\0"s, "x"},
      {"0123456789abcdef\x01\x1f\x7f\x80\xa0\xff\tz"s, "0123456789abcdef\x01\x1f\x7f\x80\xa0\xff",
       "z"},
      {"0123456\v01234567\f", "0123456", "01234567\f"},
      {"\x80\xff \xc3\xa9", "\x80\xff", "\xc3\xa9"},
  };
  for (const auto& c : cases) {
    const line_fields got = split_line(c.line);
    EXPECT_EQ(got.word, c.word) << "line: " << testing::PrintToString(c.line);
    EXPECT_EQ(got.rest, c.rest) << "line: " << testing::PrintToString(c.line);
  }
}

TEST(AddressCandidate, HoldsOnlyAddressBytes) {
  struct candidate_case {
    std::string word;
    bool candidate;
    bool with_ipv6 = candidate;  // when IPv6 texts are addresses too
  };
  const candidate_case cases[] = {
      // IPv4 as inet_aton() reads it: a digit first, then digits, hex and dots.
      {"192.0.2.7", true},
      {"0", true},
      {"0xC0.0X0.2.07", true},
      {"3221225991", true},
      {"9x", true},
      {"1.2.3.4.5", true},
      // Bytes that no address holds: a scan, no hash.
      {"1st", false},
      {"2026-12-18", false},
      {"2026-12-18T10:00:01Z", false},
      {"10.0.0.1/24", false},
      {"10.0.0.1,", false},
      {"", false},
      {"-", false},
      {"host.example", false},
      {"abc", false},
      {"/9", false},
      {"\xd9", false},
      // IPv6: hex, colons and dots, with a ':' anywhere, whatever the first byte.
      {"2001:db8::7", false, true},
      {"::ffff:192.0.2.7", false, true},
      {"::", false, true},
      {":1", false, true},
      {"abc:", false, true},
      {"10:00:01", false, true},
      {"fe80::1%eth0", false},
      {"[2001:db8::7]:80", false},
      {"2001:db8::x7", false},
      // A NUL anywhere in the word: no address can hold one.
      {"::\0"s, false},
      {"1\0002"s, false},
      {"1234567\0"s, false},
      {"123456789\000123456789"s, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.word));
    EXPECT_EQ(is_address_candidate(c.word), c.candidate);
    EXPECT_EQ(is_address_candidate(c.word, true), c.with_ipv6);
  }
}

// The split written plainly, a byte at a time.
line_fields plain_split(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size() && is_white(line[i])) ++i;
  const std::size_t begin = i;
  while (i < line.size() && !is_white(line[i])) ++i;
  const std::size_t end = i;
  while (i < line.size() && is_white(line[i])) ++i;
  return {line.substr(begin, end - begin), line.substr(i)};
}

TEST(SplitLine, TellsEveryByteAtEveryPlaceOfAWord) {
  // Each byte value at each place of the eight-byte words that the split
  // reads, in lines that put it in the word, in the blanks around it and
  // before the rest, so that no lane is read in the wrong order or marked for
  // its neighbour's sake.
  const std::string shapes[] = {std::string(20, 'a'), std::string(20, ' '),
                                "abcdefgh ijklmnop qrst", " \t\v\f\r  abcdefghijk  \t z",
                                "0123456789abcdef \x80\xff\xa0\x89\x8d\x09x"};
  for (const std::string& shape : shapes) {
    for (std::size_t at = 0; at < shape.size(); ++at) {
      for (int byte = 0; byte < 256; ++byte) {
        std::string line = shape;
        line[at] = static_cast<char>(byte);
        for (std::size_t size = at + 1; size <= line.size(); size += 3) {
          const std::string_view view(line.data(), size);
          const line_fields got = split_line(view);
          const line_fields want = plain_split(view);
          if (got.word.data() != want.word.data() || got.word.size() != want.word.size() ||
              got.rest.data() != want.rest.data() || got.rest.size() != want.rest.size()) {
            FAIL() << "byte " << byte << " at " << at << " of "
                   << testing::PrintToString(std::string(view));
          }
        }
      }
    }
  }
}

}  // namespace
