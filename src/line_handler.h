// SPDX-License-Identifier: MIT
// What addr2name-parallel does with each line it reads.
//
// By default, a line's first word becomes what host_cache::first_word_of()
// says, and the line is tidied as addr2name tidies it (line_split.h). With
// `anywhere` (-a), the line is copied byte for byte, with every address that
// address_scan.h finds in it printed in its place. Either way an address
// that the cache does not know is added to it unanswered and handed to
// pending_lookups, and the line goes out through held_lines, at once or once
// the answers before it and its own have come. With `keep_address` (-k),
// held_lines prints a named address as NAME[ADDRESS].
//
// A cut line (one that a read error cut off) is written as it was read, and
// none of it is looked up. One thread uses it.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "checked_allocator.h"
#include "held_lines.h"
#include "host_cache.h"
#include "input_files.h"
#include "output_buffer.h"
#include "pending_lookups.h"

class line_handler {
 public:
  line_handler(host_cache& hosts, pending_lookups& lookups, held_lines& held, output_buffer& out,
               bool anywhere)
      : hosts_(hosts), lookups_(lookups), held_(held), out_(out), anywhere_(anywhere) {}

  // Inlined into the loop that reads the lines, which calls it once a line.
  [[gnu::always_inline]] void handle(std::string_view line) {
    ++lines_read_;
    if (anywhere_) return handle_anywhere(line);
    const tested_line split = hosts_.split(line);
    const line_fields& fields = split.fields;
    const first_word word = hosts_.first_word_of(split);
    switch (word.is) {
      case first_word::kind::as_it_stands:
        return held_.write_or_hold(out_, fields.word, fields.rest);
      case first_word::kind::known:
        return held_.write_or_hold(out_, word.entry, fields.rest);
      case first_word::kind::new_address:
        break;
    }
    held_.hold(add(fields.word, word.hash, *word.address), fields.rest);
  }
  void handle_cut(std::string_view line) {
    ++lines_read_;
    held_.write_or_hold(out_, line, std::string_view());
  }

  std::uint64_t lines_read() const { return lines_read_; }

 private:
  void handle_anywhere(std::string_view line);
  // A new entry for the address `text`, asked about from now on.
  cache_entry* add(std::string_view text, std::uint64_t hash, const host_address& address) {
    cache_entry* entry = hosts_.add_pending(text, hash);
    lookups_.add(entry, address);
    return entry;
  }

  host_cache& hosts_;
  pending_lookups& lookups_;
  held_lines& held_;
  output_buffer& out_;
  const bool anywhere_;
  std::uint64_t lines_read_ = 0;
  // The addresses of the line at hand, with -a.
  std::vector<address_part, checked_allocator<address_part>> parts_;
};

// The line work on the owner's thread: each line read is handled as it
// comes, and held while an answer before it or its own has not come. The
// loop drives it as it drives block_pipeline.h, which does the same work on
// line workers.
class owner_lines {
 public:
  // Reading stops while the held lines and the addresses they wait for take
  // more than `cap`.
  owner_lines(host_cache& hosts, pending_lookups& lookups, output_buffer& out, std::size_t cap,
              bool anywhere, bool keep_address)
      : lookups_(lookups),
        held_(keep_address),
        lines_(hosts, lookups, held_, out, anywhere),
        cap_(cap) {}

  // Handles the lines that `input` has read, while there is room. Returns
  // whether every whole line read was handled.
  bool take_input(input_files& input) {
    std::string_view line;
    while (has_room()) {
      switch (input.next(line)) {
        case input_files::line_kind::whole:
          lines_.handle(line);
          break;
        case input_files::line_kind::cut:
          lines_.handle_cut(line);
          break;
        case input_files::line_kind::none:
          return true;
      }
    }
    return false;
  }
  bool has_room() const { return held_.bytes() + lookups_.bytes() < cap_; }
  // Writes every held line from the front whose answers have come.
  void write_ready(output_buffer& out) { held_.release(out); }
  bool empty() const { return held_.empty(); }
  std::uint64_t lines_read() const { return lines_.lines_read(); }
  std::uint64_t lines_written() const { return lines_.lines_read() - held_.lines(); }

 private:
  const pending_lookups& lookups_;
  held_lines held_;
  line_handler lines_;
  std::size_t cap_;
};
