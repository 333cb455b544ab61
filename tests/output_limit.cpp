// SPDX-License-Identifier: MIT
// Linked into every test program: a bound on the size of any file that it,
// or a program it starts, writes. The tests write their streams to memory
// files, so a fault that prints without end would otherwise fill the
// machine's memory; with the bound it dies of SIGXFSZ instead, and its test
// fails.
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>

namespace {

// Larger than any stream a test writes (its largest input is some 200 MiB).
constexpr rlim_t file_size_limit = rlim_t{512} * 1024 * 1024;

[[maybe_unused]] const bool limited = [] {
  rlimit limit{};
  if (getrlimit(RLIMIT_FSIZE, &limit) != 0) return false;
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < file_size_limit) return true;
  limit.rlim_cur = limit.rlim_max = file_size_limit;
  if (setrlimit(RLIMIT_FSIZE, &limit) != 0) {
    std::perror("setrlimit(RLIMIT_FSIZE)");
    std::abort();
  }
  return true;
}();

}  // namespace
