// SPDX-License-Identifier: MIT
// Fuzzes the filter from one input stream to the output stream, with a fake
// resolver that names some addresses, gives bad or unconfirmed names for
// others, and fails the rest. The first input byte picks the block size, so
// that lines cross buffer edges and buffers grow.
//
// Checked on every input:
// - one output line per input line;
// - each line's remainder, every byte after the white space that follows its
//   first word, comes out unchanged;
// - each first word comes out exactly as expected: the confirmed name when
//   inet_aton() reads the word as an address that the fake resolver names and
//   confirms, else the word itself;
// - only words that inet_aton() reads as addresses stay in the cache, each once.
#include <arpa/inet.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "fakes.h"
#include "filter.h"
#include "stream_helpers.h"

namespace {

// The fake lookups take no time.
lookup_clock::time_point fuzz_now() { return {}; }

// The confirmed name of an address, as fuzz_reverse() gives it.
std::string fuzz_name(std::uint32_t address) {
  char name[64];
  std::snprintf(name, sizeof name, "h%x.fuzz.example", address);
  return name;
}

// Names for a share of the addresses, some of which fail the checks; no
// answer for now for others.
lookup_outcome fuzz_reverse(const host_address& address, host_name_buffer& name) {
  const std::uint32_t a = ntohl(address.v4.s_addr);
  switch (a % 5) {
    case 0:
      std::snprintf(name.text, sizeof name.text, "%s", fuzz_name(a).c_str());
      return lookup_outcome::found;
    case 1:
      std::snprintf(name.text, sizeof name.text, "bad name %x\n", a);
      return lookup_outcome::found;
    case 2:
      std::snprintf(name.text, sizeof name.text, "unconfirmed%x.example", a);
      return lookup_outcome::found;
    case 3:
      return lookup_outcome::may_pass;
    default:
      return lookup_outcome::none;
  }
}

lookup_outcome fuzz_maps_to(const char* name, const host_address& address) {
  return name == fuzz_name(ntohl(address.v4.s_addr)) ? lookup_outcome::found : lookup_outcome::none;
}

// What the filter must print for a word that goes to the cache, worked out
// from inet_aton() and the fake resolver's rule rather than from the cache.
std::string expected_field(std::string_view word) {
  const std::string text(word);
  in_addr address{};
  if (inet_aton(text.c_str(), &address) == 0) return text;
  const std::uint32_t a = ntohl(address.s_addr);
  return a % 5 == 0 ? fuzz_name(a) : text;
}

bool is_c_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The reference split, written plainly: first word and remainder of one line.
void reference_split(std::string_view line, std::string_view& word, std::string_view& rest) {
  std::size_t i = 0;
  while (i < line.size() && is_c_space(line[i])) ++i;
  const std::size_t start = i;
  while (i < line.size() && !is_c_space(line[i])) ++i;
  word = line.substr(start, i - start);
  while (i < line.size() && is_c_space(line[i])) ++i;
  rest = line.substr(i);
}

[[noreturn]] void fail(const char* what, std::string_view line) {
  std::fprintf(stderr, "invariant broken: %s, on line \"%.*s\"\n", what,
               static_cast<int>(line.size()), line.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t block_size = 1 + data[0] % 32;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);

  reset_fakes();
  const int in = memory_file(input);
  const int out = memory_file("");
  if (in < 0 || out < 0) std::abort();
  host_cache hosts({fuzz_reverse, fuzz_maps_to, fuzz_now}, fake_allocator());
  filter_stream(in, out, hosts, block_size);
  const std::string output = file_contents(out);
  close(in);
  close(out);

  std::set<std::string, std::less<>> addresses;
  std::string_view in_left = input, out_left = output;
  while (!in_left.empty()) {
    const std::size_t in_end = in_left.find('\n');
    const std::string_view line = in_left.substr(0, in_end);
    in_left.remove_prefix(in_end == std::string_view::npos ? in_left.size() : in_end + 1);
    const std::size_t out_end = out_left.find('\n');
    if (out_end == std::string_view::npos) fail("fewer output lines than input lines", line);
    const std::string_view got = out_left.substr(0, out_end);
    out_left.remove_prefix(out_end + 1);

    std::string_view word, rest;
    reference_split(line, word, rest);
    // The line is its first field, then a blank and the remainder if there is one.
    std::string_view field = got;
    if (!rest.empty()) {
      if (got.size() < rest.size() + 1 || got.substr(got.size() - rest.size()) != rest ||
          got[got.size() - rest.size() - 1] != ' ') {
        fail("remainder changed", line);
      }
      field = got.substr(0, got.size() - rest.size() - 1);
    }
    const bool candidate = !word.empty() && word[0] >= '0' && word[0] <= '9' &&
                           word.find('\0') == std::string_view::npos;
    if (!candidate) {
      if (field != word) fail("a word that is no candidate changed", line);
    } else {
      if (field != expected_field(word)) fail("a word did not get its expected text", line);
      if (in_addr address{}; inet_aton(std::string(word).c_str(), &address) != 0) {
        addresses.emplace(word);
      }
    }
  }
  if (!out_left.empty()) fail("more output lines than input lines", out_left);

  // Only addresses stayed in the cache, each once.
  std::size_t entries = 0;
  for (const cache_entry* e = hosts.newest(); e != nullptr; e = e->next, ++entries) {
    if (addresses.find(e->key()) == addresses.end())
      fail("a cached word that is no address", e->key());
  }
  if (entries != addresses.size()) fail("cache entries and distinct addresses differ", "");
  reset_fakes();
  return 0;
}
