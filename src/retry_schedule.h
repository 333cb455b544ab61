// SPDX-License-Identifier: MIT
// When addr2name-parallel asks about an address again, and how many questions
// it keeps in flight.
//
// Every decision is a pure function of what happened and when, so that tests
// can pin it with a fake clock; the threads only carry it out.
//
// - A definite answer (a checked name, no name, a name that fails a check) is
//   final at once.
// - An answer that may still change (a time-out, a server failure, a
//   refusal) is asked again later. The stub gives up after its time-out, but
//   a caching resolver keeps the answer that came later, so the next ask
//   finds it there; one that caches the failure itself for a few seconds is
//   outlasted by asks that wait longer each time.
// - A failure that came back far faster than the stub's time-out was never
//   sent on: the resolver is overloaded, or answered from a cached failure.
//   It is no try of the address's, and fewer questions go out until answers
//   come back (flight_limit).
// - An address is given up after max_tries time-outs; and whatever comes, it
//   is asked at most max_asks times, none started after the deadline since
//   its first, so that every run ends.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>

#include "resolver.h"

using lookup_clock = std::chrono::steady_clock;

struct schedule_settings {
  // What the stub waits for one question before it gives up: its time-out
  // times its attempts (resolv.conf's timeout and attempts).
  lookup_clock::duration stub_timeout = std::chrono::seconds(10);
  // A failure faster than this was never sent on.
  lookup_clock::duration fast_failure = std::chrono::milliseconds(250);
  // An address whose questions time out this many times has a server that
  // does not answer: a late answer would have reached the cache by then.
  int max_tries = 4;
  // The hard bound, counting every ask: failures that came back at once too,
  // which a resolver that keeps a failure for a while gives again and again.
  int max_asks = 10;
  lookup_clock::duration deadline = std::chrono::seconds(20);
};

// The settings for a stub that waits `timeout` for each of `attempts` tries.
schedule_settings settings_for_stub(lookup_clock::duration timeout, int attempts);
// The settings for this machine's stub, from the resolver's own state
// (res_init(): retrans and retry), which RES_OPTIONS and resolv.conf set.
schedule_settings system_schedule_settings();

// What is known of one address's questions so far.
struct ask_history {
  int asks = 0;           // every ask that has ended
  int tries = 0;          // those that took their time: time-outs, slow failures
  int fast_failures = 0;  // those that came back at once
  lookup_clock::time_point first_ask{};
};

enum class next_step {
  done,       // the answer is final
  ask_again,  // ask again at `when`
  give_up,    // no more asks: the address stands for itself
};

struct ask_decision {
  next_step step;
  lookup_clock::time_point when{};  // with ask_again
  bool overloaded = false;          // the failure came back at once
};

// What follows an ask that started at `started` and ended at `ended` with
// `outcome`, given the address's `history`, which it brings up to date.
ask_decision after_ask(const schedule_settings& settings, ask_history& history,
                       lookup_outcome outcome, lookup_clock::time_point started,
                       lookup_clock::time_point ended);

// How many questions may be in flight: at most `most`, halved by a failure
// that came back at once, and grown by one for each answer that took its
// time. It is halved once for the failures that come within a second, since
// those were asked before the last halving took effect, and never below a
// quarter of `most`, so that the addresses still to ask are not left to one
// question at a time. (Growing by one a round, as TCP does, was measured to
// be slower behind both caching resolvers: unbound's cached failures halve
// it too, and dnsmasq frees its slots in bursts.)
class flight_limit {
 public:
  static constexpr lookup_clock::duration calm = std::chrono::seconds(1);

  explicit flight_limit(std::size_t most)
      : most_(most), least_(std::max<std::size_t>(most / 4, 1)), now_(most) {}
  std::size_t now() const { return now_; }
  // After an ask that ended at `ended` with `decision`.
  void after(const ask_decision& decision, lookup_clock::time_point ended) {
    if (!decision.overloaded) {
      if (now_ < most_) ++now_;
    } else if (!halved_ || ended - last_halved_ >= calm) {
      now_ = std::max(now_ / 2, least_);
      last_halved_ = ended;
      halved_ = true;
    }
  }

 private:
  std::size_t most_;
  std::size_t least_;
  std::size_t now_;
  bool halved_ = false;
  lookup_clock::time_point last_halved_{};
};
