// SPDX-License-Identifier: MIT
// The test a host name must pass before it is printed into a log.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string_view>

namespace name_check_detail {

constexpr bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }
// A byte that may begin or end a label.
constexpr bool is_label_edge(char c) { return is_letter(c) || is_digit(c) || c == '_'; }

// One label: 1 to 63 bytes, letters, digits, '-' and '_', with no '-' at either end.
constexpr bool is_label(std::string_view label) {
  if (label.empty() || label.size() > 63) return false;
  if (!is_label_edge(label.front()) || !is_label_edge(label.back())) return false;
  return std::ranges::all_of(label, [](char c) { return is_label_edge(c) || c == '-'; });
}

}  // namespace name_check_detail

// Whether `name` has the form of a host name (RFC 1123, section 2.1, with '_'
// allowed as well, which RFC 1123 has not): labels as above, joined by single
// dots, at most 253 bytes in all, and a last label that starts with a letter
// or '_', so that the name can never be read as a numeric address such as
// 192.0.2.075 or 0300.0.2.50. One dot may end it, beyond the 253 bytes: the
// name is printed with that dot, so up to 254 bytes.
//
// Anything else could forge or garble the log it is written into: white
// space, control bytes, terminal escapes, bytes of 0x80 and above, a text that
// passes for another address, or "-", which an access log uses for "no value".
// '_' is allowed, at the ends of labels too, because resolvers do give such
// names: systemd-resolved calls the default gateway "_gateway".
constexpr bool is_host_name(std::string_view name) {
  using namespace name_check_detail;
  if (name.ends_with('.')) name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return false;
  for (;;) {
    const std::size_t dot = name.find('.');
    const std::string_view label = name.substr(0, dot);
    if (!is_label(label)) return false;
    if (dot == std::string_view::npos) return is_letter(label.front()) || label.front() == '_';
    name.remove_prefix(dot + 1);
  }
}
