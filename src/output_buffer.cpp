// SPDX-License-Identifier: MIT
#include "output_buffer.h"

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <numeric>

#include "ending_signals.h"
#include "fatal.h"
#include "fd_wait.h"

namespace {

// A failed fstat() counts as not regular, so signals are then not held during writes.
bool is_regular_file(int fd) {
  struct stat status {};
  return fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
}

}  // namespace

output_buffer::output_buffer(int fd, std::size_t capacity)
    : fd_(fd),
      to_file_(is_regular_file(fd)),
      data_(static_cast<char*>(checked(std::malloc(capacity), capacity))),
      capacity_(capacity) {}

// Frees the buffer without writing it: bytes not yet flushed are lost, so the owner calls flush()
// or try_flush() first.
output_buffer::~output_buffer() { std::free(data_); }

int output_buffer::try_flush() {
  const int error_number = write_out({data_, used_});
  // Emptied even after a failure, so that a later flush cannot write again bytes that may already
  // have gone out.
  used_ = 0;
  return error_number;
}

void output_buffer::flush() {
  if (used_ == 0) return;
  if (const int error_number = try_flush(); error_number != 0) die_write_error(error_number);
}

void output_buffer::write(std::string_view bytes) {
  // `used_` never exceeds `capacity_`, so the subtraction cannot wrap.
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
  // With a capacity of 8 and 5 bytes held, a piece of 4 flushes the 5 and is buffered; a piece of
  // 8 would go straight out.
  if (bytes.size() < capacity_) {
    std::memcpy(data_, bytes.data(), bytes.size());
    used_ = bytes.size();
  } else if (const int error_number = write_out(bytes); error_number != 0) {
    die_write_error(error_number);
  }
}

int output_buffer::write_out(std::string_view bytes) const {
  // Lives until write_all() has returned, so the hold spans its retries too.
  const ending_signals_held hold(to_file_);
  return write_all(fd_, bytes);
}

void output_buffer::write_pieces(std::span<const std::string_view> pieces) {
  // The sum starts at 1 for the newline.
  const std::size_t size =
      std::accumulate(pieces.begin(), pieces.end(), std::size_t{1},
                      [](std::size_t sum, std::string_view piece) { return sum + piece.size(); });
  // Whole in the buffer, as write_line() keeps a line, unless it is longer.
  if (size > capacity_ - used_) flush();
  for (const std::string_view piece : pieces) write(piece);
  put('\n');
}

void output_buffer::write_line_slow(std::string_view first, std::string_view rest,
                                    std::size_t size) {
  // What is buffered ends at a line's end, and goes out before the line.
  flush();
  // The flush left `used_` at 0, so this call takes the fast path and cannot come back here.
  if (size <= capacity_) return write_line(first, rest);
  // Longer than the whole buffer: it can only go out in pieces.
  write(first);
  if (!rest.empty()) {
    put(' ');
    write(rest);
  }
  put('\n');
}
