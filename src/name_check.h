// SPDX-License-Identifier: MIT
// The test a host name must pass before it is printed into a log.
#pragma once

#include <algorithm>
#include <string_view>

// A name is plain when it is not empty and holds only ASCII letters, digits,
// '-', '_' and '.'. Anything else (white space, control bytes, terminal escapes,
// bytes of 0x80 and above) could forge or garble the log it is written into.
constexpr bool is_plain_host_name(std::string_view name) {
  return !name.empty() && std::ranges::all_of(name, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.';
  });
}
