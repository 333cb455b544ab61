// addr2name: copies a log from standard input to standard output, putting the
// host name of the address in place of the address at the start of each line.
#include <unistd.h>

#include "filter.h"
#include "host_cache.h"
#include "resolver.h"

int main() {
  // Static, so that the entries stay reachable until the process ends.
  static host_cache hosts(system_resolver(), system_allocator());
  filter_stream(STDIN_FILENO, STDOUT_FILENO, hosts);
  return 0;
}
