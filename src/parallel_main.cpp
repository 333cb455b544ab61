// SPDX-License-Identifier: MIT
// addr2name-parallel: what `cat FILE... | addr2name` writes, with many lookups
// at once on threads of its own.
#include <malloc.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <span>

#include "fatal.h"
#include "fd_wait.h"
#include "host_cache.h"
#include "open_files.h"
#include "parallel_filter.h"
#include "parallel_options.h"
#include "resolver.h"

namespace {

[[noreturn]] void usage() {
  static constexpr char line[] = "usage: addr2name-parallel [-j N] [FILE...]\n";
  static_cast<void>(write_all(STDERR_FILENO, {line, sizeof line - 1}));
  _exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  // Workers may be blocked in the resolver: an early end neither waits for
  // them nor runs destructors under them.
  exit_early_with(_exit);
  // Each thread that allocates would get an arena of its own, which reserves
  // 64 MiB of address space; the resolver's few allocations share two.
  mallopt(M_ARENA_MAX, 2);
  const int closed = fill_closed_standard_streams();
  if ((closed & (1 << STDOUT_FILENO)) != 0) die_write_error(EBADF);
  parallel_options options;
  if (!parse_command_line(std::span<const char* const>(argv + 1, argc > 1 ? argc - 1 : 0),
                          options)) {
    usage();
  }
  parallel_settings settings;
  // Its event and a FILE: the descriptors of its own beside the lookups'.
  settings.lookups = lookups_within_descriptor_limit(options.lookups, 2);
  settings.schedule = system_schedule_settings();
  settings.closed_streams = closed;
  // Static, as addr2name's: entries live until the process ends.
  static host_cache hosts(system_resolver(), system_allocator());
  return filter_files(options.files, STDOUT_FILENO, hosts, system_resolver(), settings);
}
