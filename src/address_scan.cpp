// SPDX-License-Identifier: MIT
#include "address_scan.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <array>
#include <cstdint>
#include <cstring>

#include "line_split.h"

namespace {

// The longest text that inet_pton() reads: six groups of four hex digits and
// a dotted quad, "ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255". A run may
// hold one byte more, a trailing '.' or ':' that comes off; a longer one is
// no address, and is never copied.
constexpr std::size_t longest_address = INET6_ADDRSTRLEN - 1;
constexpr std::size_t longest_run = longest_address + 1;
// The most digits of a port, 65535, and of a network's prefix length, 128.
constexpr std::size_t port_digits = 5;
constexpr std::size_t prefix_digits = 3;

// What each byte can be, one lookup per byte.
constexpr std::uint8_t run_byte = 1;    // 0-9 a-f A-F . :
constexpr std::uint8_t word_byte = 2;   // an ASCII letter, digit or '_'
constexpr std::uint8_t path_byte = 4;   // a word byte, '.' or '/': a path goes on
constexpr std::uint8_t digit_byte = 8;  // 0-9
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
  mark('_', '_', word_byte | path_byte);
  mark('.', '.', run_byte | path_byte);
  mark(':', ':', run_byte);
  mark('/', '/', path_byte);
  return kinds;
}();

bool is(char c, std::uint8_t kind) {
  return (byte_kinds[static_cast<unsigned char>(c)] & kind) != 0;
}

// The bytes of `p[0..7]` that are '.' or ':', as the high bit of each byte's
// lane, exactly, as white_lanes() in line_split.h marks white space. Every
// address holds one of them, and most words of a log hold neither.
std::uint64_t separator_lanes(const char* p) {
  using line_split_detail::lanes;
  std::uint64_t x;
  std::memcpy(&x, p, sizeof x);
  // A lane's high bit is set in each of these unless the lane is the byte
  // itself: its low seven bits carry into it, or it was set already.
  const std::uint64_t dot = x ^ lanes('.');
  const std::uint64_t colon = x ^ lanes(':');
  const std::uint64_t not_dot = ((dot & lanes(0x7f)) + lanes(0x7f)) | dot;
  const std::uint64_t not_colon = ((colon & lanes(0x7f)) + lanes(0x7f)) | colon;
  return ~(not_dot & not_colon) & lanes(0x80);
}

// The first index from `i` of a '.' or ':', or `n`.
std::size_t find_separator(const char* p, std::size_t i, std::size_t n) {
  using line_split_detail::first_lane;
  for (; i + 8 <= n; i += 8) {
    if (const std::uint64_t marks = separator_lanes(p + i); marks != 0) {
      return i + first_lane(marks);
    }
  }
  while (i < n && p[i] != '.' && p[i] != ':') ++i;
  return i;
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

// Whether `text`, `size` bytes and a NUL with `dots` '.' and `colons` ':' in
// them, is an address by rules 1 to 3; if so, sets the address and the size
// of its text. The counts go first, as inet_pton() reads no IPv4 address
// without three dots or with a colon, and no IPv6 address with fewer than
// two colons: a time of day or a version number costs no call.
bool read_address(char* text, std::size_t size, int dots, int colons, bool ipv6,
                  found_address& found) {
  in_addr ipv4;
  if (dots == 3 && colons == 0 && inet_pton(AF_INET, text, &ipv4) == 1) {
    found.size = size;
    found.address = host_address(ipv4);
    return true;
  }
  in6_addr ipv6_value;
  if (ipv6 && colons >= 2 && inet_pton(AF_INET6, text, &ipv6_value) == 1) {
    found.size = size;
    found.address = named_address(ipv6_value);
    return true;
  }
  if (dots != 3 || colons != 1) return false;
  // A port form: an IPv4 address, ':' and the port's digits.
  char* colon = static_cast<char*>(std::memchr(text, ':', size));
  const std::size_t ipv4_size = static_cast<std::size_t>(colon - text);
  const std::size_t digits = size - ipv4_size - 1;
  if (digits == 0 || digits > port_digits) return false;
  for (std::size_t i = ipv4_size + 1; i < size; ++i) {
    if (!is(text[i], digit_byte)) return false;
  }
  *colon = '\0';
  const bool is_address = inet_pton(AF_INET, text, &ipv4) == 1;
  *colon = ':';
  if (!is_address) return false;
  found.size = ipv4_size;
  found.address = host_address(ipv4);
  return true;
}

// Whether `run`, of at most longest_run bytes, is an address by rules 1 to 4.
bool read_run(std::string_view run, bool ipv6, found_address& found) {
  // inet_pton() reads a NUL-terminated text.
  char text[longest_run + 1];
  std::memcpy(text, run.data(), run.size());
  std::size_t size = run.size();
  text[size] = '\0';
  int dots = 0;
  int colons = 0;
  for (const char c : run) {
    dots += c == '.';
    colons += c == ':';
  }
  if (read_address(text, size, dots, colons, ipv6, found)) return true;
  const char last = text[size - 1];
  if (last != '.' && last != ':') return false;
  --size;
  text[size] = '\0';
  (last == '.' ? dots : colons) -= 1;
  return read_address(text, size, dots, colons, ipv6, found);
}

}  // namespace

bool address_scan::next(found_address& found) {
  const char* p = line_.data();
  const std::size_t n = line_.size();
  while (from_ < n) {
    const std::size_t separator = find_separator(p, from_, n);
    if (separator == n) break;
    // The run around it. The last run ended at `from_`, on a byte that no
    // run holds, so the walk back never goes over a byte walked over before.
    std::size_t begin = separator;
    while (begin > 0 && is(p[begin - 1], run_byte)) --begin;
    std::size_t end = separator + 1;
    while (end < n && is(p[end], run_byte)) ++end;
    from_ = end;
    if (end - begin <= longest_run && stands_alone(p, begin, end, n) &&
        read_run(line_.substr(begin, end - begin), ipv6_, found)) {
      found.offset = begin;
      return true;
    }
  }
  from_ = n;
  return false;
}
