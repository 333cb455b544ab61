// SPDX-License-Identifier: MIT
#include "line_handler.h"

#include "address_scan.h"

void line_handler::handle_anywhere(std::string_view line) {
  parts_.clear();
  address_scan scan(line, hosts_.takes_ipv6());
  for (found_address found; scan.next(found);) {
    const std::string_view text = line.substr(found.offset, found.size);
    const std::uint64_t hash = hosts_.hash_of(text);
    const cache_entry* entry = hosts_.find(text, hash);
    if (entry == nullptr) entry = add(text, hash, address_value(text));
    parts_.push_back({found.offset, found.size, entry});
  }
  if (parts_.empty()) return held_.write_or_hold(out_, line, std::string_view());
  held_.write_or_hold(out_, line, parts_);
}
