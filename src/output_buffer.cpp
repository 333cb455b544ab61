// SPDX-License-Identifier: MIT
#include "output_buffer.h"

#include <cstdlib>
#include <cstring>

#include "fatal.h"
#include "fd_wait.h"

output_buffer::output_buffer(int fd, std::size_t capacity)
    : fd_(fd),
      data_(static_cast<char*>(checked(std::malloc(capacity), capacity))),
      capacity_(capacity) {}

output_buffer::~output_buffer() { std::free(data_); }

int output_buffer::try_flush() {
  const int error_number = write_all(fd_, {data_, used_});
  used_ = 0;
  return error_number;
}

void output_buffer::flush() {
  if (used_ == 0) return;
  if (const int error_number = try_flush(); error_number != 0) die_write_error(error_number);
}

void output_buffer::write(std::string_view bytes) {
  if (bytes.size() <= capacity_ - used_) {
    std::memcpy(data_ + used_, bytes.data(), bytes.size());
    used_ += bytes.size();
  } else {
    write_slow(bytes);
  }
}

void output_buffer::put(char c) {
  if (used_ == capacity_) flush();
  data_[used_++] = c;
}

void output_buffer::write_slow(std::string_view bytes) {
  flush();
  if (bytes.size() < capacity_) {
    std::memcpy(data_, bytes.data(), bytes.size());
    used_ = bytes.size();
  } else if (const int error_number = write_all(fd_, bytes); error_number != 0) {
    die_write_error(error_number);
  }
}

void output_buffer::write_line_slow(std::string_view first, std::string_view rest,
                                    std::size_t size) {
  // What is buffered ends at a line's end, and goes out before the line.
  flush();
  if (size <= capacity_) return write_line(first, rest);
  // Longer than the whole buffer: it can only go out in pieces.
  write(first);
  if (!rest.empty()) {
    put(' ');
    write(rest);
  }
  put('\n');
}
