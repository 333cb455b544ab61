// The ways a run ends early.
//
// Each of them first writes out the output that was handled so far (the buffer
// given to write_out_before_exit), then puts one line on standard error and
// exits with status 1:
//   Can't allocate N bytes
//   Can't read standard input: <strerror>
//   Can't write standard output: <strerror>
#pragma once

#include <cstddef>

class output_buffer;

// The buffer to write out before an early exit; nullptr for none.
void write_out_before_exit(output_buffer* out);

[[noreturn]] void die_out_of_memory(std::size_t size);
[[noreturn]] void die_read_error(int error_number);
// Does not try the broken output again.
[[noreturn]] void die_write_error(int error_number);
