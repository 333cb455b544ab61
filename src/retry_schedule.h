// SPDX-License-Identifier: MIT
// When addr2name-parallel asks about an address again, and when it gives up.
//
// Words, as this file and its callers use them:
// - an ask: one question about an address, handed to a lookup thread: its
//   reverse lookup and, once that gives a name of the right form, the
//   forward check of that name (resolver.h);
// - a lookup: one of those two halves, each timed on its own;
// - a try: an ask that the resolver took and that failed after a wait (a
//   time-out, or a failure that the front gave by itself);
// - a refusal: an ask that the resolver did not take, told by a fast
//   failure among others' fast failures; it costs no try;
// - the stub: glibc's resolver in this process, whose time-outs and attempts
//   resolv.conf sets (stub_timing.h);
// - the front: the caching resolver that the stub asks (dnsmasq, unbound,
//   systemd-resolved), which asks the far servers;
// - a sign: what the run has seen of its front for all addresses
//   (resolver_signs): that it keeps failures, that it refuses.
//
// Every decision is a pure function of what happened and when, so that tests
// can pin it with a fake clock; the loop only carries it out.
//
// - A definite answer (a checked name, no name, a name that fails a check) is
//   final at once.
// - The machine's failures: with no name server listening, nothing can be
//   asked, and the address stands for itself; with no descriptor left, it is
//   asked again once fewer questions are in flight, and the ask is no try,
//   nor a refusal. With one question in flight there is no fewer: the
//   address stands for itself, as in a plain run without a descriptor.
// - The resolver's failures are judged by the lookup that failed (the reverse
//   one, or the forward check) and by how long that lookup took
//   (failure_kind): a refusal, a fast failure of the address's own, a failure
//   kept from before, a failure that the front gave by itself, or a time-out.
// - A fast failure is a refusal only when another address's question also
//   failed fast within a second before it: a resolver past its limit (dnsmasq
//   past its forwards) refuses in storms. A refusal says nothing of the
//   address: it is asked again within a fraction of a second, and none of its
//   tries is used up; fewer questions go out (flight_limit). A resolver that
//   has refused for `refused_for` since it last took a question refuses for
//   good, and the addresses it refuses are given up, so that every run ends.
// - A fast failure alone is the address's own: a caching resolver's kept
//   SERVFAIL, or a zone that refuses. It is asked once more a second later,
//   and a second one ends the address, much as a plain run gives up on it,
//   decided a second late: a fast failure of another address within a second
//   after it shows it to have been the first refusal of a storm, which costs
//   nothing.
// - Except after a refusal: a fast failure of an address whose last ask was
//   refused is one more refusal, for some seconds after a storm's newest
//   refusal (retry_schedule.cpp's storm_lasts). A resolver past its limit
//   refuses new questions until the ones it holds lapse, and once the other
//   addresses are answered or wait out time-outs, the one left is refused
//   alone: behind dnsmasq, whose forwards are held by names never answered,
//   for up to ten seconds.
// - A time-out is asked again once a late answer has had time to reach a
//   caching resolver's cache.
// - A front that gives up by itself (a failure in the half-second band, or a
//   fast failure of a lookup that timed out or failed so before) keeps that
//   failure for a few seconds: it is outwaited, and from then on the run
//   allows more time-outs an address (tries_keeping, of which the lookup that
//   failed last has at least `tries_unsure`), since such a front answers a
//   slow name only after its own failure lapses. Until that sign,
//   `tries_unsure` time-outs of one lookup end an address, taken a little
//   later, so that a sign that comes late still counts.
// - Whatever comes, an address ends: an ask that the resolver takes starts
//   no later than `deadline` after its first ask, refused or not, and an
//   address is refused `most_refusals` times at most. Refusals do not run
//   against the deadline, since an address refused early in a storm may
//   wait long behind others for the flight limit.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>

#include "resolver.h"
#include "stub_timing.h"

enum class failure_kind {
  refused,      // fast, among other fast failures: the resolver did not take the question
  failed_fast,  // fast, and alone: the address's own failure, kept or refused by its zone
  kept,         // fast, after a slow failure of the same lookup: kept from then
  gave_up,      // neither fast nor a time-out: the front gave up by itself
  timed_out,    // the stub's own time-out
};

