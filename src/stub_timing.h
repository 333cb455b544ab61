// SPDX-License-Identifier: MIT
// How long this machine's stub resolver waits, as the retry schedule
// (retry_schedule.h) needs to know it: what a time-out takes, what counts as
// fast, and how long an address may be asked about in all.
//
// The stub's timing comes from the resolver's own state (res_init(): retrans,
// retry, nscount, the search list), which RES_OPTIONS and resolv.conf set;
// tests give it by hand with settings_for_stub().
#pragma once

#include <chrono>

#include "resolver.h"

// What counts as fast. A failure that comes back in less than
// `longest_refusal`, or in a quarter of a time-out shorter than a second, was
// never sent on: a far server's answer takes longer, and a refusal on
// loopback a millisecond or two.
inline constexpr std::chrono::milliseconds longest_refusal{250};
inline constexpr int refusal_parts_of_timeout = 4;
// A failure in less than `instant_failure` was not even waited for, and only
// such a failure makes the resolver check whether a name server listens at
// all (resolver.h): its check costs a question of its own, so it is kept to
// failures that no far server could have given, far under `longest_refusal`.
inline constexpr std::chrono::milliseconds instant_failure{100};
// A lookup that failed after `timed_out_tenths` tenths of the query's
// time-out or more timed out: it waits the whole time-out, a little less when
// the clock that timed it started late.
inline constexpr int timed_out_tenths = 9;
// After a time-out, the next ask goes this long after the lookup began: a
// late answer has reached a caching resolver's cache by then. The internet's
// slow servers answer within about three seconds.
inline constexpr std::chrono::milliseconds late_answer{3500};

struct schedule_settings {
  // What the stub waits for one query before it gives up on it (resolv.conf's
  // timeout): a failed lookup that took about this long timed out.
  lookup_clock::duration query_timeout = std::chrono::seconds(5);
  // A failure faster than this was never sent on, unless the lookup's own
  // earlier failures explain it.
  lookup_clock::duration refusal = longest_refusal;
  // The most a lookup can wait: every attempt at every name server, and for
  // the forward one, each name of the search list it may walk.
  lookup_clock::duration reverse_wait = std::chrono::seconds(10);
  lookup_clock::duration forward_wait = std::chrono::seconds(10);
  // Time-outs and slow failures of one lookup that end an address, until the
  // run has seen that its front keeps failures: two, since a late answer that
  // the first one sent on is in a caching resolver's cache by the second.
  int tries_unsure = 2;
  // ... and of both lookups together once it has: behind unbound, a slow
  // name's reverse lookup may take three time-outs before its answer is
  // cached, and the forward check then needs one more.
  int tries_keeping = 4;
  // Fast failures of an address's own that end it: one to see, and one more
  // to be sure, since a kept failure lapses within seconds.
  int fast_failures = 2;
  // The latest an ask that the resolver takes may start, after the
  // address's first ask: at least a first time-out of a second and
  // `tries_keeping` failures that the front keeps, each outwaited six seconds
  // (retry_schedule.cpp's kept_failure), with the ask that then finds the
  // answer; settings_for_stub() raises it for a stub that waits longer.
  lookup_clock::duration deadline = std::chrono::seconds(25);
  // A resolver that has refused every question for this long, since it last
  // took one, refuses for good: three times the ten seconds for which
  // dnsmasq holds a forward that is never answered, so that one whose
  // forwards are all held has freed them twice over by then.
  lookup_clock::duration refused_for = std::chrono::seconds(30);
  // Refusals that end an address while the resolver takes other questions,
  // as when a few addresses that fail at once together take each other's
  // failures for a storm: 40 s of asks 0.4 s apart. Behind dnsmasq past its
  // limit an address is refused a dozen times at most.
  int most_refusals = 100;
};

// The settings for a stub that waits `timeout` for each of `attempts` tries
// at each of `servers` name servers, with `search_names` names in its search
// list, as glibc waits: the first server `timeout`, server i (from 0)
// `timeout` << i divided by the number of servers, at least a second.
schedule_settings settings_for_stub(lookup_clock::duration timeout, int attempts, int servers = 1,
                                    int search_names = 0);
// The settings for this machine's stub, from the resolver's own state.
schedule_settings system_schedule_settings();
