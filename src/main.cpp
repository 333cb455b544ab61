// SPDX-License-Identifier: MIT
// addr2name: copies a log from standard input to standard output, putting the
// host name of the address in place of the address at the start of each line.
#include <unistd.h>

#include "filter.h"
#include "host_cache.h"
#include "resolver.h"

int main() {
  // Entries are never released; the process's end takes them back. Static, so
  // that they are still reachable then, and the leak checker of a sanitizer
  // build does not count them as lost.
  static host_cache hosts(system_resolver(), system_allocator());
  filter_stream(STDIN_FILENO, STDOUT_FILENO, hosts);
  return 0;
}
