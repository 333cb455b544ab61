// SPDX-License-Identifier: MIT
#include "fatal.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <numeric>
#include <string_view>
#include <utility>

#include "fd_wait.h"

namespace {

const char* message_prefix = "";
void (*pending_write_out)(void*) = nullptr;
void (*early_exit)(int) = std::exit;
void* pending_context = nullptr;
void (*after_report)(void*) = nullptr;
void* after_context = nullptr;

using message_line = char[256];

// Standard error may be broken too; then nobody is left to tell.
void report(std::string_view message) { static_cast<void>(write_all(STDERR_FILENO, message)); }

// The view of what snprintf() put in `line`, cut to what fitted.
std::string_view printed(const message_line& line, int n) {
  return {line, n > 0 ? std::min(static_cast<std::size_t>(n), sizeof line - 1) : 0};
}

std::string_view error_line(message_line& line, const char* what, int error_number) {
  const int n = std::snprintf(line, sizeof line, "%s%s: %s\n", message_prefix, what,
                              std::strerror(error_number));
  return printed(line, n);
}

[[noreturn]] void write_out_and_exit(std::string_view message) {
  // Cleared first, so that a failure inside it cannot come back here.
  if (auto* write_out = std::exchange(pending_write_out, nullptr)) write_out(pending_context);
  report(message);
  if (auto* then = std::exchange(after_report, nullptr)) then(after_context);
  early_exit(1);
  std::abort();
}

}  // namespace

void prefix_messages_with(const char* prefix) { message_prefix = prefix; }

void write_out_before_exit(void (*write_out)(void* context), void* context) {
  pending_write_out = write_out;
  pending_context = context;
}

void report_after_exit(void (*report)(void* context), void* context) {
  after_report = report;
  after_context = context;
}

void die_out_of_memory(std::size_t size) {
  message_line line;
  const int n =
      std::snprintf(line, sizeof line, "%sCan't allocate %zu bytes\n", message_prefix, size);
  write_out_and_exit(printed(line, n));
}

void die_read_error(int error_number, const char* reason) {
  if (reason == nullptr) reason = std::strerror(error_number);
  message_line line;
  const int n =
      std::snprintf(line, sizeof line, "%sCan't read standard input: %s\n", message_prefix, reason);
  write_out_and_exit(printed(line, n));
}

void die_with_error(const char* what, int error_number) {
  message_line line;
  write_out_and_exit(error_line(line, what, error_number));
}

void exit_early_with(void (*end)(int status)) { early_exit = end; }

void report_file_error(const char* file, int error_number, std::string_view more) {
  report_file_message(file, std::strerror(error_number), more);
}

void report_file_message(const char* file, std::string_view message, std::string_view more) {
  // Whole and in one write, however long the name.
  const std::string_view parts[] = {message_prefix, file, ": ", message, more, "\n"};
  const std::size_t size =
      std::accumulate(std::begin(parts), std::end(parts), std::size_t{0},
                      [](std::size_t sum, std::string_view part) { return sum + part.size(); });
  auto* line = static_cast<char*>(checked(std::malloc(size), size));
  std::size_t at = 0;
  for (const std::string_view part : parts) {
    std::copy(part.begin(), part.end(), line + at);
    at += part.size();
  }
  report({line, size});
  std::free(line);
}

void die_write_error(int error_number) {
  message_line line;
  write_out_and_exit(error_line(line, "Can't write standard output", error_number));
}
