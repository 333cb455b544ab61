// SPDX-License-Identifier: MIT
// Fuzzes the address scan against the reference scan written plainly, a byte
// at a time (tests/address_scan_reference.h). The input is one line, scanned
// with IPv6 texts taken and without.
//
// Checked on every input: the scan finds the addresses that the reference
// finds, in the same order, each with the same offset and size, and the same
// family and value by address_value();
// and read_ipv4() reads each of the input's first bytes, up to a text longer
// than any IPv4 address, as inet_pton(AF_INET) does.
#include <arpa/inet.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "address_scan.h"
#include "address_scan_reference.h"

namespace {

[[noreturn]] void fail(const char* what, std::string_view line, bool ipv6, std::size_t index) {
  std::fprintf(stderr, "%s at address %zu, %s IPv6, on line \"%.*s\"\n", what, index,
               ipv6 ? "with" : "without", static_cast<int>(line.size()), line.data());
  std::abort();
}

// The longest text that read_ipv4() is held against inet_pton() on: one
// byte more than "255.255.255.255".
constexpr std::size_t longest_ipv4_text = 16;

void check_read_ipv4(std::string_view text) {
  // inet_pton() reads up to a NUL; read_ipv4() reads the whole text, and takes
  // a NUL for no digit.
  char terminated[longest_ipv4_text + 1];
  std::memcpy(terminated, text.data(), text.size());
  terminated[text.size()] = '\0';
  in_addr want{}, got{};
  const bool has_nul = std::memchr(text.data(), '\0', text.size()) != nullptr;
  const bool wanted = !has_nul && inet_pton(AF_INET, terminated, &want) == 1;
  const bool read = read_ipv4(text, got);
  if (read != wanted || (read && got.s_addr != want.s_addr)) {
    const char* what = !read    ? "does not read the address that inet_pton() reads"
                       : wanted ? "reads another address than inet_pton()"
                                : "reads an address where inet_pton() reads none";
    std::fprintf(stderr, "read_ipv4() %s, in \"%.*s\"\n", what, static_cast<int>(text.size()),
                 text.data());
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The line is the input's own bytes, so that a read past its end is seen.
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  for (std::size_t n = 0; n <= size && n <= longest_ipv4_text; ++n) {
    check_read_ipv4(line.substr(0, n));
  }
  for (const bool ipv6 : {false, true}) {
    const std::vector<reference::found> want = reference::scan(line, ipv6);
    address_scan scan(line, ipv6);
    std::size_t i = 0;
    for (found_address got; scan.next(got); ++i) {
      if (i == want.size()) fail("an address that the reference does not find", line, ipv6, i);
      if (!reference::same_address(line, got, want[i]))
        fail("another address than the reference's", line, ipv6, i);
    }
    if (i != want.size()) fail("an address missed", line, ipv6, i);
    found_address after;
    if (scan.next(after)) fail("an address after the end", line, ipv6, i);
  }
  return 0;
}
