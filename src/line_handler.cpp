// SPDX-License-Identifier: MIT
#include "line_handler.h"

#include <span>

#include "address_scan.h"

void line_handler::handle_anywhere(std::string_view line) {
  const auto part_of = [this, line](const found_address& found) {
    const std::string_view text = line.substr(found.offset, found.size);
    const std::uint64_t hash = hosts_.hash_of(text);
    const cache_entry* entry = hosts_.find(text, hash);
    if (entry == nullptr) entry = add(text, hash, address_value(text));
    return address_part{found.offset, found.size, entry};
  };
  address_scan scan(line, hosts_.takes_ipv6());
  found_address found;
  if (!scan.next(found)) return held_.write_or_hold(out_, line, std::string_view());
  const address_part first = part_of(found);
  if (!scan.next(found)) {
    // The one address of a line that starts it, with a blank and more after
    // it, as in an access log: the line's bytes are those of a first word and
    // the rest of the line, NAME[ADDRESS] with -k too, which are held and
    // written whole rather than as pieces around parts.
    const std::size_t after = first.offset + first.size;
    if (first.offset == 0 && after + 1 < line.size() && line[after] == ' ') {
      return held_.write_or_hold(out_, first.entry, line.substr(after + 1));
    }
    return held_.write_or_hold(out_, line, std::span(&first, 1));
  }
  parts_.clear();
  parts_.push_back(first);
  do {
    parts_.push_back(part_of(found));
  } while (scan.next(found));
  held_.write_or_hold(out_, line, parts_);
}
