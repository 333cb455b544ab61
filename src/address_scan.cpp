// SPDX-License-Identifier: MIT
#include "address_scan.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#include "line_split.h"

namespace {

using line_split_detail::first_lane;
using line_split_detail::lanes;

// The longest text that inet_pton() reads: six groups of four hex digits and
// a dotted quad, "ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255". A run may
// hold one byte more, a trailing '.' or ':' that comes off; a longer one is
// no address, and is never copied.
constexpr std::size_t longest_address = INET6_ADDRSTRLEN - 1;
constexpr std::size_t longest_run = longest_address + 1;
// The most digits of a port, 65535, and of a network's prefix length, 128.
constexpr std::size_t port_digits = 5;
constexpr std::size_t prefix_digits = 3;
// The farthest one '.' or ':' of an address is from the next: a group of
// four hex digits lies between.
constexpr int separator_reach = 5;

// What each byte can be, one lookup per byte.
constexpr std::uint8_t run_byte = 1;      // 0-9 a-f A-F . :
constexpr std::uint8_t word_byte = 2;     // an ASCII letter, digit or '_'
constexpr std::uint8_t path_byte = 4;     // a word byte, '.' or '/': a path goes on
constexpr std::uint8_t digit_byte = 8;    // 0-9
constexpr std::uint8_t letter_byte = 16;  // g-z G-Z: a word byte that no run holds
constexpr std::array<std::uint8_t, 256> byte_kinds = [] {
  std::array<std::uint8_t, 256> kinds{};
  const auto mark = [&](unsigned char first, unsigned char last, std::uint8_t kind) {
    for (unsigned c = first; c <= last; ++c) kinds[c] |= kind;
  };
  mark('0', '9', run_byte | word_byte | path_byte | digit_byte);
  mark('a', 'f', run_byte);
  mark('A', 'F', run_byte);
  mark('a', 'z', word_byte | path_byte);
  mark('A', 'Z', word_byte | path_byte);
  mark('g', 'z', letter_byte);
  mark('G', 'Z', letter_byte);
  mark('_', '_', word_byte | path_byte);
  mark('.', '.', run_byte | path_byte);
  mark(':', ':', run_byte);
  mark('/', '/', path_byte);
  return kinds;
}();

bool is(char c, std::uint8_t kind) {
  return (byte_kinds[static_cast<unsigned char>(c)] & kind) != 0;
}

// Eight bytes of a line, eight at a time, as line_split.h reads them: each
// byte in a lane of a 64-bit word, and a mark the high bit of its lane.
std::uint64_t load8(const char* p) {
  std::uint64_t x;
  std::memcpy(&x, p, sizeof x);
  return x;
}

// The last `size` bytes of a line, fewer than eight, with zeros after them,
// which are neither '.', ':' nor letters. Once a line, so out of line.
[[gnu::noinline]] std::uint64_t last_bytes(const char* p, std::size_t size) {
  std::uint64_t x = 0;
  std::memcpy(&x, p, size);
  return x;
}

// Each lane's mark moved `count` lanes on in memory order, or back; marks
// moved past either end are lost.
std::uint64_t lanes_on(std::uint64_t marks, int count) {
  return std::endian::native == std::endian::little ? marks << (8 * count) : marks >> (8 * count);
}
std::uint64_t lanes_back(std::uint64_t marks, int count) {
  return std::endian::native == std::endian::little ? marks >> (8 * count) : marks << (8 * count);
}
// The mark of the first lane in memory order, and of the last.
constexpr std::uint64_t first_lane_mark =
    std::endian::native == std::endian::little ? 0x80 : 0x80ULL << 56;
constexpr std::uint64_t last_lane_mark =
    std::endian::native == std::endian::little ? 0x80ULL << 56 : 0x80;

// `marks` without the first lane in memory order that has a mark.
std::uint64_t without_first_lane(std::uint64_t marks) {
  if constexpr (std::endian::native == std::endian::little) {
    return marks & (marks - 1);
  } else {
    return marks & ~(std::uint64_t{1} << (63 - std::countl_zero(marks)));
  }
}

// The lanes of `x` that may be '.' or ':'. With their 0x14 bits set, both are
// '>' (0x3e), as are '*' and '>' alone, which the caller tells apart: one test
// instead of two. The test is exact, as white_lanes() in line_split.h is: a
// lane's high bit is set unless the lane is '>', when its low seven bits carry
// into it or it was set already, and no lane carries into the next.
std::uint64_t separator_lanes(std::uint64_t x) {
  const std::uint64_t y = (x | lanes(0x14)) ^ lanes('>');
  return ~(((y & lanes(0x7f)) + lanes(0x7f)) | y) & lanes(0x80);
}

// The lanes of `x` that are ASCII letters past 'f': 'g' to 'z', once 'G' to
// 'Z' have their 0x20 bit set. A lane's low seven bits are at least 'g' and
// not past 'z', and its high bit is clear.
std::uint64_t letter_lanes(std::uint64_t x) {
  const std::uint64_t lowered = (x & lanes(0x7f)) | lanes(0x20);
  return (lowered + lanes(0x80 - 'g')) & ~(lowered + lanes(0x80 - 'z' - 1)) & ~x & lanes(0x80);
}

// Of `separators`, the lanes of the eight bytes at `p[i]` that may be '.' or
// ':', those that may be part of an address, told by the bytes near them
// alone:
// - a letter right beside one ends its run there, joined to a word, as it is
//   for most '.' and ':' of a log;
// - the first '.' or ':' of an address has another within the five bytes
//   after it, and a version number ("HTTP/1.1") or a domain name has none.
// A run is left to the other '.' and ':' it holds when one is dropped, which
// come to the same: an address starts its run, and the first '.' or ':' of
// it is kept unless the run is joined to a word.
std::uint64_t worth_a_look(const char* p, std::size_t i, std::size_t n, std::uint64_t word,
                           std::uint64_t separators) {
  const std::uint64_t letters = letter_lanes(word);
  const bool letter_before = i > 0 && is(p[i - 1], letter_byte);
  const bool letter_after = i + 8 < n && is(p[i + 8], letter_byte);
  const std::uint64_t beside = lanes_on(letters, 1) | lanes_back(letters, 1) |
                               (letter_before ? first_lane_mark : 0) |
                               (letter_after ? last_lane_mark : 0);
  const std::uint64_t apart = separators & ~beside;
  if (apart == 0) return 0;
  // The '.' and ':' one to five lanes on (separator_reach), within these
  // eight bytes: one lane on, then two, four and five.
  static_assert(separator_reach == 5, "the lanes below are counted for a reach of five");
  const std::uint64_t one = lanes_back(separators, 1);
  const std::uint64_t two = one | lanes_back(one, 1);
  const std::uint64_t four = two | lanes_back(two, 2);
  std::uint64_t near = four | lanes_back(one, 4);
  // And in the eight after, of which lane k sees lanes 0 to k - 3.
  std::uint64_t next = 0;
  if (i + 16 <= n) {
    next = separator_lanes(load8(p + i + 8));
  } else if (i + 8 < n) {
    next = separator_lanes(last_bytes(p + i + 8, n - i - 8));
  }
  next = lanes_on(next, 8 - separator_reach);
  next |= lanes_on(next, 1);
  next |= lanes_on(next, 2);
  next |= lanes_on(next, 4);
  near |= next;
  return apart & near;
}

// Whether the run `p[begin..end)` of a line of `n` bytes stands apart from
// the words around it, and is followed by no zone or network prefix.
bool stands_alone(const char* p, std::size_t begin, std::size_t end, std::size_t n) {
  if (begin > 0 && is(p[begin - 1], word_byte)) return false;
  if (end == n) return true;
  if (is(p[end], word_byte) || p[end] == '%') return false;
  if (p[end] != '/') return true;
  std::size_t i = end + 1;
  while (i < n && i - end - 1 < prefix_digits && is(p[i], digit_byte)) ++i;
  const std::size_t digits = i - end - 1;
  return digits == 0 || (i < n && is(p[i], path_byte));
}

// What inet_pton() needs of a text before it can read it as an address.
struct text_shape {
  int dots = 0;
  int colons = 0;
  bool double_colon = false;  // "::" somewhere
};

text_shape shape_of(std::string_view text) {
  text_shape shape;
  for (std::size_t i = 0; i < text.size(); ++i) {
    shape.dots += text[i] == '.';
    shape.colons += text[i] == ':';
    shape.double_colon |= i > 0 && text[i] == ':' && text[i - 1] == ':';
  }
  return shape;
}

// Whether `text`, of at most longest_run bytes, is an address by rules 1 to
// 3; if so, sets the address and the size of its text. Its shape goes first,
// so that a time of day or a MAC address costs no call: inet_pton() reads as
// IPv4 only four numbers joined by three dots, and as IPv6 only eight groups
// (seven colons), six and an IPv4 address, or fewer with "::" in their place.
bool read_address(std::string_view text, bool ipv6, found_address& found) {
  const text_shape shape = shape_of(text);
  in_addr ipv4;
  if (shape.dots == 3 && shape.colons == 0) {
    if (!read_ipv4(text, ipv4)) return false;
    found.address = host_address(ipv4);
    found.size = text.size();
    return true;
  }
  if (shape.dots == 3 && shape.colons == 1) {
    // A port form: an IPv4 address, ':' and the port's digits, of which the
    // address is the part before the ':'.
    const std::size_t address_size = text.find(':');
    const std::string_view port = text.substr(address_size + 1);
    if (port.empty() || port.size() > port_digits ||
        !std::all_of(port.begin(), port.end(), [](char c) { return is(c, digit_byte); }) ||
        !read_ipv4(text.substr(0, address_size), ipv4)) {
      return false;
    }
    found.address = host_address(ipv4);
    found.size = address_size;
    return true;
  }
  if (!ipv6 ||
      !(shape.double_colon || shape.colons == 7 || (shape.colons == 6 && shape.dots == 3))) {
    return false;
  }
  // inet_pton() reads a NUL-terminated text.
  char copy[longest_run + 1];
  std::memcpy(copy, text.data(), text.size());
  copy[text.size()] = '\0';
  in6_addr ipv6_value;
  if (inet_pton(AF_INET6, copy, &ipv6_value) != 1) return false;
  found.address = named_address(ipv6_value);
  found.size = text.size();
  return true;
}

// Whether the run that holds the '.' or ':' at `at` is an address; `end` is
// set to the end of the run. Out of line, so that the '.' and ':' that are
// not worth a look do not pay for its stack buffer.
[[gnu::noinline]] bool look_at(std::string_view line, std::size_t at, bool ipv6, std::size_t& end,
                               found_address& found) {
  const char* p = line.data();
  const std::size_t n = line.size();
  std::size_t begin = at;
  while (begin > 0 && is(p[begin - 1], run_byte)) --begin;
  end = at + 1;
  while (end < n && is(p[end], run_byte)) ++end;
  if (end - begin > longest_run || !stands_alone(p, begin, end, n)) return false;
  const std::string_view run = line.substr(begin, end - begin);
  if (!read_address(run, ipv6, found)) {
    // Rule 4: once more without a trailing '.' or ':'.
    const char last = run.back();
    if ((last != '.' && last != ':') || !read_address(run.substr(0, run.size() - 1), ipv6, found)) {
      return false;
    }
  }
  found.offset = begin;
  return true;
}

}  // namespace

