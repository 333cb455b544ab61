// SPDX-License-Identifier: MIT
// addr2name-parallel: what `zcat -f FILE... | addr2name` writes, with many lookups
// at once on threads of its own.
#include <malloc.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "fatal.h"
#include "fd_wait.h"
#include "host_cache.h"
#include "line_blocks.h"
#include "name_store.h"
#include "open_files.h"
#include "parallel_filter.h"
#include "parallel_options.h"
#include "resolver.h"
#include "version.h"

namespace {

constexpr std::string_view usage_lines =
    "usage: addr2name-parallel [-6akp] [-c DB] [-j N] [-t SECONDS] [FILE...]\n"
    "       addr2name-parallel --help | --version\n";

constexpr std::string_view help_lines =
    "Writes each line of the FILEs (standard input for none, or -), with an IPv4\n"
    "address that starts it replaced by its checked host name, asking about many\n"
    "addresses at once; the output is what zcat -f FILE... | addr2name writes.\n"
    "\n"
    "  -6, --ipv6           name IPv6 addresses too\n"
    "  -a, --anywhere       name every address in a line, wherever it stands (below)\n"
    "  -k, --keep-address   write a named address as NAME[ADDRESS], ADDRESS as it\n"
    "                       stood in the line (adnsresfilter's -a)\n"
    "  -p, --progress       show progress on a terminal, and a summary at the end\n"
    "  -j, --lookups=N      at most N lookups in flight, from 1 to 1000 (150 by\n"
    "                       default)\n"
    "  -t, --timeout=SECONDS\n"
    "                       give an address up at most SECONDS after its first ask,\n"
    "                       from 0.001 to 86400: names that come later are lost\n"
    "  -c, --cache=DB       keep the answers between runs in the SQLite database DB,\n"
    "                       and answer a new address from its row while it is fresh\n"
    "      --cache-days=N   a row of a name or no name is fresh for N days, from 0\n"
    "                       to 36500 (7 by default); given up, for an hour; 0: none\n"
    "      --cache-only     ask nothing: an address without a fresh row in DB stands\n"
    "                       for itself, and DB is only read\n"
    "      --help           print this help and exit\n"
    "      --version        print the version and exit\n"
    "\n"
    "With -a, each line is copied byte for byte, with every address in it replaced\n"
    "by its checked name: four numbers from 0 to 255 joined by dots, none with a\n"
    "leading zero, also with a :PORT after it, which stays; and with -6, IPv6, a\n"
    "mapped ::ffff:a.b.c.d named as a.b.c.d. Without -6, IPv6 stays as it is. The\n"
    "digits, letters a-f, dots and colons that hold an address must have no letter,\n"
    "digit or _ on either side, and no % (a zone) or /N (a network) after them; a\n"
    "last . or : is no part of it, as a sentence's end. With -a6, where 203.0.113.5\n"
    "is named ssh.example, 192.0.2.7 good.example and 2001:db8::7 v6.example:\n"
    "  from 203.0.113.5 port 22            from ssh.example port 22\n"
    "  connect from unknown[192.0.2.7]     connect from unknown[good.example]\n"
    "  192.0.2.7:40022 [19/Dec/2026...     good.example:40022 [19/Dec/2026...\n"
    "  [2001:db8::7]:443 ::ffff:192.0.2.7  [v6.example]:443 good.example\n"
    "  Firefox/192.0.2.7 (192.0.2.7)       Firefox/good.example (good.example)\n"
    "  client 192.0.2.7: 192.0.2.7.        client good.example: good.example.\n"
    "  http://192.0.2.7/2024/x             http://good.example/2024/x\n"
    "and with -ak, 192.0.2.7:40022 gives good.example[192.0.2.7]:40022. These stay:\n"
    "  1.2.3.4.5 v1.2.3.4 a192.0.2.7 192.0.2.7x 192.0.2.7_ 192.0.2.7.nip.io\n"
    "  addr:192.0.2.7 10.0.0.0/8 fe80::1%eth0 01.2.3.4 256.1.2.3 12:34:56\n"
    "-a asks the resolver about every dotted quad it finds, version strings such as\n"
    "Version/17.1.2.4 too, which the resolver's operators may see.\n"
    "\n"
    "Options may follow FILEs, and -- ends them. A long name may be cut to any\n"
    "start that no other has (--prog).\n"
    "See addr2name-parallel(1).\n";

// Writes `texts` to standard output and ends the run, with status 0 when
// they were written.
[[noreturn]] void print_and_exit(std::initializer_list<std::string_view> texts) {
  for (const std::string_view text : texts) {
    if (const int error = write_all(STDOUT_FILENO, text); error != 0) die_write_error(error);
  }
  _exit(0);
}

// The number in the environment variable `name`, when it holds one from
// `least` to `most`; else `otherwise`. For the tests and the bench only.
std::size_t number_from_environment(const char* name, std::size_t least, std::size_t most,
                                    std::size_t otherwise) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text < '0' || *text > '9') return otherwise;
  char* end = nullptr;
  errno = 0;
  const unsigned long long value = std::strtoull(text, &end, 10);
  if (errno != 0 || *end != '\0' || value < least || value > most) return otherwise;
  return static_cast<std::size_t>(value);
}

