// SPDX-License-Identifier: MIT
// The command line of addr2name-parallel: [-6] [-p] [-j N] [FILE...], or
// --help, or --version.
//
// Options come before operands, as POSIX utilities take them: the first word
// that is not an option, or "--", ends them, and "-" is an operand (standard
// input). Options of one letter may share a word (-6p); -j takes its number
// in the rest of its word or in the next one (-j64, -6j 64). --help and
// --version are options too, and the first of them decides.
#pragma once

#include <cstddef>
#include <span>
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

enum class command { run, help, version };

struct parallel_options {
  command asked = command::run;
  std::size_t lookups = default_lookups;
  bool ipv6 = false;               // -6: IPv6 first words are addresses too
  bool progress = false;           // -p: progress and a summary on standard error
  std::vector<const char*> files;  // none: standard input
};

// Reads `arguments` (without the program's name) into `options`; false for a
// bad command line: an unknown option, or a -j that is not a whole decimal
// number from 1 to most_lookups.
bool parse_command_line(std::span<const char* const> arguments, parallel_options& options);
