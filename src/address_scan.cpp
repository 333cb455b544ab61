// SPDX-License-Identifier: MIT
#include "address_scan.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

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
// The bytes of a block: the bits of a mask.
constexpr std::size_t block_size = 64;
// The farthest one '.' or ':' of an address is from the next: a group of
// four hex digits lies between. And the farthest its second is from its first
// byte: "ffff:ffff:" has it at 9.
constexpr int separator_reach = 5;
constexpr std::size_t farthest_second_separator = 9;
// A window from just before the first byte that an address can start at, when
// its second '.' or ':' is known, holds every byte it can end at.
static_assert(farthest_second_separator + 1 + longest_run < block_size);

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

// The bits of `count` bytes from bit `first` on.
std::uint64_t bits(int first, int count) {
  const std::uint64_t up_to_end =
      first + count == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << (first + count)) - 1;
  return up_to_end & ~((std::uint64_t{1} << first) - 1);
}

// Whether `bits` has exactly `count` bits set: for the few of a text's
// shape, without the call that std::popcount() makes on a machine that has no
// instruction for it.
constexpr bool has_bits(std::uint64_t bits, int count) {
  for (int i = 0; i < count; ++i) {
    if (bits == 0) return false;
    bits &= bits - 1;
  }
  return bits == 0;
}

// What the bytes of a window of the line are, a bit for each.
struct window_bits {
  std::uint64_t runs = 0;        // 0-9 a-f A-F . :
  std::uint64_t separators = 0;  // . :
  std::uint64_t colons = 0;      // :
};

// The bits of bytes `count` on, in the place of the first: those of the
// bytes that have none after them come in as zeros.
std::uint64_t shifted_down(std::uint64_t bits, int count) { return bits >> count; }
window_bits shifted_down(const window_bits& bits, int count) {
  return {bits.runs >> count, bits.separators >> count, bits.colons >> count};
}

#if defined(__SSE2__)
// Sixteen bytes at a step, the bit of each byte from the high bit of its lane.
std::uint64_t lane_bits(__m128i lanes, std::size_t step) {
  return static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(lanes))) << (16 * step);
}
__m128i load16(const char* p, std::size_t step) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * step));
}
#endif

// The '.' of the 64 bytes at `p`, and with `colons` their ':' too.
template <bool colons>
[[gnu::always_inline]] inline std::uint64_t separator_bits(const char* p) {
  std::uint64_t found = 0;
#if defined(__SSE2__)
  const auto step_bits = [p](std::size_t step) {
    const __m128i x = load16(p, step);
    __m128i lanes = _mm_cmpeq_epi8(x, _mm_set1_epi8('.'));
    if constexpr (colons) lanes = _mm_or_si128(lanes, _mm_cmpeq_epi8(x, _mm_set1_epi8(':')));
    return lane_bits(lanes, step);
  };
  found = step_bits(0) | step_bits(1) | step_bits(2) | step_bits(3);
#else
  for (std::size_t i = 0; i < block_size; ++i) {
    if (p[i] == '.' || (colons && p[i] == ':')) found |= std::uint64_t{1} << i;
  }
#endif
  return found;
}

// What the 64 bytes at `p` are.
[[gnu::always_inline]] inline window_bits window_bits_of(const char* p) {
  window_bits found;
#if defined(__SSE2__)
  // A byte c is in a range [low, low + span] when c - low, which wraps below
  // low, is at most span: min(c - low, span) == c - low.
  const auto within = [](__m128i x, char low, char span) {
    const __m128i offset = _mm_sub_epi8(x, _mm_set1_epi8(low));
    return _mm_cmpeq_epi8(_mm_min_epu8(offset, _mm_set1_epi8(span)), offset);
  };
  for (std::size_t step = 0; step < 4; ++step) {
    const __m128i x = load16(p, step);
    // '0' to ':' are next to each other, and 'A' to 'F' become 'a' to 'f'
    // with their 0x20 bit set, as no other byte does.
    const __m128i digit_or_colon = within(x, '0', ':' - '0');
    const __m128i hex_letter = within(_mm_or_si128(x, _mm_set1_epi8(0x20)), 'a', 'f' - 'a');
    const __m128i dot = _mm_cmpeq_epi8(x, _mm_set1_epi8('.'));
    const __m128i colon = _mm_cmpeq_epi8(x, _mm_set1_epi8(':'));
    found.runs |= lane_bits(_mm_or_si128(_mm_or_si128(digit_or_colon, hex_letter), dot), step);
    found.separators |= lane_bits(_mm_or_si128(dot, colon), step);
    found.colons |= lane_bits(colon, step);
  }
#else
  for (std::size_t i = 0; i < block_size; ++i) {
    const std::uint64_t bit = std::uint64_t{1} << i;
    if (is(p[i], run_byte)) found.runs |= bit;
    if (p[i] == '.' || p[i] == ':') found.separators |= bit;
    if (p[i] == ':') found.colons |= bit;
  }
#endif
  return found;
}

// `bits_of` of the bytes of `line` from `at`, which are fewer than 64 and
// all its bytes, with zeros after them, which are none of those looked for.
// Once a line at most, so out of line, with the buffer that the others do
// without.
template <auto bits_of>
[[gnu::noinline]] auto bits_of_short(std::string_view line, std::size_t at) {
  char bytes[block_size] = {};
  std::memcpy(bytes, line.data() + at, line.size() - at);
  return bits_of(bytes);
}

// `bits_of` of the 64 bytes of `line` from `at`, bytes past its end being
// none of those looked for.
template <auto bits_of>
auto bits_at(std::string_view line, std::size_t at) {
  const std::size_t left = line.size() - at;
  if (left >= block_size) return bits_of(line.data() + at);
  if (line.size() < block_size) return bits_of_short<bits_of>(line, at);
  // The line's last bytes, read with those before them, which are let go.
  return shifted_down(bits_of(line.data() + line.size() - block_size),
                      static_cast<int>(block_size - left));
}

