// SPDX-License-Identifier: MIT
// Buffered writing of lines to a file descriptor, with few large writes.
//
// What is buffered ends at a line's end: a line that does not fit in what is
// left of the buffer goes into the next buffer-full whole, so that each write
// ends with a newline; only a line longer than the whole buffer goes out in
// pieces. To a regular file, SIGINT, SIGTERM and SIGHUP are held off for each
// write (ending_signals.h), which takes microseconds there, so a signal that
// ends the run comes between lines. To a pipe or a terminal, whose reader may
// keep a write waiting for as long as it likes, nothing is held, and a signal
// may cut a line.
//
// A failed write ends the run with "Can't write standard output: ..." and
// status 1 (fatal.h). Short writes are carried on with, a write that is
// interrupted or that would block on a descriptor left non-blocking is waited
// out and tried again, and a write that takes no bytes fails as a full device
// does (ENOSPC).
#pragma once

#include <cstddef>
#include <cstring>
#include <span>
#include <string_view>

class output_buffer {
 public:
  // Ends the run if the buffer of `capacity` bytes cannot be allocated.
  output_buffer(int fd, std::size_t capacity);
  ~output_buffer();
  output_buffer(const output_buffer&) = delete;
  output_buffer& operator=(const output_buffer&) = delete;

  // `first`, then a blank and `rest` unless `rest` is empty, then a newline.
  void write_line(std::string_view first, std::string_view rest) {
    const std::size_t size = first.size() + (rest.empty() ? 0 : rest.size() + 1) + 1;
    if (size > capacity_ - used_) return write_line_slow(first, rest, size);
    char* p = data_ + used_;
    std::memcpy(p, first.data(), first.size());
    p += first.size();
    if (!rest.empty()) {
      *p++ = ' ';
      std::memcpy(p, rest.data(), rest.size());
      p += rest.size();
    }
    *p++ = '\n';
    used_ += size;
  }

  // Bytes that end at a line's end, or none: whole lines. Those that do not
  // fit go out in one write, straight from `lines` when they fill the buffer.
  void write_lines(std::string_view lines) {
    if (lines.size() <= capacity_ - used_) {
      std::memcpy(data_ + used_, lines.data(), lines.size());
      used_ += lines.size();
    } else {
      write_slow(lines);
    }
  }

  // `pieces` one after another, then a newline: a line that comes in parts.
  void write_pieces(std::span<const std::string_view> pieces);

  // Writes out what is buffered; ends the run on failure.
  void flush();
  // Writes out what is buffered; returns 0, or the errno of the failed write.
  int try_flush();

 private:
  // The slow path of write_line(), for a line of `size` bytes that does not
  // fit in what is left; one longer than the buffer goes a piece at a time.
  void write_line_slow(std::string_view first, std::string_view rest, std::size_t size);
  void write(std::string_view bytes);
  void put(char c);
  void write_slow(std::string_view bytes);
  // Writes `bytes` to the descriptor; returns 0, or the errno of the failed write.
  int write_out(std::string_view bytes) const;

  int fd_;
  bool to_file_;  // the descriptor is a regular file's, checked once
  char* data_;
  std::size_t capacity_;
  std::size_t used_ = 0;
};
