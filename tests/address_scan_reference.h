// SPDX-License-Identifier: MIT
// The address scan written plainly, as a reference for the real one
// (address_scan.h): a byte at a time, each rule as that header states it,
// with no eight-byte steps, no length bound and no shape looked at before
// inet_pton(). The unit tests and the fuzzer hold the scan against it.
#pragma once

#include <arpa/inet.h>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "address_scan.h"

namespace reference {

// An address that the reference finds: its text's place, and its value.
struct found {
  std::size_t offset = 0, size = 0;
  host_address value;
};

inline bool is_decimal(char c) { return c >= '0' && c <= '9'; }
inline bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool is_word(char c) { return is_letter(c) || is_decimal(c) || c == '_'; }
inline bool is_run(char c) {
  return is_decimal(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '.' || c == ':';
}

// Rules 1 to 3 on one text: its address, and the size of the address's text.
inline bool read_text(const std::string& text, bool ipv6, found& address) {
  in_addr ipv4{};
  if (inet_pton(AF_INET, text.c_str(), &ipv4) == 1) {
    address.size = text.size();
    address.value = host_address(ipv4);
    return true;
  }
  in6_addr ipv6_value{};
  if (ipv6 && inet_pton(AF_INET6, text.c_str(), &ipv6_value) == 1) {
    address.size = text.size();
    // Mapped IPv4: ten zero bytes, two 0xff, then the IPv4 address.
    bool mapped = ipv6_value.s6_addr[10] == 0xff && ipv6_value.s6_addr[11] == 0xff;
    for (int i = 0; i < 10; ++i) mapped = mapped && ipv6_value.s6_addr[i] == 0;
    if (mapped) {
      std::memcpy(&ipv4, &ipv6_value.s6_addr[12], sizeof ipv4);
      address.value = host_address(ipv4);
    } else {
      address.value = host_address(ipv6_value);
    }
    return true;
  }
  const std::size_t colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  const std::string port = text.substr(colon + 1);
  if (port.empty() || port.size() > 5) return false;
  for (const char c : port) {
    if (!is_decimal(c)) return false;
  }
  if (inet_pton(AF_INET, text.substr(0, colon).c_str(), &ipv4) != 1) return false;
  address.size = colon;
  address.value = host_address(ipv4);
  return true;
}

inline std::vector<found> scan(std::string_view line, bool ipv6) {
  std::vector<found> addresses;
  const std::size_t n = line.size();
  std::size_t i = 0;
  while (i < n) {
    if (!is_run(line[i])) {
      ++i;
      continue;
    }
    const std::size_t begin = i;
    while (i < n && is_run(line[i])) ++i;
    const std::size_t end = i;
    // Rule 1: the neighbours.
    if (begin > 0 && is_word(line[begin - 1])) continue;
    if (end < n && is_word(line[end])) continue;
    // Rule 3: a zone, or a network's prefix length.
    if (end < n && line[end] == '%') continue;
    if (end < n && line[end] == '/') {
      std::size_t j = end + 1;
      while (j < n && is_decimal(line[j])) ++j;
      const std::size_t digits = j - end - 1;
      if (digits >= 1 && digits <= 3 &&
          (j == n || !(is_word(line[j]) || line[j] == '.' || line[j] == '/'))) {
        continue;
      }
    }
    // Rule 2.
    std::string run(line.substr(begin, end - begin));
    found address;
    address.offset = begin;
    if (read_text(run, ipv6, address)) {
      addresses.push_back(address);
      continue;
    }
    if (run.back() != '.' && run.back() != ':') continue;
    run.pop_back();
    if (read_text(run, ipv6, address)) addresses.push_back(address);
  }
  return addresses;
}

// Whether the scan's `got`, in `line`, is the reference's `want`: the same
// place, and the same value, which address_value() reads from its text.
inline bool same_address(std::string_view line, const found_address& got, const found& want) {
  if (got.offset != want.offset || got.size != want.size) return false;
  const host_address value = address_value(line.substr(got.offset, got.size));
  if (value.family != want.value.family) return false;
  if (value.family == AF_INET) return value.v4.s_addr == want.value.v4.s_addr;
  return std::memcmp(&value.v6, &want.value.v6, sizeof value.v6) == 0;
}

}  // namespace reference
