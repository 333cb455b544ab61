// SPDX-License-Identifier: MIT
// addr2name-parallel's loop: what `zcat -f FILE... | addr2name` writes, with many
// lookups at once.
//
// The loop joins its pieces, each of which has one job:
// - input_files.h reads the FILEs as one stream of lines, as cat joins them;
// - host_cache.h says what each line's first word becomes, by the rule that
//   addr2name follows (first_word_of());
// - held_lines.h writes each line, or holds it while an answer before it or
//   its own has not come, so output keeps the input's order;
// - pending_lookups.h asks about the new addresses on the lookup threads
//   (lookup_pool.h), again as the schedule says (retry_schedule.h);
// - progress.h draws -p's status line and summary.
//
// The line work, held_lines' and line_handler's above, is done that way on
// the owner's thread with one CPU, or with `line_workers` 0. Otherwise
// block_pipeline.h does it on blocks of input, on line workers
// (line_blocks.h), and writes each block in input order up to the first
// address whose answer has not come: the same bytes, and the same lookups
// in the same order, with the lines' work spread over the CPUs.
//
// Reading stops while the held lines (or blocks) and the addresses they
// wait for take more than the cap, so memory stays bounded whatever the
// input. While it waits, the loop waits on its input, on finished lookups
// (and blocks) and on the next timer together, and it writes out what is
// ready before each wait, so that `tail -f` shows each line once its lookup
// ends. A read error on standard
// input, or standard input closed, ends the reading: the lookups in flight
// end by their schedule, every line read is written, and then the run ends
// as addr2name's does (fatal.h). A write error and running out of memory end
// the run at once, after the lines that are final.
//
// The loop blocks in two places: in its one poll(), and in the output's
// write while the reader of the output takes nothing (a pipe that is full).
// The second is back-pressure, and deliberate: a reader that is slow holds
// up the reading of input, so memory stays at the pipe's and the output
// buffer's size rather than growing to the cap. What it costs: results and
// timers wait meanwhile, and an address whose ask again is due then may be
// given up past its deadline; but its lines come after every line in the
// pipe, which the reader has not taken either. Measured with a reader that
// takes a line a second, behind the uneven server: its first 30 lines were
// named as a fast reader's were, at 6 MiB. Writing without blocking would
// take O_NONBLOCK on a descriptor that other processes share, or one opened
// again, which a socket or a regular file cannot be.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <optional>
#include <span>

#include "host_cache.h"
#include "name_store.h"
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
  // -a: addresses anywhere in a line; -k: a name printed NAME[ADDRESS]
  // (line_handler.h).
  bool anywhere = false;
  bool keep_address = false;
  // -t: the most an address waits from its first ask (pending_lookups.h).
  std::optional<lookup_clock::duration> timeout;
  // -c: the name cache, open; with --cache-only, nothing is asked.
  name_store* store = nullptr;
  bool cache_only = false;
  int progress_fd = STDERR_FILENO;
  // Threads that do the line work on blocks of input, the reading and
  // writing staying on the owner's; 0 for the loop that does it all on the
  // owner's thread. Blocks hold about `block_size` bytes of input.
  std::size_t line_workers = 0;
  std::size_t block_size = std::size_t{1} << 20;
};

// Runs from `files` (none: standard input) to `out_fd`, asking `names`.
// Returns 0, or 1 when a FILE could not be opened or read.
int filter_files(std::span<const char* const> files, int out_fd, host_cache& hosts,
                 const resolver& names, const parallel_settings& settings);
