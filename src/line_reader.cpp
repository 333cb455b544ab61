// SPDX-License-Identifier: MIT
#include "line_reader.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "fatal.h"
#include "fd_wait.h"

line_reader::line_reader(int fd, std::size_t capacity)
    : fd_(fd),
      data_(static_cast<char*>(checked(std::malloc(capacity), capacity))),
      capacity_(capacity) {}

line_reader::~line_reader() { std::free(data_); }

std::size_t grown_capacity(std::size_t capacity) {
  // Past half the address space doubling would wrap; ask for all of it
  // instead, which fails as memory running out does.
  return capacity <= SIZE_MAX / 2 ? capacity * 2 : SIZE_MAX;
}

bool line_reader::next_at_end(std::string_view& line) {
  // The caller found no newline up to `end_`, so the next search starts there and a long line is
  // not searched again after each fill().
  scanned_ = end_;
  if (!at_end_ || read_error_ != 0 || begin_ == end_) return false;
  line = {data_ + begin_, end_ - begin_};
  begin_ = end_;
  return true;
}

bool line_reader::take_lines(byte_buffer& spare, std::string_view& lines) {
  std::size_t stop = 0;
  // No newline lies before `scanned_`, so searching back from the end to there is enough. With
  // "ab\ncd\nef" buffered from 0, `stop` is 6: `lines` gets six bytes and "ef" moves to `spare`.
  if (const void* newline = memrchr(data_ + scanned_, '\n', end_ - scanned_)) {
    stop = static_cast<std::size_t>(static_cast<const char*>(newline) - data_) + 1;
  } else if (at_end_ && read_error_ == 0 && begin_ < end_) {
    stop = end_;
  } else {
    scanned_ = end_;
    return false;
  }
  lines = {data_ + begin_, stop - begin_};
  const std::size_t unfinished = end_ - stop;
  if (unfinished > spare.capacity) {
    spare.data = static_cast<char*>(checked(std::realloc(spare.data, unfinished), unfinished));
    spare.capacity = unfinished;
  }
  if (unfinished > 0) std::memcpy(spare.data, data_ + stop, unfinished);
  // Only the pointers change hands: the lines stay where they are, so `lines` still points at
  // them, in memory that is now the caller's.
  std::swap(data_, spare.data);
  std::swap(capacity_, spare.capacity);
  begin_ = 0;
  // What moved came after the last newline, so it counts as searched.
  end_ = scanned_ = unfinished;
  return true;
}

bool line_reader::cut_line(std::string_view& line) {
  // Bytes not yet searched may still hold whole lines, so next() or take_lines() has to return
  // false first.
  if (read_error_ == 0 || begin_ == end_ || scanned_ != end_) return false;
  line = {data_ + begin_, end_ - begin_};
  begin_ = end_;
  return true;
}

void line_reader::continue_with(int fd, byte_source source) {
  fd_ = fd;
  source_ = source;
  at_end_ = false;
  read_error_ = 0;
}

bool line_reader::fill() {
  if (at_end_) return false;
  // Keep the unfinished line, moved to the front; grow when it fills the buffer.
  if (begin_ > 0) {
    std::memmove(data_, data_ + begin_, end_ - begin_);
    end_ -= begin_;
    scanned_ -= begin_;
    begin_ = 0;
  }
  // With a full buffer the read would ask for zero bytes, and its 0 would pass for end of input.
  if (end_ == capacity_) {
    const std::size_t grown = grown_capacity(capacity_);
    data_ = static_cast<char*>(checked(std::realloc(data_, grown), grown));
    capacity_ = grown;
  }
  for (;;) {
    const ssize_t n = source_.read != nullptr
                          ? source_.read(source_.context, data_ + end_, capacity_ - end_)
                          : read(fd_, data_ + end_, capacity_ - end_);
    if (n > 0) {
      end_ += static_cast<std::size_t>(n);
      return true;
    }
    // True although nothing came, so that the caller looks once more and gets a last line without
    // a newline; the next call returns false.
    if (n == 0) {
      at_end_ = true;
      return true;
    }
    if (const int error_number = errno; !ready_to_retry(fd_, POLLIN, error_number)) {
      // The bytes read before the error are handed out by cut_line().
      read_error_ = error_number;
      at_end_ = true;
      return true;
    }
  }
}