bool read_ipv4(std::string_view text, in_addr& address) {
  // The numbers one after another in a word, rather than in bytes of memory,
  // which a read of the four at once would wait for.
  std::uint32_t value = 0;
  std::size_t i = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (i == text.size() || text[i] != '.') return false;
      ++i;
    }
    if (i == text.size() || !is(text[i], digit_byte)) return false;
    unsigned number = static_cast<unsigned char>(text[i++]) - '0';
    // No digit after a leading zero, and no more than three in all.
    for (int digits = 1; number != 0 && digits < 3 && i < text.size() && is(text[i], digit_byte);
         ++digits) {
      number = number * 10 + (static_cast<unsigned char>(text[i++]) - '0');
    }
    if (number > 255) return false;
    value = value << 8 | number;
  }
  if (i != text.size()) return false;
  address.s_addr = htonl(value);
  return true;
}

bool address_scan::next(found_address& found) {
  const char* const p = line_.data();
  const std::size_t n = line_.size();
  // The last run looked at ended at `from`, on a byte that no run holds, so
  // the walk back over the next goes over no byte walked over before.
  std::size_t from = from_;
  for (std::size_t i = from; i < n;) {
    const std::size_t step_end = i + 8;
    const std::uint64_t word = step_end <= n ? load8(p + i) : last_bytes(p + i, n - i);
    std::uint64_t marks = separator_lanes(word);
    if (marks != 0) marks = worth_a_look(p, i, n, word, marks);
    for (; marks != 0; marks = without_first_lane(marks)) {
      const std::size_t at = i + first_lane(marks);
      if (at < from || (p[at] != '.' && p[at] != ':')) continue;
      if (look_at(line_, at, ipv6_, from, found)) {
        from_ = from;
        return true;
      }
      // The run may go on past these eight bytes.
      if (from > step_end) break;
    }
    i = std::max(step_end, from);
  }
  from_ = n;
  return false;
}
