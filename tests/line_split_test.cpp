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

TEST(AddressCandidate, FirstByteIsADigitOrWithIPv6AColonAndNoNul) {
  struct candidate_case {
    std::string word;
    bool candidate;
    bool with_ipv6 = candidate;  // when IPv6 texts are addresses too
  };
  const candidate_case cases[] = {
      {"192.0.2.7", true},
      // IPv6: a ':' anywhere, whatever the first byte.
      {"2001:db8::7", true},
      {"::ffff:192.0.2.7", false, true},
      {"fe80::1%eth0", false, true},
      {"[2001:db8::7]:80", false, true},
      {"abc:", false, true},
      {"abc", false},
      {"::\0"s, false},
      {"0", true},
      {"9x", true},
      {"1st", true},
      {"2026-12-18", true},
      {"", false},
      {"-", false},
      {"host.example", false},
      {"/9", false},
      {":1", false, true},
      {"\xd9", false},
      // A NUL anywhere in the word: no address can hold one.
      {"1\0002"s, false},
      {"1234567\0"s, false},
      {"123456789\000123456789"s, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.word));
    EXPECT_EQ(is_address_candidate(split_line(c.word).word), c.candidate);
    EXPECT_EQ(is_address_candidate(split_line(c.word).word, true), c.with_ipv6);
  }
}

}  // namespace
