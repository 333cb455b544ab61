// SPDX-License-Identifier: MIT
// The command line of addr2name-parallel: [-j N] [FILE...].
//
// Options come before operands, as POSIX utilities take them: the first word
// that is not an option, or "--", ends them, and "-" is an operand (standard
// input). -j takes its number in the next word or joined to it (-j64).
#pragma once

#include <cstddef>
#include <span>
#include <vector>

// Lookups in flight by default: under the 150 forwards that a caching dnsmasq
// takes at once by default, which counts a query that is never answered for
// ten seconds, and far under what unbound takes. Measured behind both on a
// server as uneven as the internet's (bench/run, rows uneven and
// uneven-unbound): 64 and 96 name the same lines behind dnsmasq, and 96 is
// faster behind both, and names more behind unbound; 128 makes dnsmasq
// refuse many times as often.
inline constexpr std::size_t default_lookups = 96;
// The most -j takes: a thread each, on their small stacks, fits in a 32-bit
// address space many times over.
inline constexpr std::size_t most_lookups = 1000;

struct parallel_options {
  std::size_t lookups = default_lookups;
  std::vector<const char*> files;  // none: standard input
};

// Reads `arguments` (without the program's name) into `options`; false for a
// bad command line: an unknown option, or a -j that is not a whole decimal
// number from 1 to most_lookups.
bool parse_command_line(std::span<const char* const> arguments, parallel_options& options);
