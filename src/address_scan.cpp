// SPDX-License-Identifier: MIT
#include "address_scan.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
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
// The longest IPv4 address, "255.255.255.255".
constexpr std::size_t longest_ipv4 = INET_ADDRSTRLEN - 1;
// The most digits of a port, 65535, and of a network's prefix length, 128.
constexpr std::size_t port_digits = 5;
constexpr std::size_t prefix_digits = 3;
// The bytes of a block: the bits of a mask.
constexpr std::size_t block_size = 64;
// The farthest one '.' or ':' of an address is from the next: a group of
// four hex digits lies between.
constexpr int separator_reach = 5;

// How far an address's run reaches around the '.' or ':' looked at: its
// second is at most `second` bytes from its first byte, and it is at most
// `longest` bytes long; so a window of `size` bytes from `second` + 1 bytes
// before the '.' or ':' holds it whole, and a run that reaches either end of
// the window is none.
struct run_reach {
  std::size_t second, longest, size;
};
// Without IPv6: "255.255." and "255.255.255.255:65535" with a trailing byte.
constexpr run_reach ipv4_reach{7, 22, 32};
// With IPv6: "ffff:ffff:", and longest_run.
constexpr run_reach ipv6_reach{9, longest_run, 64};
static_assert(ipv4_reach.second + 1 + ipv4_reach.longest < ipv4_reach.size);
static_assert(ipv6_reach.second + 1 + ipv6_reach.longest < ipv6_reach.size);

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
  std::uint64_t runs = 0;    // 0-9 a-f A-F . :
  std::uint64_t dots = 0;    // .
  std::uint64_t colons = 0;  // :
  std::uint64_t digits = 0;  // 0-9
  std::uint64_t zeros = 0;   // 0
};

