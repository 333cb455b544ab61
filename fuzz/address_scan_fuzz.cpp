// SPDX-License-Identifier: MIT
// Fuzzes the address scan against the reference scan written plainly, a byte
// at a time (tests/address_scan_reference.h). The input is one line, scanned
// with IPv6 texts taken and without.
//
// Checked on every input: the scan finds the addresses that the reference
// finds, in the same order, each with the same offset, size, family and value.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The line is the input's own bytes, so that a read past its end is seen.
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  for (const bool ipv6 : {false, true}) {
    const std::vector<found_address> want = reference::scan(line, ipv6);
    address_scan scan(line, ipv6);
    std::size_t i = 0;
    for (found_address got; scan.next(got); ++i) {
      if (i == want.size()) fail("an address that the reference does not find", line, ipv6, i);
      if (!reference::same_address(got, want[i]))
        fail("another address than the reference's", line, ipv6, i);
    }
    if (i != want.size()) fail("an address missed", line, ipv6, i);
    found_address after;
    if (scan.next(after)) fail("an address after the end", line, ipv6, i);
  }
  return 0;
}