// Of `separators`, those that another is at most separator_reach bytes
// before, `before` being the separators of the 64 bytes before them.
std::uint64_t close_after_another(std::uint64_t separators, std::uint64_t before) {
  static_assert(separator_reach == 5, "the shifts below are counted for a reach of five");
  // Within the block: one to five bytes on, as one, two, four, then five.
  const std::uint64_t one = separators << 1;
  const std::uint64_t two = one | (one << 1);
  const std::uint64_t four = two | (two << 2);
  // From the block before: bit i of `last` is 5 - i bytes before the block,
  // in reach of bits i - 4 to i of it.
  const std::uint64_t last = before >> (64 - separator_reach);
  std::uint64_t from_last = last | (last >> 1);
  from_last |= (from_last >> 2) | (last >> 4);
  return separators & (four | (one << 4) | from_last);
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

// Whether the text of the bits `in_text` of `bytes`, the window from `window`
// of `line`, is an address by rules 1 to 3; the text is `line[begin..end)`.
// Its shape goes first, so that a time of day or a MAC address costs no call:
// inet_pton() reads as IPv4 only four numbers joined by three dots, and as
// IPv6 only eight groups (seven colons), six and an IPv4 address, or fewer
// with "::" in their place.
bool read_text(std::string_view line, bool ipv6, const window_bits& bytes, std::size_t window,
               std::size_t begin, std::size_t end, std::uint64_t in_text, found_address& found) {
  const std::uint64_t colons = bytes.colons & in_text;
  const bool three_dots = has_bits(bytes.separators & ~bytes.colons & in_text, 3);
  const std::string_view text = line.substr(begin, end - begin);
  found.offset = begin;
  in_addr ipv4;
  if (three_dots && colons == 0) {
    if (!read_ipv4(text, ipv4)) return false;
    found.size = text.size();
    found.address = host_address(ipv4);
    return true;
  }
  if (three_dots && has_bits(colons, 1)) {
    // A port form: an IPv4 address, ':' and the port's digits, of which the
    // address is the part before the ':'.
    const std::size_t address_size =
        window + static_cast<std::size_t>(std::countr_zero(colons)) - begin;
    const std::string_view port = text.substr(address_size + 1);
    if (port.empty() || port.size() > port_digits) return false;
    for (const char c : port) {
      if (!is(c, digit_byte)) return false;
    }
    if (!read_ipv4(text.substr(0, address_size), ipv4)) return false;
    found.size = address_size;
    found.address = host_address(ipv4);
    return true;
  }
  const bool double_colon = (colons & (colons >> 1)) != 0;
  if (!ipv6 || !(double_colon || has_bits(colons, 7) || (has_bits(colons, 6) && three_dots))) {
    return false;
  }
  // inet_pton() reads a NUL-terminated text.
  char copy[longest_run + 1];
  std::memcpy(copy, text.data(), text.size());
  copy[text.size()] = '\0';
  in6_addr ipv6_value;
  if (inet_pton(AF_INET6, copy, &ipv6_value) != 1) return false;
  found.size = text.size();
  found.address = named_address(ipv6_value);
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
  for (;;) {
    if (candidates_ == 0) {
      // The blocks up to the next with a candidate, in locals.
      std::size_t block = next_block_;
      std::uint64_t separators = separators_;
      std::uint64_t candidates = 0;
      while (candidates == 0) {
        if (block >= line_.size()) {
          next_block_ = block;
          return false;
        }
        const std::uint64_t before = separators;
        separators = ipv6_ ? bits_at<separator_bits<true>>(line_, block)
                           : bits_at<separator_bits<false>>(line_, block);
        candidates = close_after_another(separators, before);
        block += block_size;
      }
      block_ = block - block_size;
      next_block_ = block;
      separators_ = separators;
      candidates_ = candidates;
    }
    const std::size_t at = block_ + static_cast<std::size_t>(std::countr_zero(candidates_));
    candidates_ &= candidates_ - 1;
    if (at >= from_ && read_run(at, found)) return true;
  }
}

bool address_scan::read_run(std::size_t at, found_address& found) {
  // The window starts just before the farthest that the run of an address
  // can start, so that a run that goes on past it is none, and ends past the
  // farthest that such a run can end.
  const std::size_t window =
      at > farthest_second_separator ? at - farthest_second_separator - 1 : 0;
  const window_bits bytes = bits_at<window_bits_of>(line_, window);
  const int k = static_cast<int>(at - window);
  const std::uint64_t gaps = ~bytes.runs;
  const std::uint64_t before = gaps & bits(0, k);
  if (before == 0 && window > 0) return false;
  const std::uint64_t after = gaps >> k;
  if (after == 0) return false;
  const int begin_bit = before == 0 ? 0 : 64 - std::countl_zero(before);
  const int end_bit = k + std::countr_zero(after);
  const std::size_t begin = window + static_cast<std::size_t>(begin_bit);
  const std::size_t end = window + static_cast<std::size_t>(end_bit);
  from_ = end;
  if (end - begin > longest_run || !stands_alone(line_.data(), begin, end, line_.size())) {
    return false;
  }
  const std::uint64_t in_run = bits(begin_bit, end_bit - begin_bit);
  if (read_text(line_, ipv6_, bytes, window, begin, end, in_run, found)) return true;
  // Rule 4: once more without a trailing '.' or ':'.
  return (line_[end - 1] == '.' || line_[end - 1] == ':') &&
         read_text(line_, ipv6_, bytes, window, begin, end - 1,
                   in_run & ~(std::uint64_t{1} << (end_bit - 1)), found);
}
