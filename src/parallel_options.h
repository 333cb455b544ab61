// SPDX-License-Identifier: MIT
// The command line of addr2name-parallel, read as GNU tools read theirs
// (getopt_long): [-6akp] [-j N] [-t SECONDS] [FILE...], or --help, or
// --version.
//
// Options may come before, between and after the operands, which keep their
// order; "--" ends them, and "-" is an operand (standard input). With
// POSIXLY_CORRECT in the environment, the first operand ends them too, as
// getopt_long has it. Options of one letter may share a word (-6p); -j and -t
// take their value in the rest of their word or in the next one (-j64,
// -6j 64). Each option has a long name (--lookups=64, --lookups 64), which
// may be cut to any start that no other long name has (--look). --help and
// --version are options too, and the first of them decides.
//
// Reading prints nothing: a bad command line gives back its message, for the
// caller to write. It uses getopt_long's global state (optind and the rest),
// which it sets afresh on each call, so one thread at a time may call it.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

// Lookups in flight by default: the 150 forwards that a caching dnsmasq takes
// at once by default, and far under what unbound takes. Measured behind both
// on a server as uneven as the internet's: 150, 200 and 300 name the same
// lines behind dnsmasq in the same time, and behind unbound 150 takes a fifth
// less time than 96, which leaves it idle while slow questions time out.
// Past what dnsmasq takes, its refusals lower the lookups in flight
// (retry_schedule.h).
inline constexpr std::size_t default_lookups = 150;
// The most -j takes: a thread each, on their small stacks, fits in a 32-bit
// address space many times over.
inline constexpr std::size_t most_lookups = 1000;
// -t's range. A millisecond is the finest step it is kept in; finer digits
// are dropped, so that an address never waits longer than was asked. A day
// is far past the schedule's own bound, which -t only ever lowers, and any
// longer time would change nothing.
inline constexpr std::chrono::milliseconds least_timeout{1};
inline constexpr std::chrono::milliseconds most_timeout = std::chrono::hours(24);

// The most --cache-days takes: a century.
inline constexpr int most_cache_days = 36500;

enum class command { run, help, version };

struct parallel_options {
  command asked = command::run;
  std::size_t lookups = default_lookups;
  bool ipv6 = false;          // -6: IPv6 first words are addresses too
  bool progress = false;      // -p: progress and a summary on standard error
  bool anywhere = false;      // -a: addresses anywhere in a line, not only first
  bool keep_address = false;  // -k: a name is written with its address beside it
  // -t: the most an address may wait from its first ask; none: the
  // schedule's own bound.
  std::optional<std::chrono::milliseconds> timeout;
  // -c DB: the names kept between runs (name_store.h), fresh for
  // `cache_days`; with --cache-only, no lookup at all.
  const char* cache = nullptr;
  int cache_days = 7;
  bool cache_only = false;
  std::vector<const char*> files;  // none: standard input
};

// Exit status for a command line that cannot run.
inline constexpr int bad_command_line_status = 2;

// What a command line that cannot run gives: whole lines for standard error,
// each ending in a newline, and the exit status.
struct command_line_error {
  std::string message;
  int status = bad_command_line_status;
};

// Reads `arguments` (without the program's name) into `options`, pointing
// into them for the files. Gives the error of the first bad word instead: an
// unknown option, an option without its value or with one that it does not
// take, a -j that is not a whole decimal number from 1 to most_lookups, or a
// -t that is not a decimal number of seconds (with a fraction if wanted, as
// 0.5) from least_timeout to most_timeout. Then `options` may hold the
// options read before it.
std::optional<command_line_error> parse_command_line(std::span<const char* const> arguments,
                                                     parallel_options& options);
