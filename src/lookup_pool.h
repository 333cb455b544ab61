// SPDX-License-Identifier: MIT
// The threads that ask the resolver for addr2name-parallel.
//
// The thread that owns the streams hands in jobs with submit() and takes the
// results with take_results(); each worker only makes the trusted lookup
// (resolver.h) and hands its answer back. So workers block only in the
// resolver, and every write and every message stays on the owning thread.
//
// - `mutex_` guards the queue of jobs, the results and the counts of threads.
// - A result is signalled on an eventfd, ready(), which the owner waits on
//   with its input in one poll(): once for all the results that come before
//   the owner takes them.
// - Threads start as jobs come, up to the most given; each has a small stack,
//   so that a thousand fit in a 32-bit address space, and blocks SIGPIPE,
//   since the resolver writes to TCP sockets of its own, and the signals
//   that end a run, which wait for the owner to finish a write to a file
//   (ending_signals.h).
// - The results have room for as many answers as can be in flight: the owner
//   hands in no more jobs than the most given before it takes results, so a
//   worker never allocates.
// - stop() wakes and joins them all; it is called only at a normal end, when
//   none is asking. A signal or a fatal error ends the process with them.
// - Where no descriptor is to spare for a thread's question beside the
//   event's, a pool of no threads asks on the owner's thread: submit() blocks
//   until the answer is in, one question at a time, as addr2name asks, and
//   the pool holds no descriptor.
#pragma once

#include <netinet/in.h>
#include <pthread.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <vector>

#include "checked_allocator.h"
#include "resolver.h"

struct lookup_job {
  void* context;  // the owner's, handed back with the result
  host_address address;
};

struct lookup_result {
  void* context;
  // Its `name` is empty: the name is copied into `name` below, since the
  // worker's buffer is used again.
  trusted_answer ask;
  char name[256];  // with `found`: the trusted name, NUL-terminated
};

using lookup_results = std::vector<lookup_result, checked_allocator<lookup_result>>;

// What the loop hands its questions to: the pool (runner_of()), or a
// test's double. Plain calls through pointers, as the resolver's seam has
// them: no virtual call, whose type check a sanitizer cannot make where no
// descriptor is left.
struct lookup_runner {
  void* context;
  // Queues `job`; without threads, asks at once.
  void (*submit)(void* context, const lookup_job& job);
  // Moves the results that have come into `into`, which it empties first.
  void (*take_results)(void* context, lookup_results& into);
  // Whether questions are asked on the owner's thread, where they block.
  bool (*asks_inline)(const void* context);
};

class lookup_pool {
 public:
  // At most `most` threads, which ask `names`; none, to ask on the owner's
  // thread. Ends the run when the eventfd cannot be made.
  lookup_pool(const resolver& names, std::size_t most);
  ~lookup_pool();
  lookup_pool(const lookup_pool&) = delete;
  lookup_pool& operator=(const lookup_pool&) = delete;

  // Queues `job`, starting a thread for it when none is idle. Ends the run
  // with "Can't start a lookup thread: ..." when none runs and none can start.
  // Without threads, asks at once.
  void submit(const lookup_job& job);
  void take_results(lookup_results& into);
  // The descriptor that is readable while results wait; -1 without threads.
  int ready() const { return event_fd_; }
  // Makes ready() readable, as a result does, for work of the owner's that
  // other threads finish; take_results() takes the signal with the results.
  // Safe on any thread.
  void wake_owner() const;
  // Whether questions are asked on the owner's thread.
  bool asks_inline() const { return most_ == 0; }
  // Without threads: whether results wait to be taken.
  bool results_inline() const { return asks_inline() && !results_.empty(); }
  void stop();

 private:
  static void* run(void* self);
  void work();
  // Asks about `job` with `buffer`; the result, which names no more than 255 bytes.
  lookup_result ask(const lookup_job& job, host_name_buffer& buffer) const;
  void start_thread();

  resolver names_;
  const std::size_t most_;
  int event_fd_ = -1;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<lookup_job, checked_allocator<lookup_job>> jobs_;
  lookup_results results_;
  std::vector<pthread_t, checked_allocator<pthread_t>> threads_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

// The runner that hands questions to `pool`.
lookup_runner runner_of(lookup_pool& pool);
