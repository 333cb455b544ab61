// SPDX-License-Identifier: MIT
#include "pending_lookups.h"

#include <algorithm>
#include <utility>

// Carries each added address to its final answer in hosts_. add() answers it from the store or
// queues a record; dispatch() submits the record; take_results() finishes it or sets a timer;
// fire_timers() queues it again or gives it up. None of these calls another, so a record that
// fire_timers() makes ready is asked only at the next dispatch(). Every queued record gets its
// final answer through finish(), which alone lowers waiting_.
pending_lookups::pending_lookups(const lookup_runner& runner, host_cache& hosts,
                                 const schedule_settings& schedule, std::size_t most,
                                 lookup_clock::time_point (*now)(),
                                 std::optional<lookup_clock::duration> timeout)
    : runner_(runner),
      hosts_(hosts),
      schedule_(schedule),
      now_(now),
      timeout_(timeout),
      limit_(std::max<std::size_t>(most, 1)) {
  results_.reserve(std::max<std::size_t>(most, 1));
}

void pending_lookups::add(cache_entry* entry, const host_address& address) {
  ++counts_.addresses;
  if (store_ != nullptr && answered_from_store(entry, address)) return;
  pending_address* pending;
  if (free_.empty()) {
    // Growing a deque at its end moves no element, so the pointers held by the queues, the timers
    // and the runner stay valid.
    pending = &records_.emplace_back();
  } else {
    // The assignment below keeps the generation. A record first used at generation 0 comes back
    // with 1, so a time-out still queued with 0 is skipped in fire_timers().
    pending = free_.back();
    free_.pop_back();
  }
  *pending = {entry, address, {}, pending->generation, false, false};
  ready_.push_back(pending);
  ++waiting_;
}

bool pending_lookups::answered_from_store(cache_entry* entry, const host_address& address) {
  host_name_buffer buffer;
  const stored_answer row = store_->find(address, buffer);
  switch (row.outcome) {
    case stored_outcome::named:
      hosts_.answer(entry, row.name);
      ++counts_.named;
      break;
    case stored_outcome::no_name:
      hosts_.answer(entry, {});
      ++counts_.unnamed;
      break;
    case stored_outcome::given_up:
      hosts_.answer(entry, {});
      ++counts_.given_up;
      break;
    case stored_outcome::absent:
      if (!store_only_) return false;
      // Nothing is asked: it stands for itself.
      hosts_.answer(entry, {});
      // Returns before from_cache goes up, as no row gave this answer.
      ++counts_.given_up;
      return true;
  }
  ++counts_.from_cache;
  return true;
}

void pending_lookups::dispatch() {
  while (!ready_.empty() && in_flight_ < limit_.now()) {
    pending_address* next = ready_.front();
    ready_.pop_front();
    if (drop_abandoned(next)) continue;
    // A retry finds `asked` set and gets no second time-out.
    if (timeout_ && !std::exchange(next->asked, true)) {
      // Its first ask: the time-out runs from now.
      timers_.push({now_() + *timeout_, next, next_step::give_up, next->generation});
    }
    if (runner_.asks_inline(runner_.context) && before_blocking_ != nullptr) {
      before_blocking_(before_blocking_context_);
    }
    runner_.submit(runner_.context, {next, next->address});
    // The count includes this ask: with 3 in flight, the fourth stores 4, which take_results()
    // later hands to limit_.
    next->history.asked_with = ++in_flight_;
    ++counts_.lookups;
  }
}

void pending_lookups::take_results() {
  runner_.take_results(runner_.context, results_);
  for (const lookup_result& result : results_) {
    auto* pending = static_cast<pending_address*>(result.context);
    // Comes before the check for abandoned records, since a late result also ends a lookup that
    // held a place in flight.
    --in_flight_;
    // Too late for this run.
    if (drop_abandoned(pending)) continue;
    const ask_decision decision = after_ask(schedule_, pending->history, signs_, result.ask);
    limit_.after(decision, pending->history.asked_with, result.ask.ended);
    switch (decision.step) {
      case next_step::ask_again:
      case next_step::check_again:
        timers_.push({decision.when, pending, decision.step, pending->generation});
        break;
      case next_step::give_up:
        // Kept only when the resolver took the questions and failed them.
        give_up(pending, !decision.refused && result.ask.outcome == lookup_outcome::may_pass);
        break;
      case next_step::done:
        if (result.ask.outcome == lookup_outcome::found) {
          if (store_ != nullptr)
            store_->record(pending->address, stored_outcome::named, result.name);
          finish(pending, result.name);
          ++counts_.named;
        } else {
          if (store_ != nullptr) store_->record(pending->address, stored_outcome::no_name, {});
          finish(pending, {});
          ++counts_.unnamed;
        }
        break;
    }
  }
}

void pending_lookups::fire_timers() {
  for (const auto now = now_(); !timers_.empty() && timers_.top().when <= now;) {
    // Copied, as pop() ends the life of the element that top() refers to.
    const timer due = timers_.top();
    timers_.pop();
    // Set for the address that had the record before.
    if (due.generation != due.address->generation) continue;
    if (due.step == next_step::give_up) {
      // Set before give_up(), so that finish() leaves the record off the free list while a queue,
      // a timer or the runner still holds it.
      due.address->abandoned = true;
      give_up(due.address, false);
      continue;
    }
    if (drop_abandoned(due.address)) continue;
    const timer_decision then = on_timer(schedule_, due.address->history, signs_, due.step, now);
    switch (then.step) {
      case timer_step::give_up:
        give_up(due.address, true);
        break;
      case timer_step::ask_at:
        timers_.push({then.when, due.address, next_step::ask_again, due.generation});
        break;
      case timer_step::ask_now:
        // Of two retries due at 1 s and 2 s in one pass, the later ends up in front.
        ready_.push_front(due.address);
        break;
    }
  }
}

std::optional<lookup_clock::time_point> pending_lookups::next_wake() const {
  if (timers_.empty()) return std::nullopt;
  // May be the time of an outdated timer, in which case fire_timers() merely discards it.
  return timers_.top().when;
}

// The final answer of `pending`: `name`, or none.
void pending_lookups::finish(pending_address* pending, std::string_view name) {
  hosts_.answer(pending->entry, name);
  forget_address(signs_, pending->history);
  // An abandoned one is still in its place: freed once it comes out.
  if (!pending->abandoned) free(pending);
  // An abandoned record is counted out here already, so waiting() can reach 0 while in_flight()
  // has not.
  --waiting_;
}

// After true, the caller must leave the record alone: the next add() may reuse it.
bool pending_lookups::drop_abandoned(pending_address* pending) {
  if (!pending->abandoned) return false;
  free(pending);
  return true;
}

// No definite answer came, and none is asked for: the address stays.
void pending_lookups::give_up(pending_address* pending, bool keep) {
  if (keep && store_ != nullptr) store_->record(pending->address, stored_outcome::given_up, {});
  finish(pending, {});
  ++counts_.given_up;
}