// The bits of bytes `count` on, in the place of the first: those of the
// bytes that have none after them come in as zeros.
std::uint64_t shifted_down(std::uint64_t bits, int count) { return bits >> count; }
window_bits shifted_down(const window_bits& bits, int count) {
  return {bits.runs >> count, bits.dots >> count, bits.colons >> count, bits.digits >> count,
          bits.zeros >> count};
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

// What the `size` bytes at `p` are, 32 or 64.
template <std::size_t size>
[[gnu::always_inline]] inline window_bits window_bits_of(const char* p) {
  static_assert(size == 32 || size == 64);
  window_bits found;
#if defined(__SSE2__)
  // A byte c is in a range [low, low + span] when c - low, which wraps below
  // low, is at most span: min(c - low, span) == c - low.
  const auto within = [](__m128i x, char low, char span) {
    const __m128i offset = _mm_sub_epi8(x, _mm_set1_epi8(low));
    return _mm_cmpeq_epi8(_mm_min_epu8(offset, _mm_set1_epi8(span)), offset);
  };
  const auto take_step = [p, &within, &found](std::size_t step) {
    const __m128i x = load16(p, step);
    const __m128i digit = within(x, '0', '9' - '0');
    // 'A' to 'F' become 'a' to 'f' with their 0x20 bit set, as no other
    // byte does.
    const __m128i hex_letter = within(_mm_or_si128(x, _mm_set1_epi8(0x20)), 'a', 'f' - 'a');
    const __m128i dot = _mm_cmpeq_epi8(x, _mm_set1_epi8('.'));
    const __m128i colon = _mm_cmpeq_epi8(x, _mm_set1_epi8(':'));
    const __m128i separator = _mm_or_si128(dot, colon);
    found.runs |= lane_bits(_mm_or_si128(_mm_or_si128(digit, hex_letter), separator), step);
    found.dots |= lane_bits(dot, step);
    found.colons |= lane_bits(colon, step);
    found.digits |= lane_bits(digit, step);
    found.zeros |= lane_bits(_mm_cmpeq_epi8(x, _mm_set1_epi8('0')), step);
  };
  // Each step written out, so that each shift is a constant.
  take_step(0);
  take_step(1);
  if constexpr (size == 64) {
    take_step(2);
    take_step(3);
  }
#else
  for (std::size_t i = 0; i < size; ++i) {
    const std::uint64_t bit = std::uint64_t{1} << i;
    if (is(p[i], run_byte)) found.runs |= bit;
    if (p[i] == '.') found.dots |= bit;
    if (p[i] == ':') found.colons |= bit;
    if (is(p[i], digit_byte)) found.digits |= bit;
    if (p[i] == '0') found.zeros |= bit;
  }
#endif
  return found;
}

// `bits_of` of the bytes of `line` from `at`, which are fewer than `size`
// and all its bytes, with zeros after them, which are none of those looked
// for. Once a line at most, so out of line, with the buffer that the others
// do without.
template <std::size_t size, auto bits_of>
[[gnu::noinline]] auto bits_of_short(std::string_view line, std::size_t at) {
  char bytes[size] = {};
  std::memcpy(bytes, line.data() + at, line.size() - at);
  return bits_of(bytes);
}

// `bits_of` of the `size` bytes of `line` from `at`, bytes past its end being
// none of those looked for.
template <std::size_t size, auto bits_of>
auto bits_at(std::string_view line, std::size_t at) {
  const std::size_t left = line.size() - at;
  if (left >= size) return bits_of(line.data() + at);
  if (line.size() < size) return bits_of_short<size, bits_of>(line, at);
  // The line's last bytes, read with those before them, which are let go.
  return shifted_down(bits_of(line.data() + line.size() - size), static_cast<int>(size - left));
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
[[gnu::always_inline]] inline bool stands_alone(const char* p, std::size_t begin, std::size_t end,
                                                std::size_t n) {
  if (begin > 0 && is(p[begin - 1], word_byte)) return false;
  if (end == n) return true;
  if (is(p[end], word_byte) || p[end] == '%') return false;
  if (p[end] != '/') return true;
  std::size_t i = end + 1;
  while (i < n && i - end - 1 < prefix_digits && is(p[i], digit_byte)) ++i;
  const std::size_t digits = i - end - 1;
  return digits == 0 || (i < n && is(p[i], path_byte));
}

// Whether the bytes of `text`, bits of a window of which `bytes` tells what
// they are, are an IPv4 address as inet_pton(AF_INET) reads it: four numbers
// of 0 to 255, none with a leading zero, joined by three dots. `window` points
// at the window's first byte. Told from the bits at once, with no branch on
// the length of each number, which changes from one address of a log to the
// next.
[[gnu::always_inline]] inline bool is_dotted_quad(const window_bits& bytes, std::uint64_t text,
                                                  const char* window) {
  const std::uint64_t dots = bytes.dots & text;
  const std::uint64_t digits = bytes.digits & text;
  if ((dots | digits) != text || !has_bits(dots, 3)) return false;
  // Each number has one to three digits: no dot first, last or after
  // another, and no four digits in a row.
  const std::uint64_t ends = (text & -text) | (text & ~(text >> 1));
  if ((dots & (ends | (dots << 1))) != 0 ||
      (digits & (digits >> 1) & (digits >> 2) & (digits >> 3)) != 0) {
    return false;
  }
  // No digit after a leading zero.
  const std::uint64_t starts = digits & ~(digits << 1);
  if ((bytes.zeros & starts & (digits >> 1)) != 0) return false;
  // And none of three digits above 255: their bytes, one after another in
  // a word, compare as the numbers do.
  std::uint32_t above = 0;
  for (std::uint64_t three = starts & (digits >> 1) & (digits >> 2); three != 0;
       three &= three - 1) {
    const auto* number = reinterpret_cast<const unsigned char*>(window) + std::countr_zero(three);
    const std::uint32_t bytes_of =
        std::uint32_t{number[0]} << 16 | std::uint32_t{number[1]} << 8 | number[2];
    above |= static_cast<std::uint32_t>(bytes_of > 0x323535);  // "255"
  }
  return above == 0;
}

// The value of `text`, an IPv4 address by is_dotted_quad().
in_addr dotted_quad_value(std::string_view text) {
  std::uint32_t value = 0;
  unsigned number = 0;
  for (const char c : text) {
    if (c == '.') {
      value = value << 8 | number;
      number = 0;
    } else {
      number = number * 10 + static_cast<unsigned>(c - '0');
    }
  }
  in_addr address;
  address.s_addr = htonl(value << 8 | number);
  return address;
}

// Whether `text` is an IPv6 address as inet_pton(AF_INET6) reads it; if so,
// sets `value`. Out of line, with the copy that inet_pton() needs, which IPv4
// addresses do without.
[[gnu::noinline]] bool read_ipv6(std::string_view text, in6_addr& value) {
  // inet_pton() reads a NUL-terminated text.
  char copy[longest_run + 1];
  std::memcpy(copy, text.data(), text.size());
  copy[text.size()] = '\0';
  return inet_pton(AF_INET6, copy, &value) == 1;
}

// Whether `line[begin..end)`, in the window from `window` of which `bytes`
// tells what each byte is, is an address by rules 1 to 3; if so, sets the
// size of its text. Its shape goes first, so that a time of day or a MAC
// address costs no call: inet_pton() reads as IPv4 only four numbers joined
// by three dots, and as IPv6 only eight groups (seven colons), six and an
// IPv4 address, or fewer with "::" in their place.
[[gnu::always_inline]] inline bool read_text(std::string_view line, bool ipv6,
                                             const window_bits& bytes, std::size_t window,
                                             std::size_t begin, std::size_t end,
                                             found_address& found) {
  const int first = static_cast<int>(begin - window);
  const int past = static_cast<int>(end - window);
  const std::uint64_t text = bits(first, past - first);
  const std::uint64_t colons = bytes.colons & text;
  const bool three_dots = has_bits(bytes.dots & text, 3);
  found.offset = begin;
  if (three_dots && (colons == 0 || has_bits(colons, 1))) {
    int quad_end = past;
    if (colons != 0) {
      // A port form: an IPv4 address, ':' and the port's digits, of which
      // the address is the part before the ':'.
      quad_end = std::countr_zero(colons);
      const int port_size = past - quad_end - 1;
      if (port_size < 1 || port_size > static_cast<int>(port_digits) ||
          (bits(quad_end + 1, port_size) & ~bytes.digits) != 0) {
        return false;
      }
    }
    if (!is_dotted_quad(bytes, bits(first, quad_end - first), line.data() + window)) return false;
    found.size = static_cast<std::size_t>(quad_end - first);
    return true;
  }
  const bool double_colon = (colons & (colons >> 1)) != 0;
  in6_addr value;
  if (!ipv6 || !(double_colon || has_bits(colons, 7) || (has_bits(colons, 6) && three_dots)) ||
      !read_ipv6(line.substr(begin, end - begin), value)) {
    return false;
  }
  found.size = end - begin;
  return true;
}

// Whether the run of `line` that holds the '.' or ':' at `at`, the first of
// the run's that is looked at, is an address; `from` is set to the run's end
// once it is known.
template <run_reach reach>
bool read_run_within(std::string_view line, bool ipv6, std::size_t at, std::size_t& from,
                     found_address& found) {
  // The '.' or ':' is byte k of the window.
  const int k = static_cast<int>(std::min(at, reach.second + 1));
  const std::size_t window = at - static_cast<std::size_t>(k);
  const window_bits bytes = bits_at<reach.size, window_bits_of<reach.size>>(line, window);
  const std::uint64_t gaps = ~bytes.runs;
  const std::uint64_t before = gaps & bits(0, k);
  if (before == 0 && window > 0) return false;
  const int size = static_cast<int>(reach.size);
  const int end_bit = std::min(k + std::countr_zero(gaps >> k), size);
  if (end_bit == size && window + reach.size < line.size()) return false;
  const int begin_bit = before == 0 ? 0 : 64 - std::countl_zero(before);
  const std::size_t begin = window + static_cast<std::size_t>(begin_bit);
  const std::size_t end = window + static_cast<std::size_t>(end_bit);
  from = end;
  if (end - begin > reach.longest || !stands_alone(line.data(), begin, end, line.size())) {
    return false;
  }
  // Rule 4: once more without a trailing '.' or ':'.
  const bool trailing = line[end - 1] == '.' || line[end - 1] == ':';
  for (int trimmed = 0; trimmed <= (trailing ? 1 : 0); ++trimmed) {
    if (read_text(line, ipv6, bytes, window, begin, end - trimmed, found)) {
      return true;
    }
  }
  return false;
}

}  // namespace

host_address address_value(std::string_view text) {
  // An IPv4 text has no ':', as the port of a port form is no part of it.
  if (text.find(':') == std::string_view::npos) {
    in_addr ipv4{};
    read_ipv4(text, ipv4);
    return host_address(ipv4);
  }
  in6_addr ipv6{};
  read_ipv6(text, ipv6);
  return named_address(ipv6);
}

bool read_ipv4(std::string_view text, in_addr& address) {
  if (text.size() > longest_ipv4) return false;
  window_bits bytes;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const std::uint64_t bit = std::uint64_t{1} << i;
    if (text[i] == '.') bytes.dots |= bit;
    if (is(text[i], digit_byte)) bytes.digits |= bit;
    if (text[i] == '0') bytes.zeros |= bit;
  }
  if (!is_dotted_quad(bytes, bits(0, static_cast<int>(text.size())), text.data())) return false;
  address = dotted_quad_value(text);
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
        separators = ipv6_ ? bits_at<block_size, separator_bits<true>>(line_, block)
                           : bits_at<block_size, separator_bits<false>>(line_, block);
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
  return ipv6_ ? read_run_within<ipv6_reach>(line_, true, at, from_, found)
               : read_run_within<ipv4_reach>(line_, false, at, from_, found);
}
