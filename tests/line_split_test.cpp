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

// Whether the one pass gave what split_line() and then is_address_candidate()
// give, and if not, what differs.
testing::AssertionResult agrees_with_two_steps(std::string_view line, bool ipv6) {
  const tested_line got = split_and_test(line, ipv6);
  const line_fields fields = split_line(line);
  const bool candidate = is_address_candidate(fields.word, ipv6);
  const auto same = [](std::string_view a, std::string_view b) {
    return a.data() == b.data() && a.size() == b.size();
  };
  if (same(got.fields.word, fields.word) && same(got.fields.rest, fields.rest) &&
      got.candidate == candidate) {
    return testing::AssertionSuccess();
  }
  return testing::AssertionFailure()
         << "line " << testing::PrintToString(std::string(line)) << (ipv6 ? " with" : " without")
         << " IPv6: word " << testing::PrintToString(std::string(got.fields.word)) << ", rest "
         << testing::PrintToString(std::string(got.fields.rest)) << ", candidate " << got.candidate
         << "; the two steps: word " << testing::PrintToString(std::string(fields.word))
         << ", rest " << testing::PrintToString(std::string(fields.rest)) << ", candidate "
         << candidate;
}

TEST(SplitAndTest, GivesWhatTheTwoStepsGive) {
  struct tested_case {
    std::string line;
    bool candidate;
    bool with_ipv6 = candidate;  // when IPv6 texts are addresses too
  };
  const tested_case cases[] = {
      // Dotted quads, all of them digits and dots, with the rest after them
      // or not, and words longer than eight bytes of them.
      {"192.0.2.7 - - [x] \"GET /\"", true},
      {" \t198.51.100.200\tGET", true},
      {"10.0.0.1", true},
      {"1.2.3.4 ", true},
      {"12345678 x", true},
      {"1234567890123456 x", true},
      {"1.2.3.4.5.6.7.8.9.10.11.12 z", true},
      {".1.2.3 x", false},
      // The bytes on either side of '.' to '9', '-', '/' and ':', in the
      // first eight bytes and in the next eight.
      {"1-2.3.4.5 - -", false},
      {"1/2.3.4.5 - -", false},
      {"1:2.3.4.5 - -", false, true},
      {"198.51.100.0-24 - -", false},
      {"198.51.100.0/24 - -", false},
      {"198.51.100.0:80 - -", false, true},
      // Hexadecimal and octal parts, and hexadecimal digits alone.
      {"0xC0.0X0.2.07 y", true},
      {"0xc0a80001", true},
      {"0deadbeef x", true},
      {"9x", true},
      {"deadbeef x", false},
      {"1.2.3.4g x", false},
      // Colons: IPv6 texts and what looks like them.
      {"2001:db8::7 x", false, true},
      {"::ffff:192.0.2.7\tx", false, true},
      {"::1", false, true},
      {"10:00:01 sshd[1]:", false, true},
      {"abc: x", false, true},
      {"fe80::1%eth0 x", false},
      {"2001:db8::x7 x", false},
      {"0x1:2 x", false},
      {"[2001:db8::7]:80 x", false},
      // NUL, at the start, in the middle, right after eight bytes, and last.
      {"\0 1.2.3.4"s, false},
      {"1\0002 x"s, false},
      {"12345678\0 x"s, false},
      {"1234567\0 x"s, false},
      {"1.2.3.4\0"s, false},
      {"::\0 x"s, false},
      // Bytes of 0x80 and above.
      {"1.2.3.\xb4 x", false},
      {"19\x80 x", false},
      {"1.2.3.4\xff", false},
      {"\xc3\xa9 1.2.3.4", false},
      {"\xb1\xae\xb2 x", false},
      // Every kind of white space after the word, and before it.
      {"1.2.3.4\tx", true},
      {"1.2.3.4\nx", true},
      {"1.2.3.4\vx", true},
      {"1.2.3.4\fx", true},
      {"1.2.3.4\rx", true},
      {"1.2.3.4\r", true},
      {"\r\n\v\f 1.2.3.4 x", true},
      {"12345678\v x", true},
      {"2001:db8::7\f x", false, true},
      // No word, and words that are no address from their first byte.
      {"", false},
      {" \t\r", false},
      {"host.example - x", false},
      {"- x", false},
      {"2026-12-18T10:00:01.123456Z web1 sshd[1]: x", false},
      {std::string(40, '7') + " x", true},
      {std::string(40, '7') + "z x", false},
      {std::string(40, ':') + " x", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.line));
    EXPECT_TRUE(agrees_with_two_steps(c.line, false));
    EXPECT_TRUE(agrees_with_two_steps(c.line, true));
    // The two steps themselves, so that both cannot be wrong alike.
    EXPECT_EQ(is_address_candidate(split_line(c.line).word), c.candidate);
    EXPECT_EQ(is_address_candidate(split_line(c.line).word, true), c.with_ipv6);
  }
}

TEST(SplitAndTest, AgreesWithTheTwoStepsForEveryByteAtEveryPlace) {
  // Each byte value at each place of words that are or nearly are
  // addresses, in lines cut to many sizes, so that no lane of the eight
  // bytes read at once is told wrong.
  const std::string shapes[] = {"198.51.100.200 GET /x", "1.2.3.4",     "0123456789.0123456789 z",
                                "2001:db8::1 y",         " \t10.1\r\n", "::ffff:1.2.3.4 x",
                                "0x7f.0.0.1\t\tz"};
  for (const std::string& shape : shapes) {
    for (std::size_t at = 0; at < shape.size(); ++at) {
      for (int byte = 0; byte < 256; ++byte) {
        std::string line = shape;
        line[at] = static_cast<char>(byte);
        for (std::size_t size = at + 1; size <= line.size(); size += 2) {
          const std::string_view view(line.data(), size);
          for (const bool ipv6 : {false, true}) {
            const testing::AssertionResult agrees = agrees_with_two_steps(view, ipv6);
            if (!agrees) FAIL() << "byte " << byte << " at " << at << ": " << agrees.message();
          }
        }
      }
    }
  }
}

}  // namespace
