// SPDX-License-Identifier: MIT
// addr2name-parallel's loop: what `cat FILE... | addr2name` writes, with many
// lookups at once.
//
// Lines are read, split and answered as addr2name does them, from the same
// cache, and written in input order as soon as every first word up to them
// has its final answer. A new address is handed to the lookup threads
// (lookup_pool.h); the lines from there on wait in memory (held_lines.h) until
// its answer comes, and reading stops while they take more than the cap, so
// memory stays bounded whatever the input. An address whose answer may still
// change is asked again as the schedule says (retry_schedule.h). While it
// waits, the loop waits on its input and on finished lookups together, and it
// writes out what is ready before each wait, so that `tail -f` shows each
// line once its lookup ends.
//
// FILEs are read in order, "-" being standard input, and joined as cat joins
// them. One that cannot be opened or read is reported as
// "addr2name-parallel: FILE: <strerror>" and the next is read; its cut line is
// written as it was read. A read error on standard input, or standard input
// closed, ends the reading: the lookups in flight end by their schedule, every
// line read is written, the cut line as it was read, and then the run ends as
// addr2name's does (fatal.h). A write error and running out of memory end the
// run at once, after the lines that are final.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <span>

#include "host_cache.h"
#include "stub_timing.h"

struct parallel_settings {
  // Most lookups in flight, each on a thread of its own; 0 for one at a
  // time on the thread that reads and writes.
  std::size_t lookups = 1;
  std::size_t held_cap = std::size_t{64} * 1024 * 1024;
  schedule_settings schedule;
  // The standard streams that were closed at start, as a mask of 1 << fd:
  // reading standard input then fails as a closed descriptor does, and a
  // FILE that names one of them (/dev/stdin, /dev/fd/0) names nothing.
  int closed_streams = 0;
  // -p: a summary at the end to `progress_fd`, and with `progress_live` (a
  // terminal) a status line while the run goes on (progress.h).
  bool progress = false;
  bool progress_live = false;
  int progress_fd = STDERR_FILENO;
};

// Runs from `files` (none: standard input) to `out_fd`, asking `names`.
// Returns 0, or 1 when a FILE could not be opened or read.
int filter_files(std::span<const char* const> files, int out_fd, host_cache& hosts,
                 const resolver& names, const parallel_settings& settings);
