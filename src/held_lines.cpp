// SPDX-License-Identifier: MIT
#include "held_lines.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "fatal.h"
#include "line_reader.h"

held_lines::~held_lines() {
  std::free(text_);
  std::free(lines_);
}

void held_lines::add(const cache_entry* entry, std::string_view word, std::string_view rest,
                     std::size_t parts) {
  const std::size_t size = word.size() + rest.size();
  // The buffer is made for the first line even when it is empty, so that no
  // view of a held line points at nothing.
  if (text_ == nullptr) {
    constexpr std::size_t first_capacity = 65536;
    text_ = static_cast<char*>(checked(std::malloc(first_capacity), first_capacity));
    text_capacity_ = first_capacity;
  }
  if (size > text_capacity_ - text_end_) {
    // What has left goes first; the buffer grows only when that is not enough.
    if (text_begin_ > 0) {
      std::memmove(text_, text_ + text_begin_, text_end_ - text_begin_);
      text_end_ -= text_begin_;
      text_begin_ = 0;
    }
    std::size_t capacity = text_capacity_;
    while (size > capacity - text_end_) capacity = grown_capacity(capacity);
    if (capacity != text_capacity_) {
      text_ = static_cast<char*>(checked(std::realloc(text_, capacity), capacity));
      text_capacity_ = capacity;
    }
  }
  if (!word.empty()) std::memcpy(text_ + text_end_, word.data(), word.size());
  if (!rest.empty()) std::memcpy(text_ + text_end_ + word.size(), rest.data(), rest.size());
  text_end_ += size;
  if (count_ == lines_capacity_) {
    if (first_ > 0) {
      std::memmove(lines_, lines_ + first_, (count_ - first_) * sizeof(line));
      count_ -= first_;
      first_ = 0;
    }
    if (count_ == lines_capacity_) {
      const std::size_t capacity = lines_capacity_ == 0 ? 1024 : lines_capacity_ * 2;
      const std::size_t size_of_lines = capacity * sizeof(line);
      lines_ = static_cast<line*>(checked(std::realloc(lines_, size_of_lines), size_of_lines));
      lines_capacity_ = capacity;
    }
  }
  lines_[count_++] = {entry, word.size(), rest.size(), parts};
}

void held_lines::write_or_hold(output_buffer& out, std::string_view word, std::string_view rest) {
  if (empty()) return out.write_line(word, rest);
  hold(word, rest);
}

void held_lines::write_or_hold(output_buffer& out, const cache_entry* entry,
                               std::string_view rest) {
  if (empty() && entry->answered()) return write(out, entry, {}, rest);
  hold(entry, rest);
}

void held_lines::write_or_hold(output_buffer& out, std::string_view text,
                               std::span<const address_part> parts) {
  if (empty() && answered(parts)) return write(out, text, parts);
  parts_.insert(parts_.end(), parts.begin(), parts.end());
  add(nullptr, {}, text, parts.size());
}

void held_lines::release(output_buffer& out) {
  for (; first_ < count_; ++first_) {
    const line& l = lines_[first_];
    const std::string_view word(text_ + text_begin_, l.word_size);
    const std::string_view rest(text_ + text_begin_ + l.word_size, l.rest_size);
    if (l.parts > 0) {
      // The parts of the first line held are at the front.
      for (std::size_t i = 0; i < l.parts; ++i) {
        if (!parts_[i].entry->answered()) return;
      }
      write_held_parts(out, rest, l.parts);
    } else {
      if (l.entry != nullptr && !l.entry->answered()) return;
      write(out, l.entry, word, rest);
    }
    text_begin_ += l.word_size + l.rest_size;
  }
  first_ = count_ = 0;
  text_begin_ = text_end_ = 0;
}

bool held_lines::answered(std::span<const address_part> parts) {
  return std::ranges::all_of(parts,
                             [](const address_part& part) { return part.entry->answered(); });
}

void held_lines::put_entry(const cache_entry* entry) {
  pieces_.push_back(entry->printed());
  // A name, not the address text that stands for an address without one.
  if (keep_address_ && entry->name != entry->addr) {
    pieces_.insert(pieces_.end(), {std::string_view("["), entry->key(), std::string_view("]")});
  }
}

void held_lines::write(output_buffer& out, const cache_entry* entry, std::string_view word,
                       std::string_view rest) {
  if (entry == nullptr) return out.write_line(word, rest);
  if (!keep_address_) return out.write_line(entry->printed(), rest);
  pieces_.clear();
  put_entry(entry);
  if (!rest.empty()) pieces_.insert(pieces_.end(), {std::string_view(" "), rest});
  out.write_pieces(pieces_);
}

void held_lines::write(output_buffer& out, std::string_view text,
                       std::span<const address_part> parts) {
  pieces_.clear();
  std::size_t copied = 0;
  for (const address_part& part : parts) {
    pieces_.push_back(text.substr(copied, part.offset - copied));
    put_entry(part.entry);
    copied = part.offset + part.size;
  }
  pieces_.push_back(text.substr(copied));
  out.write_pieces(pieces_);
}

void held_lines::write_held_parts(output_buffer& out, std::string_view text, std::size_t count) {
  pieces_.clear();
  std::size_t copied = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const address_part& part = parts_.front();
    pieces_.push_back(text.substr(copied, part.offset - copied));
    put_entry(part.entry);
    copied = part.offset + part.size;
    parts_.pop_front();
  }
  pieces_.push_back(text.substr(copied));
  out.write_pieces(pieces_);
}