void print_version() {
  char line[64];
  const int n = std::snprintf(line, sizeof line, "addr2name-parallel %s\n", package_version);
  print_and_exit({{line, static_cast<std::size_t>(n)}});
}

}  // namespace

int main(int argc, char** argv) {
  // Workers may be blocked in the resolver: an early end neither waits for
  // them nor runs destructors under them.
  exit_early_with(_exit);
  prefix_messages_with("addr2name-parallel: ");
  // Each thread that allocates would get an arena of its own, which reserves
  // 64 MiB of address space; the resolver's few allocations share two.
  mallopt(M_ARENA_MAX, 2);
  const int closed = fill_closed_standard_streams();
  if ((closed & (1 << STDOUT_FILENO)) != 0) die_write_error(EBADF);
  parallel_options options;
  if (const auto error = parse_command_line(
          std::span<const char* const>(argv + 1, argc > 1 ? argc - 1 : 0), options)) {
    static_cast<void>(write_all(STDERR_FILENO, error->message));
    _exit(error->status);
  }
  if (options.asked == command::help) print_and_exit({usage_lines, help_lines});
  if (options.asked == command::version) print_version();
  parallel_settings settings;
  // Opened first, so that its descriptors are among those counted below, and
  // before any input is read: a cache that cannot be used ends the run.
  static name_store store;
  if (options.cache != nullptr) {
    const std::string failure = store.open(
        options.cache,
        {system_unix_seconds(), options.cache_days, options.cache_only, system_unix_seconds});
    if (!failure.empty()) {
      const std::string line = "addr2name-parallel: " + failure + "\n";
      static_cast<void>(write_all(STDERR_FILENO, line));
      _exit(2);
    }
    settings.store = &store;
    settings.cache_only = options.cache_only;
  }
  // Its event, a FILE and, with -p, standard error opened again: the
  // descriptors of its own beside the lookups'. Where none is left for a
  // thread's question beside them, the questions are asked one at a time on
  // this thread, which needs no event.
  settings.lookups = lookups_within_descriptor_limit(options.lookups, options.progress ? 3 : 2);
  settings.schedule = system_schedule_settings();
  settings.closed_streams = closed;
  settings.progress = options.progress;
  settings.anywhere = options.anywhere;
  settings.keep_address = options.keep_address;
  settings.timeout = options.timeout;
  // The line work's threads and blocks are set by the CPUs the process may
  // use; the tests and the bench set them otherwise, with no option.
  settings.line_workers =
      number_from_environment("ADDR2NAME_LINE_WORKERS", 0, 1024, default_line_workers());
  settings.block_size = number_from_environment("ADDR2NAME_BLOCK_SIZE", 256, std::size_t{1} << 30,
                                                settings.block_size);
  // A status line on the terminal that the output goes to would be drawn
  // over the log's own lines: there, the summary alone.
  settings.progress_live =
      options.progress && isatty(STDERR_FILENO) == 1 && isatty(STDOUT_FILENO) == 0;
  // Static, as addr2name's: entries live until the process ends.
  static host_cache hosts(system_resolver(), system_allocator());
  hosts.take_ipv6(options.ipv6);
  return filter_files(options.files, STDOUT_FILENO, hosts, system_resolver(), settings);
}
