// SPDX-License-Identifier: MIT
// When addr2name-parallel asks about an address again, and how many questions
// it keeps in flight.
//
// Every decision is a pure function of what happened and when, so that tests
// can pin it with a fake clock; the threads only carry it out.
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

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <optional>

#include "resolver.h"

struct schedule_settings {
  // What the stub waits for one query before it gives up on it (resolv.conf's
  // timeout): a failed lookup that took about this long timed out.
  lookup_clock::duration query_timeout = std::chrono::seconds(5);
  // A failure faster than this was never sent on, unless the lookup's own
  // earlier failures explain it.
  lookup_clock::duration refusal = std::chrono::milliseconds(250);
  // The most a lookup can wait: every attempt at every name server, and for
  // the forward one, each name of the search list it may walk.
  lookup_clock::duration reverse_wait = std::chrono::seconds(10);
  lookup_clock::duration forward_wait = std::chrono::seconds(10);
  int tries_unsure = 2;
  int tries_keeping = 4;
  // Fast failures of an address's own that end it: one to see, and one more
  // to be sure, since a kept failure lapses within seconds.
  int fast_failures = 2;
  lookup_clock::duration deadline = std::chrono::seconds(25);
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
// The settings for this machine's stub, from the resolver's own state
// (res_init(): retrans, retry, nscount, the search list), which RES_OPTIONS
// and resolv.conf set.
schedule_settings system_schedule_settings();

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
  // The newest fast failure, and the newest of another address than its.
  fast_failure newest_fast, other_fast;
};

failure_kind classify(const schedule_settings& settings, const lookup_history& history,
                      lookup_clock::duration took);

enum class next_step {
  done,         // the answer is final
  ask_again,    // ask again at `when`
  check_again,  // at `when`, ask again if the run has seen by then that its
                // front keeps failures, or that a storm followed the
                // address's fast failure (check_again()), or else give up
  give_up,      // no more asks: the address stands for itself
};

struct ask_decision {
  next_step step;
  lookup_clock::time_point when{};  // with ask_again and check_again
  bool refused = false;             // the resolver did not take the question
  bool no_descriptor = false;       // the machine had none for it: fewer in flight
};

// The result of one ask, as the lookup that decided it saw it.
struct ask_result {
  lookup_outcome outcome;
  lookup_kind decided_by;
  lookup_clock::time_point started, ended;  // of that lookup
  lookup_clock::time_point asked;           // when the ask began
};

// What follows `result`, given the address's `history` and the run's
// `signs`, both of which it brings up to date. `history` stays where it is
// while the address waits: it is the address's identity among the signs.
ask_decision after_ask(const schedule_settings& settings, ask_history& history,
                       resolver_signs& signs, const ask_result& result);
// Takes `history` out of the signs, before its record is used for another
// address.
void forget_address(resolver_signs& signs, const ask_history& history);
// What follows a check_again that is due at `now`.
ask_decision check_again(const schedule_settings& settings, ask_history& history,
                         const resolver_signs& signs, lookup_clock::time_point now);

// How many questions may be in flight: at most `most`, and never above what
// the resolver refused, or the machine had descriptors for. A refusal, or no
// descriptor, for a question that went out with N in flight (itself among
// them) brings it to N - 1 at most, down to one; and the
// first refusal in a second halves it, since dnsmasq's forwards are full of
// questions that the stub gave up on, which it holds for ten seconds. Every
// question the resolver takes adds one back, so the room that frees is taken
// again within a round of answers. (Growing only after a second without
// refusals, or by one a round, refuses far less, but was measured a quarter
// slower behind dnsmasq, which frees its forwards in bursts; a refusal costs
// it two milliseconds.)
class flight_limit {
 public:
  static constexpr lookup_clock::duration calm = std::chrono::seconds(1);

  // The first questions go out a few at a time, so that a large `most` does
  // not burst into a resolver faster than it reads them (dnsmasq then drops
  // some, which look like time-outs).
  static constexpr std::size_t first = 32;

  explicit flight_limit(std::size_t most) : most_(most), now_(std::min(most, first)) {}
  std::size_t now() const { return now_; }
  // After an ask that went out with `in_flight` questions in flight, itself
  // among them, and ended at `ended`.
  void after(const ask_decision& decision, std::size_t in_flight, lookup_clock::time_point ended) {
    if (!decision.refused && !decision.no_descriptor) {
      if (now_ < most_) ++now_;
      return;
    }
    std::size_t to = std::min(now_, in_flight - std::min<std::size_t>(in_flight, 1));
    // Descriptors are not freed in storms: one fewer is enough.
    if (decision.refused && (!halved_ || ended - last_halved_ >= calm)) {
      to = std::min(to, now_ / 2);
      last_halved_ = ended;
      halved_ = true;
    }
    now_ = std::max<std::size_t>(to, 1);
  }

 private:
  std::size_t most_;
  std::size_t now_;
  bool halved_ = false;
  lookup_clock::time_point last_halved_{};
};
