// SPDX-License-Identifier: MIT
#include "held_lines.h"

#include <cstdlib>
#include <cstring>

#include "fatal.h"
#include "line_reader.h"

held_lines::~held_lines() {
  std::free(text_);
  std::free(lines_);
}

void held_lines::add(const cache_entry* entry, std::string_view word, std::string_view rest) {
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
  lines_[count_++] = {entry, word.size(), rest.size()};
}

void held_lines::write_or_hold(output_buffer& out, std::string_view word, std::string_view rest) {
  if (empty()) return out.write_line(word, rest);
  hold(word, rest);
}

void held_lines::write_or_hold(output_buffer& out, const cache_entry* entry,
                               std::string_view rest) {
  if (empty() && entry->answered()) return out.write_line(entry->printed(), rest);
  hold(entry, rest);
}

void held_lines::release(output_buffer& out) {
  for (; first_ < count_; ++first_) {
    const line& l = lines_[first_];
    if (l.entry != nullptr && !l.entry->answered()) return;
    const std::string_view word(text_ + text_begin_, l.word_size);
    const std::string_view rest(text_ + text_begin_ + l.word_size, l.rest_size);
    out.write_line(l.entry != nullptr ? l.entry->printed() : word, rest);
    text_begin_ += l.word_size + l.rest_size;
  }
  first_ = count_ = 0;
  text_begin_ = text_end_ = 0;
}
