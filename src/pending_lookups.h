// SPDX-License-Identifier: MIT
// The addresses of an addr2name-parallel run that wait for their final
// answer, and the questions about them.
//
// A new address comes with add(); dispatch() hands the questions that are
// ready to the lookup runner (lookup_pool.h), as many as the flight limit
// allows (flight_limit.h); take_results() takes the answers that have come,
// and fire_timers() the asks that the retry schedule (retry_schedule.h) set
// for later. An address's final answer goes into its cache entry, which
// held_lines then prints.
//
// Each address that waits has one record, which stays put while it waits
// (the schedule knows it by its place), and which is in exactly one of:
// - the ready queue: to be asked as soon as the flight limit allows;
// - the timers: to be asked, or decided on, at a time of its own;
// - the runner: asked, its result not yet taken;
// - the free list: its address answered, the record kept for the next one.
// waiting() counts the addresses without their final answer.
//
// With a time-out (-t), an address that has waited that long since its first
// ask is given up then, wherever its record is: the record is marked
// abandoned, and goes to the free list once it comes out of its place (a late
// answer is ignored, and the lookup holds its place in flight until it
// returns). A record's generation, one more each time it is freed, tells the
// timers of the address that has it from those of the addresses before.
//
// Time comes from the clock given, which tests fake; nothing here waits: the
// caller waits for the runner, and for next_wake(). One thread uses it.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <optional>
#include <queue>
#include <string>
#include <vector>

#include "checked_allocator.h"
#include "flight_limit.h"
#include "host_cache.h"
#include "lookup_pool.h"
#include "name_store.h"
#include "progress.h"
#include "retry_schedule.h"

class pending_lookups {
 public:
  // Asks through `runner` at most `most` at a time, as `schedule` says, and
  // puts the answers into `hosts`. Before a question that blocks (a runner
  // that asks inline), `before_blocking(context)` runs.
  pending_lookups(const lookup_runner& runner, host_cache& hosts, const schedule_settings& schedule,
                  std::size_t most, lookup_clock::time_point (*now)(),
                  std::optional<lookup_clock::duration> timeout = std::nullopt);
  pending_lookups(const pending_lookups&) = delete;
  pending_lookups& operator=(const pending_lookups&) = delete;

  // Answers new addresses from `store` where it has a fresh row, and records
  // there every final answer that the resolver gave: a name, none, or a
  // give-up after tries that the resolver took (not the machine's failures,
  // a resolver that refused for good, or the time-out). With `store_only`,
  // an address without a row stands for itself, and nothing is asked.
  void use_store(name_store* store, bool store_only) {
    store_ = store;
    store_only_ = store_only;
    counts_.with_cache = store != nullptr;
  }

  // A read or write of the store that failed, the first time it is asked;
  // "" before and after.
  std::string take_store_failure() { return store_ != nullptr ? store_->take_failure() : ""; }
  // Closes the store, once every answer is in: whether it failed in the run.
  bool close_store() {
    if (store_ == nullptr) return false;
    store_->close();
    return store_->failed();
  }

  void before_blocking(void (*call)(void* context), void* context) {
    before_blocking_ = call;
    before_blocking_context_ = context;
  }

  // A new address, whose unanswered `entry` host_cache::add_pending() made.
  void add(cache_entry* entry, const host_address& address);
  // Hands the ready questions to the runner, within the flight limit.
  // Those that were asked again go first, newest due first, since an
  // address's deadline runs from its first ask.
  void dispatch();
  // Takes the results that have come, and what the schedule says of each.
  void take_results();
  // Carries out the timers that are due.
  void fire_timers();
  // When the next timer is due; none without timers.
  std::optional<lookup_clock::time_point> next_wake() const;

  std::size_t waiting() const { return waiting_; }
  std::size_t in_flight() const { return in_flight_; }
  // What -p shows of the addresses and their lookups; no line counts.
  run_counts counts() const {
    run_counts now = counts_;
    now.waiting = waiting_;
    now.in_flight = in_flight_;
    return now;
  }
  // What the addresses that wait take, beside their lines, as the cap on
  // what is held counts it.
  std::size_t bytes() const { return waiting_ * cost_of_one; }

 private:
  struct pending_address {
    cache_entry* entry;
    host_address address;
    ask_history history;
    std::uint64_t generation = 0;  // one more each time the record is freed
    bool asked = false;            // its first ask has gone out
    bool abandoned = false;        // given up by the time-out, still in its place
  };
  struct timer {
    lookup_clock::time_point when;
    pending_address* address;
    next_step step;  // ask_again or check_again; give_up for the time-out
    std::uint64_t generation;
    bool operator>(const timer& other) const { return when > other.when; }
  };

 public:
  // What one address that waits costs: its record; a timer; its places in
  // the ready queue and in the free list; its cache entry; and 64 bytes for
  // what the entry allocates beside itself: its slots in the index, which
  // is at most half full (2 x 16 bytes), and malloc's overhead on the
  // entry and its text (16 each).
  static constexpr std::size_t cost_of_one =
      sizeof(pending_address) + sizeof(timer) + 2 * sizeof(void*) + sizeof(cache_entry) + 64;

 private:
  void finish(pending_address* pending, std::string_view name);
  // Gives up on `pending`; with `keep`, the store records it so.
  void give_up(pending_address* pending, bool keep);
  // Whether the store answers `entry`, which it then has.
  bool answered_from_store(cache_entry* entry, const host_address& address);
  // Whether `pending` was abandoned; then it is freed, as it has come out of
  // its place.
  bool drop_abandoned(pending_address* pending);
  void free(pending_address* pending) {
    ++pending->generation;
    free_.push_back(pending);
  }

  lookup_runner runner_;
  host_cache& hosts_;
  const schedule_settings& schedule_;
  lookup_clock::time_point (*now_)();
  std::optional<lookup_clock::duration> timeout_;
  name_store* store_ = nullptr;
  bool store_only_ = false;
  void (*before_blocking_)(void* context) = nullptr;
  void* before_blocking_context_ = nullptr;
  flight_limit limit_;
  resolver_signs signs_;
  std::deque<pending_address, checked_allocator<pending_address>> records_;
  std::vector<pending_address*, checked_allocator<pending_address*>> free_;
  std::deque<pending_address*, checked_allocator<pending_address*>> ready_;
  std::priority_queue<timer, std::vector<timer, checked_allocator<timer>>, std::greater<>> timers_;
  lookup_results results_;
  std::size_t in_flight_ = 0;
  std::size_t waiting_ = 0;
  run_counts counts_;
};
