// SPDX-License-Identifier: MIT
// Reading a file descriptor as whole lines, of any length.
//
// Input is read in large blocks into one buffer, and lines are handed out as
// views into it: a line is copied only when it straddles two reads. The buffer
// grows to hold the longest line seen and never shrinks, so memory follows the
// longest line, not the size of the input.
//
// A buffer that cannot grow ends the run with "Can't allocate N bytes" and
// status 1 (fatal.h). A read error ends the input, and error() tells it; what
// was read before it is not lost: an unfinished line is handed out by
// cut_line(), apart from whole lines, since it may be only the start of what
// was sent. A read that is interrupted, or that would block because the
// descriptor was left non-blocking, is waited out and tried again.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstring>
#include <string_view>

// The size the buffer grows to from `capacity`: twice that, as long as it fits
// in a size_t.
std::size_t grown_capacity(std::size_t capacity);

// Where a reader's bytes come from, if not straight from read(2): `read`
// is called as read(2) is, with `context`, and errno tells its failures.
struct byte_source {
  ssize_t (*read)(void* context, char* buffer, std::size_t size) = nullptr;
  void* context = nullptr;
};

// A block of memory from malloc(), handed between a reader and its caller.
struct byte_buffer {
  char* data = nullptr;
  std::size_t capacity = 0;
};

class line_reader {
 public:
  line_reader(int fd, std::size_t capacity);
  ~line_reader();
  line_reader(const line_reader&) = delete;
  line_reader& operator=(const line_reader&) = delete;

  // The next whole line already read, without its newline. At end of input the
  // last line comes out too when it has no newline. False when no whole line
  // is buffered: call fill() then. The view is valid until the next fill().
  bool next(std::string_view& line) {
    if (const void* newline = std::memchr(data_ + scanned_, '\n', end_ - scanned_)) {
      const auto stop = static_cast<std::size_t>(static_cast<const char*>(newline) - data_);
      line = {data_ + begin_, stop - begin_};
      begin_ = scanned_ = stop + 1;
      return true;
    }
    return next_at_end(line);
  }

  // Every whole line already read, as one view: from the first line not
  // handed out to the last newline read, or at the end of input to the last
  // line's last byte. The buffer that holds them goes to the caller, in
  // exchange for `spare`, into which the unfinished line moves: `spare` then
  // holds the lines, which stay valid for as long as the caller keeps it.
  // False, with nothing exchanged, when no whole line is buffered.
  bool take_lines(byte_buffer& spare, std::string_view& lines);

  // The unfinished line that a read error cut off, once every whole line is
  // out; false when there is none.
  bool cut_line(std::string_view& line);

  // Reads more input, blocking until some comes. False once input has ended,
  // or a read has failed.
  bool fill();

  // Whether input has ended, cleanly or by a read error.
  bool at_end() const { return at_end_; }
  // The errno of the read that failed, or 0.
  int error() const { return read_error_; }
  // The descriptor read from.
  int fd() const { return fd_; }
  // Goes on reading from `fd` after the end of the last one: its bytes
  // continue the unfinished line, as cat joins files. With `source`, they
  // come through it, which reads `fd`, and fd() is still what poll() waits on.
  void continue_with(int fd, byte_source source = {});

 private:
  // No newline is left in the buffer: the last line, if input has ended cleanly.
  bool next_at_end(std::string_view& line);

  int fd_;
  byte_source source_;
  char* data_;
  std::size_t capacity_;
  std::size_t begin_ = 0;    // start of the first line not handed out
  std::size_t scanned_ = 0;  // [begin_, scanned_) is known to hold no newline
  std::size_t end_ = 0;      // end of the bytes read
  bool at_end_ = false;
  int read_error_ = 0;  // the errno of a failed read
};
