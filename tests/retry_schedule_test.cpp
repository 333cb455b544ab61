// SPDX-License-Identifier: MIT
#include "retry_schedule.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// A time on a clock of the test's own, `ms` milliseconds after its start.
lookup_clock::time_point at(long ms) { return lookup_clock::time_point(milliseconds(ms)); }
long ms_of(lookup_clock::time_point t) {
  return std::chrono::duration_cast<milliseconds>(t - at(0)).count();
}

constexpr auto failed = lookup_outcome::may_pass;
constexpr auto found = lookup_outcome::found;
constexpr auto reverse = lookup_kind::reverse;
constexpr auto forward = lookup_kind::forward;

// One event of an address: an ask whose deciding lookup ran from start_ms to
// end_ms, or (with `check`) a check_again due at start_ms.
struct event {
  lookup_kind kind;
  long start_ms, end_ms;
  lookup_outcome outcome;
  next_step step;
  long when_ms;  // with ask_again and check_again
  bool refused = false;
  bool check = false;
};

event check_at(long ms, next_step step, long when_ms = 0) {
  return {reverse, ms, ms, failed, step, when_ms, false, true};
}

struct schedule_case {
  const char* what;
  std::vector<event> events;
  bool front_keeps_failures = false;  // known before the first event
  long refused_at_ms = -1;            // another address was refused then
  bool sign_after = false;            // the sign is seen at the end
};

