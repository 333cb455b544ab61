// SPDX-License-Identifier: MIT
// The ways a run ends early.
//
// Each of them first writes out the output that was handled so far (through
// the function given to write_out_before_exit), then puts exactly one line on
// standard error, the one of the failure that ended the run, then runs the
// function given to report_after_exit, and exits with status 1. Each line
// starts with the prefix given to prefix_messages_with, none by default:
//   Can't allocate N bytes
//   Can't read standard input: <strerror>
//   Can't write standard output: <strerror>
//   <what failed>: <strerror>     (die_with_error, where no size is known)
// When that last write-out fails too, it adds no line of its own.
//
// A failure that the run goes on after, that of one FILE of
// addr2name-parallel, is one line too: report_file_error().
#pragma once

#include <cstddef>
#include <string_view>

// What each line starts with: `prefix`, such as "addr2name-parallel: ",
// which must live until the process ends. addr2name's lines have none.
void prefix_messages_with(const char* prefix);
// What to run before an early exit: `write_out(context)`; nullptr for nothing.
void write_out_before_exit(void (*write_out)(void* context), void* context);
// What to run after the line of an early exit, such as a summary of the run:
// `report(context)`; nullptr for nothing.
void report_after_exit(void (*report)(void* context), void* context);
// How the process ends early: std::exit() by default. A program with threads
// that may be blocked in the resolver passes _exit(), which neither waits for
// them nor runs destructors under them.
void exit_early_with(void (*end)(int status));

[[noreturn]] void die_out_of_memory(std::size_t size);
// `block`, the result of a request for `size` bytes; ends the run as above
// when it is nullptr.
inline void* checked(void* block, std::size_t size) {
  if (block == nullptr) die_out_of_memory(size);
  return block;
}
// With `reason`, that text in place of strerror's: what was wrong with its data.
[[noreturn]] void die_read_error(int error_number, const char* reason = nullptr);
// "<what>: <strerror>", for a failure that has no size: a thread that cannot
// start.
[[noreturn]] void die_with_error(const char* what, int error_number);
// Called once the output buffer has been emptied, so the write-out before the
// exit has nothing left to try on the broken output.
[[noreturn]] void die_write_error(int error_number);

// "<prefix>FILE: <strerror><more>" (addr2name-parallel's FILEs), in one
// write however long FILE is; the run goes on.
void report_file_error(const char* file, int error_number, std::string_view more = {});
// The same with `message` in place of strerror's text.
void report_file_message(const char* file, std::string_view message, std::string_view more = {});
