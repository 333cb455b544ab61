// SPDX-License-Identifier: MIT
// The ways a run ends early.
//
// Each of them first writes out the output that was handled so far (through
// the function given to write_out_before_exit), then puts exactly one line on
// standard error, the one of the failure that ended the run, and exits with
// status 1:
//   Can't allocate N bytes
//   Can't read standard input: <strerror>
//   Can't write standard output: <strerror>
// When that last write-out fails too, it adds no line of its own.
#pragma once

#include <cstddef>

// What to run before an early exit: `write_out(context)`; nullptr for nothing.
void write_out_before_exit(void (*write_out)(void* context), void* context);

[[noreturn]] void die_out_of_memory(std::size_t size);
[[noreturn]] void die_read_error(int error_number);
// Does not try the broken output again.
[[noreturn]] void die_write_error(int error_number);
