// SPDX-License-Identifier: MIT
// The lines that wait for the answer of an address on an earlier line, or on
// their own, in input order.
//
// Each held line keeps its first field (or the cache entry whose answer will
// be printed in its place) and the rest of the line, copied out of the read
// buffer. Lines leave from the front only, once every line before them has
// left and their own entry is answered, so output keeps the input's order.
// bytes() tells what they take, so that the caller can stop reading at a cap.
// Memory comes from checked allocations: running out ends the run with
// "Can't allocate N bytes" (fatal.h). One thread uses it; it has no lock.
#pragma once

#include <cstddef>
#include <deque>
#include <span>
#include <string_view>
#include <vector>

#include "checked_allocator.h"
#include "host_cache.h"
#include "output_buffer.h"

// An address in a line that -a copies: its text's place, and its entry.
struct address_part {
  std::size_t offset, size;
  const cache_entry* entry;
};

class held_lines {
 public:
  // With `keep_address`, a named address is printed NAME[ADDRESS], ADDRESS
  // being its text as it stood in the line; one without a name as it stood.
  explicit held_lines(bool keep_address = false) : keep_address_(keep_address) {}
  ~held_lines();
  held_lines(const held_lines&) = delete;
  held_lines& operator=(const held_lines&) = delete;

  bool empty() const { return first_ == count_; }
  std::size_t lines() const { return count_ - first_; }
  // What the held lines take, bookkeeping included.
  std::size_t bytes() const {
    return (text_end_ - text_begin_) + (count_ - first_) * sizeof(line) +
           parts_.size() * sizeof(address_part);
  }

  // A line whose first field is `word` as it stands.
  void hold(std::string_view word, std::string_view rest) { add(nullptr, word, rest); }
  // A line whose first field is the answer that `entry` will get.
  void hold(const cache_entry* entry, std::string_view rest) { add(entry, {}, rest); }

  // A line whose first field is `word`, or what `entry` prints: written to
  // `out` at once when no line before it waits and its field is known, or
  // else held. These are the only way a line goes out past the held ones.
  void write_or_hold(output_buffer& out, std::string_view word, std::string_view rest);
  void write_or_hold(output_buffer& out, const cache_entry* entry, std::string_view rest);
  // A line copied as it stands (-a), with each of `parts`, in order, printed
  // as its entry says.
  void write_or_hold(output_buffer& out, std::string_view text,
                     std::span<const address_part> parts);

  // Writes to `out` every line from the front whose first field is known.
  void release(output_buffer& out);

 private:
  struct line {
    const cache_entry* entry;  // nullptr for a word of its own
    std::size_t word_size, rest_size;
    std::size_t parts;  // with -a: its addresses, next in parts_; the text is its rest
  };
  void add(const cache_entry* entry, std::string_view word, std::string_view rest,
           std::size_t parts = 0);
  static bool answered(std::span<const address_part> parts);
  // Writes a line whose field is known, or whose every part is.
  void write(output_buffer& out, const cache_entry* entry, std::string_view word,
             std::string_view rest);
  void write(output_buffer& out, std::string_view text, std::span<const address_part> parts);
  // Writes a held -a line of `text`, taking its `count` parts off parts_.
  void write_held_parts(output_buffer& out, std::string_view text, std::size_t count);
  // Puts the pieces that print `entry` into pieces_.
  void put_entry(const cache_entry* entry);

  bool keep_address_;
  // The addresses of held -a lines, in the lines' order.
  std::deque<address_part, checked_allocator<address_part>> parts_;
  // The pieces of the line being written.
  std::vector<std::string_view, checked_allocator<std::string_view>> pieces_;

  char* text_ = nullptr;
  std::size_t text_begin_ = 0, text_end_ = 0, text_capacity_ = 0;
  line* lines_ = nullptr;
  std::size_t first_ = 0, count_ = 0, lines_capacity_ = 0;
};
