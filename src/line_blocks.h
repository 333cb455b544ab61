// SPDX-License-Identifier: MIT
// addr2name-parallel's line work on blocks of input, on threads of their own.
//
// The owner reads input a block at a time, and hands each block to the line
// workers (line_workers). A worker writes the block's output into the
// block's own buffer, line by line, as the owner's loop writes lines
// (line_handler.h): each address that answered_table.h finds is printed at
// once; one it cannot answer yet (new, or still waiting) leaves a hole: its
// place in the output, its text in the input, and its hash. The owner then
// takes the blocks in input order, gives each hole its entry, asking about
// new addresses as it meets them, and writes each block up to the first hole
// whose answer has not come (block_pipeline.h).
//
// A worker never ends the run and never writes a descriptor: it allocates
// with plain malloc(), and a block whose buffer cannot grow is marked
// (`failed_allocation`), for the owner to end the run with once the lines
// before it are out. Workers block SIGPIPE and the signals that end a run,
// which are the owner's (ending_signals.h).
#pragma once

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string_view>
#include <vector>

#include "answered_table.h"
#include "checked_allocator.h"
#include "host_cache.h"
#include "line_reader.h"

// An address that a worker could not answer.
struct block_hole {
  std::size_t at;          // where its text goes in the block's output
  std::size_t line_start;  // where its line starts there
  std::size_t word_at;     // its text in the block's input
  std::size_t word_size;
  std::uint64_t hash;
  // The owner's: what is printed in its place; nullptr for the text as it
  // stands, once the owner finds it is no address.
  const cache_entry* entry;
};

struct line_block {
  // The owner's, before the block is handed on.
  byte_buffer input;
  std::string_view lines;  // whole lines in `input`, the last one's newline aside
  bool cut = false;        // `lines` is a cut line, written as it stands

  // The worker's, read by the owner once `done` is set.
  char* output = nullptr;
  std::size_t output_size = 0, output_capacity = 0;
  block_hole* holes = nullptr;
  std::size_t hole_count = 0, hole_capacity = 0;
  std::uint64_t line_count = 0;
  std::size_t failed_allocation = 0;  // the size of a request that failed, or 0
  std::atomic<bool> done{false};

  // The owner's, after.
  std::size_t written = 0;    // output bytes written out
  std::size_t next_hole = 0;  // the first hole not written out
  std::size_t counted = 0;    // what bytes() was when last counted

  // What its buffers take.
  std::size_t bytes() const {
    return input.capacity + output_capacity + hole_capacity * sizeof(block_hole);
  }
};

// How lines are handled, the same for every block.
struct line_work {
  const host_cache* hosts;  // whose hash_of() and to_address() the worker calls
  const answered_table* answered;
  bool anywhere;      // -a
  bool keep_address;  // -k
};

// Writes the output of `block`'s lines into it, with its holes, finding
// answers in `answered`; a worker's work, which touches nothing else.
void do_line_work(line_block& block, const line_work& how, const answered_table::view& answered);

// The pieces printed for `entry`: its name or address, and with
// `keep_address`, [ADDRESS] after a name. Returns how many it put in `into`.
inline std::size_t entry_pieces(const cache_entry* entry, bool keep_address,
                                std::string_view (&into)[4]) {
  into[0] = entry->printed();
  // A name, not the address text that stands for an address without one.
  if (!keep_address || entry->name == entry->addr) return 1;
  into[1] = "[";
  into[2] = entry->key();
  into[3] = "]";
  return 4;
}

// The threads that do the line work: each takes the next block handed in,
// in order, and calls `finished(context)` once it is done, which must be
// safe to call on any thread. As many of `count` start as can: count() says
// how many did, which may be none, as under a low `ulimit -u`.
class line_workers {
 public:
  line_workers(std::size_t count, const line_work& how, void (*finished)(void* context),
               void* context);
  // Stops and joins them.
  ~line_workers();
  line_workers(const line_workers&) = delete;
  line_workers& operator=(const line_workers&) = delete;

  void hand(line_block* block);
  // Waits until every block handed in is done.
  void wait_until_idle();
  // The blocks that workers have taken so far.
  std::uint64_t taken() const;
  std::size_t count() const { return threads_.size(); }

 private:
  static void* run(void* self);
  void work();

  line_work how_;
  void (*finished_)(void* context);
  void* context_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<line_block*, checked_allocator<line_block*>> queue_;
  std::uint64_t taken_ = 0, finished_count_ = 0;
  bool stopping_ = false;
  std::vector<pthread_t, checked_allocator<pthread_t>> threads_;
};

// The line workers by default: one for each CPU that the process may run on
// (taskset sets them), none with only one.
std::size_t default_line_workers();