TEST(RetrySchedule, DecidesFromWhatCameAndWhen) {
  // A stub that waits 1 s and asks once (timeout:1 attempts:1): failures
  // under 250 ms are fast, and from 900 ms on time-outs.
  const schedule_settings stub = settings_for_stub(seconds(1), 1);
  const schedule_case cases[] = {
      {"a name is final", {{reverse, 0, 30, found, next_step::done, 0}}},
      {"no name is final", {{reverse, 0, 30, lookup_outcome::none, next_step::done, 0}}},
      // The answer came after the stub gave up, and waits in the cache: the
      // next ask goes 3.5 s after the lookup began.
      {"a late answer is found by the next ask",
       {{reverse, 0, 1000, failed, next_step::ask_again, 3500},
        {reverse, 3500, 3501, found, next_step::done, 0}}},
      // Each lookup has its own time-outs: a late reverse answer, then a late
      // forward one, is no server that never answers.
      {"late answers of both lookups",
       {{reverse, 0, 1000, failed, next_step::ask_again, 3500},
        {forward, 3502, 4502, failed, next_step::ask_again, 7002},
        {forward, 7002, 7003, found, next_step::done, 0}}},
      // dnsmasq: two time-outs of one lookup mean no answer will come. The
      // decision waits a second, for a sign that the front keeps failures.
      {"a name that is never answered",
       {{reverse, 0, 1000, failed, next_step::ask_again, 3500},
        {reverse, 3500, 4500, failed, next_step::check_again, 5500},
        check_at(5500, next_step::give_up)}},
      {"the sign that came in the second of grace",
       {{reverse, 0, 1000, failed, next_step::ask_again, 3500},
        {reverse, 3500, 4500, failed, next_step::check_again, 5500},
        check_at(5500, next_step::ask_again, 7000)},
       false,
       -1,
       true},
      // A refusal is no try: asked again soon, waits doubling to 0.4 s, with
      // the deadline not started.
      {"refusals",
       {{reverse, 0, 2, failed, next_step::ask_again, 102, true},
        {reverse, 102, 104, failed, next_step::ask_again, 304, true},
        {reverse, 304, 306, failed, next_step::ask_again, 706, true},
        {reverse, 706, 708, failed, next_step::ask_again, 1108, true},
        {reverse, 1108, 1140, found, next_step::done, 0}}},
      {"refusals take none of the deadline",
       {{reverse, 0, 2, failed, next_step::ask_again, 102, true},
        {reverse, 29000, 29002, failed, next_step::ask_again, 29202, true},
        {reverse, 29202, 30202, failed, next_step::ask_again, 32702},
        {reverse, 32702, 32703, found, next_step::done, 0}}},
      // unbound: a failure half a second into an ask is the front's own,
      // which it keeps a few seconds; from then on four tries.
      {"a failure the front gave by itself",
       {{reverse, 0, 1000, failed, next_step::ask_again, 3500},
        {reverse, 3500, 4100, failed, next_step::ask_again, 10100},
        {reverse, 10100, 11100, failed, next_step::ask_again, 13600},
        {reverse, 13600, 14600, failed, next_step::give_up, 0}}},
      {"a fast failure after a time-out is kept, not refused",
       {{reverse, 0, 1000, failed, next_step::ask_again, 3500},
        {reverse, 3500, 3501, failed, next_step::ask_again, 9501},
        {reverse, 9501, 10501, failed, next_step::ask_again, 13001}}},
      // dnsmasq refuses lookups that timed out before, too: near refusals,
      // such a failure is one more refusal, and no sign.
      {"a fast failure after a time-out, near refusals",
       {{reverse, 0, 1000, failed, next_step::ask_again, 3500},
        {reverse, 3500, 3501, failed, next_step::ask_again, 3601, true},
        {reverse, 3601, 4601, failed, next_step::check_again, 5601},
        check_at(5601, next_step::give_up)},
       false,
       3000},
      {"four tries of both lookups, once the front keeps failures",
       {{reverse, 0, 1000, failed, next_step::ask_again, 3500},
        {reverse, 3500, 4500, failed, next_step::ask_again, 7000},
        {forward, 7001, 8001, failed, next_step::ask_again, 10501},
        {forward, 10501, 11501, failed, next_step::give_up, 0}},
       true},
      // The machine's failures: nothing to ask, or no descriptor for it.
      {"no name server", {{reverse, 0, 1, lookup_outcome::no_server, next_step::give_up, 0}}},
      {"no descriptor",
       {{reverse, 0, 1, lookup_outcome::no_descriptor, next_step::ask_again, 101, true},
        {reverse, 101, 1101, failed, next_step::ask_again, 3601}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ask_history history;
    resolver_signs signs;
    signs.last_taken = at(0);
    signs.keeps_failures = c.front_keeps_failures;
    if (c.refused_at_ms >= 0) {
      signs.refused_once = true;
      signs.last_refusal = at(c.refused_at_ms);
    }
    for (std::size_t i = 0; i < c.events.size(); ++i) {
      SCOPED_TRACE("event " + std::to_string(i + 1));
      const event& e = c.events[i];
      if (c.sign_after && i + 1 == c.events.size()) signs.keeps_failures = true;
      const ask_decision d =
          e.check ? check_again(stub, history, signs, at(e.start_ms))
                  : after_ask(stub, history, signs,
                              {e.outcome, e.kind, at(e.start_ms), at(e.end_ms), at(e.start_ms)});
      EXPECT_EQ(d.step, e.step);
      EXPECT_EQ(d.refused, e.refused);
      if (d.step == next_step::ask_again || d.step == next_step::check_again) {
        EXPECT_EQ(ms_of(d.when), e.when_ms);
      }
    }
  }
}

TEST(RetrySchedule, EveryAddressEnds) {
  const schedule_settings stub = settings_for_stub(seconds(1), 1);
  struct bound_case {
    const char* what;
    long takes_ms;
    bool keeps_failures;
    int asks;  // asks made before the address is given up
  };
  const bound_case cases[] = {
      {"time-outs behind a front that keeps failures", 1000, true, stub.tries_keeping},
      // Failures kept by the front come back at once, ask after ask, each
      // outwaited: the deadline ends them.
      {"failures kept from before", 0, true, 5},
      // Refusals use no ask: they end when the resolver has taken nothing
      // for refused_for, which lies far above dnsmasq's ten-second hold.
      {"a resolver that refuses everything", 0, false, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ask_history history;
    resolver_signs signs;
    signs.last_taken = at(0);
    signs.keeps_failures = c.keeps_failures;
    long now = 0;
    int asks = 0;
    for (ask_decision d{next_step::ask_again}; d.step == next_step::ask_again && asks < 10000;) {
      // The first ask of a kept failure times out; the others come back at once.
      const long takes = asks == 0 && c.takes_ms == 0 && c.keeps_failures ? 1000 : c.takes_ms;
      d = after_ask(stub, history, signs, {failed, reverse, at(now), at(now + takes), at(now)});
      ++asks;
      if (d.step == next_step::ask_again) {
        now = ms_of(d.when);
      } else {
        EXPECT_EQ(d.step, next_step::give_up);
      }
    }
    if (c.asks >= 0) {
      EXPECT_EQ(asks, c.asks);
    } else {
      EXPECT_GE(now, ms_of(at(0) + stub.refused_for));
      EXPECT_EQ(history.asks, 0);
    }
  }
}

TEST(RetrySchedule, FollowsTheStubsOwnTimeOut) {
  struct stub_case {
    long timeout_s;
    int attempts, servers, search_names;
    long reverse_wait_s, forward_wait_s;
  };
  // glibc waits `timeout` at the first server and timeout << i / servers at
  // the others, each attempt; the forward lookup may walk the search list.
  const stub_case cases[] = {
      {5, 2, 1, 0, 10, 10},
      {1, 1, 1, 0, 1, 1},
      {5, 2, 3, 2, 2 * (5 + 3 + 6), 3 * 2 * (5 + 3 + 6)},
      {1, 2, 2, 0, 2 * (1 + 1), 2 * (1 + 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.timeout_s * 1000 + c.attempts * 100 + c.servers * 10 + c.search_names);
    const schedule_settings stub =
        settings_for_stub(seconds(c.timeout_s), c.attempts, c.servers, c.search_names);
    EXPECT_EQ(stub.reverse_wait, seconds(c.reverse_wait_s));
    EXPECT_EQ(stub.forward_wait, seconds(c.forward_wait_s));
    EXPECT_GE(stub.deadline, stub.tries_keeping * stub.forward_wait);
  }
  // glibc's defaults: a failure after a second and a quarter is no refusal,
  // and one of 4.4 s no time-out of a 5 s query.
  const schedule_settings stub = settings_for_stub(seconds(5), 2);
  EXPECT_EQ(classify(stub, {}, milliseconds(249)), failure_kind::refused);
  EXPECT_EQ(classify(stub, {}, milliseconds(1250)), failure_kind::gave_up);
  EXPECT_EQ(classify(stub, {}, milliseconds(4400)), failure_kind::gave_up);
  EXPECT_EQ(classify(stub, {}, milliseconds(4600)), failure_kind::timed_out);
  EXPECT_EQ(classify(stub, {1, 0}, milliseconds(10)), failure_kind::kept);
}

TEST(FlightLimit, NeverStaysAboveWhatTheResolverRefused) {
  flight_limit limit(64);
  const ask_decision refused{next_step::ask_again, {}, true};
  const ask_decision taken{next_step::done};
  struct step_case {
    const ask_decision& after;
    std::size_t in_flight;  // when the question went out
    long at_ms;
    std::size_t now;
  };
  // The first questions go out a few at a time, and one more for each taken.
  EXPECT_EQ(limit.now(), flight_limit::first);
  for (std::size_t i = 0; i < flight_limit::first; ++i) limit.after(taken, 1, at(0));
  const step_case steps[] = {
      {taken, 64, 0, 64},
      // Halved at once, the refusals of the questions already out notwithstanding...
      {refused, 60, 100, 32},
      // ... which then lower it no further than below what each was refused at.
      {refused, 50, 200, 32},
      {refused, 20, 300, 19},
      {taken, 19, 350, 20},
      // Halved again once a second has passed.
      {refused, 30, 1100, 10},
      {refused, 3, 1200, 2},
      // Down to one question, never none.
      {refused, 1, 1300, 1},
      {refused, 1, 2400, 1},
      {taken, 1, 2500, 2},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.at_ms);
    limit.after(s.after, s.in_flight, at(s.at_ms));
    EXPECT_EQ(limit.now(), s.now);
  }
  // Each question taken adds one back, up to the most.
  for (int i = 0; i < 100; ++i) limit.after(taken, 1, at(5000));
  EXPECT_EQ(limit.now(), 64U);
}

}  // namespace