// What is known of one lookup of an address (its reverse one, or its forward
// check) so far.
struct lookup_history {
  int timeouts = 0;
  int slow_failures = 0;  // failures that the front gave by itself
  // The asks that took their time and failed.
  int tries() const { return timeouts + slow_failures; }
};

// What is known of one address's questions so far.
struct ask_history {
  int asks = 0;               // every ask that has ended, refused or not
  int refused = 0;            // refusals since the last ask that was taken
  int refusals = 0;           // refusals in all
  int fast_failures = 0;      // failed_fast, less those that a storm followed
  bool storm_check = false;   // the check_again due decides on its fast failures
  lookup_history lookups[2];  // by lookup_kind
  lookup_kind last_failed = lookup_kind::reverse;  // the lookup of the last try
  lookup_clock::time_point first_ask{};
  lookup_clock::time_point next_ask{};  // when a check_again that keeps asking asks
  // Questions in flight when it was last asked, itself among them.
  std::size_t asked_with = 1;
};

// A fast failure: when it ended, whose it was, and whether it was taken for
// that address's own.
struct fast_failure {
  lookup_clock::time_point ended{};
  ask_history* address = nullptr;  // none yet
  bool own = false;
};

// What the run has seen of its resolver, for all addresses.
struct resolver_signs {
  bool keeps_failures = false;  // the front gives up by itself and keeps the failure
  // The first refusal since the resolver last took a question: none while
  // it takes them.
  std::optional<lookup_clock::time_point> refusing_since;
  std::optional<lookup_clock::time_point> last_refusal;
  // The newest refusal that others' fast failures told.
  std::optional<lookup_clock::time_point> storm_refusal;
  // The newest fast failure, and the newest of another address than its.
  fast_failure newest_fast, other_fast;
};

failure_kind classify(const schedule_settings& settings, const lookup_history& history,
                      lookup_clock::duration took);

enum class next_step {
  done,         // the answer is final
  ask_again,    // ask again at `when`
  check_again,  // at `when`, decide again (on_timer())
  give_up,      // no more asks: the address stands for itself
};

struct ask_decision {
  next_step step;
  lookup_clock::time_point when{};  // with ask_again and check_again
  bool refused = false;             // the resolver did not take the question
  bool no_descriptor = false;       // the machine had none for it: fewer in flight
};

// What follows `result`, given the address's `history` and the run's
// `signs`, both of which it brings up to date. `history` stays where it is
// while the address waits: it is the address's identity among the signs.
ask_decision after_ask(const schedule_settings& settings, ask_history& history,
                       resolver_signs& signs, const trusted_answer& result);
// Takes `history` out of the signs, before its record is used for another
// address.
void forget_address(resolver_signs& signs, const ask_history& history);
// Whether the address of `history` may be asked again at `when`: no later
// than `deadline` after its first ask, and with tries left. Its tries are
// counted over both lookups (tries_keeping), and the lookup of its last try
// has `tries_unsure` of its own all the same: behind unbound, a slow name's
// reverse lookup may take three time-outs before its answer is cached, and
// the forward check of that name then needs one ask to send its answer on
// the way and one to find it in the cache. Every give-up of the schedule
// but a refusal's comes from here.
bool may_ask_again(const schedule_settings& settings, const ask_history& history,
                   lookup_clock::time_point when);

enum class timer_step {
  ask_now,
  ask_at,  // at `when`, by a timer of its own
  give_up,
};
struct timer_decision {
  timer_step step;
  lookup_clock::time_point when{};  // with ask_at
};

// What a timer that an ask_again or a check_again set leads to, once it is
// due at `now`. An ask_again's asks now. A check_again's asks again if the
// run has seen by then that its front keeps failures (at the time that its
// try set, which may be later), or that a storm followed the address's fast
// failure; otherwise, or past what may_ask_again() allows, it gives up.
timer_decision on_timer(const schedule_settings& settings, ask_history& history,
                        const resolver_signs& signs, next_step due, lookup_clock::time_point now);
