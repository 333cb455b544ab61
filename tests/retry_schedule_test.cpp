// SPDX-License-Identifier: MIT
#include "retry_schedule.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// A time on a clock of the test's own, `ms` milliseconds after its start.
lookup_clock::time_point at(long ms) { return lookup_clock::time_point(milliseconds(ms)); }

constexpr auto timed_out = lookup_outcome::may_pass;

struct ask {
  long start_ms, end_ms;
  lookup_outcome outcome;
  next_step step;
  long when_ms;  // with ask_again
  bool overloaded;
};

TEST(RetrySchedule, DecidesFromWhatCameAndWhen) {
  // A stub that waits 1 s and asks once (timeout:1 attempts:1).
  const schedule_settings stub = settings_for_stub(seconds(1), 1);
  struct schedule_case {
    const char* what;
    std::vector<ask> asks;
  };
  const schedule_case cases[] = {
      {"a name is final", {{0, 30, lookup_outcome::found, next_step::done, 0, false}}},
      {"no name is final", {{0, 30, lookup_outcome::none, next_step::done, 0, false}}},
      // The answer came after the stub gave up, and waits in the cache.
      {"a late answer is found by the next ask",
       {{0, 1000, timed_out, next_step::ask_again, 3500, false},
        {3500, 3501, lookup_outcome::found, next_step::done, 0, false}}},
      // Late answers of both lookups: the forward one is asked once the
      // reverse one is in the cache, and found the next time.
      {"two late answers",
       {{0, 1000, timed_out, next_step::ask_again, 3500, false},
        {3500, 4500, timed_out, next_step::ask_again, 7000, false},
        {7000, 7001, lookup_outcome::found, next_step::done, 0, false}}},
      // Four time-outs: a late answer would have reached the cache by then.
      {"a server that never answers",
       {{0, 1000, timed_out, next_step::ask_again, 3500, false},
        {3500, 4500, timed_out, next_step::ask_again, 7000, false},
        {7000, 8000, timed_out, next_step::ask_again, 11000, false},
        {11000, 12000, timed_out, next_step::give_up, 15000, false}}},
      // A refusal at once (dnsmasq past its forward limit, or a failure
      // cached by unbound) is no try: waits double from half a second, so a
      // failure kept for five seconds is outlasted.
      {"failures that come back at once",
       {{0, 5, timed_out, next_step::ask_again, 505, true},
        {505, 510, timed_out, next_step::ask_again, 1510, true},
        {1510, 1515, timed_out, next_step::ask_again, 3515, true},
        {3515, 3520, timed_out, next_step::ask_again, 7520, true},
        {7520, 7540, lookup_outcome::found, next_step::done, 0, false}}},
      {"a time-out after a refusal waits as a first try",
       {{0, 5, timed_out, next_step::ask_again, 505, true},
        {505, 1505, timed_out, next_step::ask_again, 4005, false},
        {4005, 5005, timed_out, next_step::ask_again, 7505, false}}},
      {"a failure just under a quarter of the time-out is fast",
       {{0, 249, timed_out, next_step::ask_again, 749, true},
        {749, 999, timed_out, next_step::ask_again, 3499, false}}},
      // A failure that a resolver keeps is no try, but the deadline, 20 s
      // after the first ask, counts every ask.
      {"refusals stop at the deadline",
       {{0, 5, timed_out, next_step::ask_again, 505, true},
        {505, 510, timed_out, next_step::ask_again, 1510, true},
        {1510, 1515, timed_out, next_step::ask_again, 3515, true},
        {3515, 3520, timed_out, next_step::ask_again, 7520, true},
        {7520, 7525, timed_out, next_step::ask_again, 11525, true},
        {11525, 11530, timed_out, next_step::ask_again, 15530, true},
        {15530, 15535, timed_out, next_step::ask_again, 19535, true},
        {19535, 19540, timed_out, next_step::give_up, 23540, true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ask_history history;
    for (std::size_t i = 0; i < c.asks.size(); ++i) {
      SCOPED_TRACE("ask " + std::to_string(i + 1));
      const ask& a = c.asks[i];
      const ask_decision d = after_ask(stub, history, a.outcome, at(a.start_ms), at(a.end_ms));
      EXPECT_EQ(d.step, a.step);
      EXPECT_EQ(d.overloaded, a.overloaded);
      if (d.step != next_step::done) {
        EXPECT_EQ(std::chrono::duration_cast<milliseconds>(d.when - at(0)).count(), a.when_ms);
      }
    }
    EXPECT_EQ(history.asks, static_cast<int>(c.asks.size()));
  }
}

TEST(RetrySchedule, BoundsTheAsksOfEveryAddress) {
  // However long the deadline, an address is asked max_tries times when each
  // ask times out, and max_asks times when each comes back at once.
  schedule_settings stub = settings_for_stub(seconds(1), 1);
  stub.deadline = seconds(3600);
  for (const long takes_ms : {1000L, 5L}) {
    SCOPED_TRACE(takes_ms);
    ask_history history;
    long now = 0;
    int asks = 0;
    for (ask_decision d{next_step::ask_again}; d.step == next_step::ask_again; ++asks) {
      d = after_ask(stub, history, timed_out, at(now), at(now + takes_ms));
      now = std::chrono::duration_cast<milliseconds>(d.when - at(0)).count();
    }
    EXPECT_EQ(asks, takes_ms == 5 ? stub.max_asks : stub.max_tries);
  }
}

TEST(RetrySchedule, FollowsTheStubsOwnTimeOut) {
  // glibc's defaults: 5 s, twice.
  const schedule_settings stub = settings_for_stub(seconds(5), 2);
  EXPECT_EQ(stub.stub_timeout, seconds(10));
  EXPECT_EQ(stub.fast_failure, milliseconds(1250));
  // Room for every try that times out.
  EXPECT_GE(stub.deadline, seconds(50));
  ask_history history;
  EXPECT_EQ(after_ask(stub, history, timed_out, at(0), at(1000)).overloaded, true);
  EXPECT_EQ(after_ask(stub, history, timed_out, at(2000), at(12000)).step, next_step::ask_again);
}

TEST(FlightLimit, HalvesOnRefusalsAndGrowsBackByOne) {
  flight_limit limit(64);
  const ask_decision refused{next_step::ask_again, {}, true};
  const ask_decision answered{next_step::done};
  struct step_case {
    const ask_decision& after;
    long at_ms;
    std::size_t now;
  };
  const step_case steps[] = {
      {answered, 0, 64},
      {refused, 100, 32},
      // Refusals within a second of a halving were asked before it.
      {refused, 200, 32},
      {refused, 1099, 32},
      {refused, 1100, 16},
      {answered, 1150, 17},
      // Never below a quarter of the most.
      {refused, 2200, 16},
      {refused, 3300, 16},
      {answered, 3400, 17},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.at_ms);
    limit.after(s.after, at(s.at_ms));
    EXPECT_EQ(limit.now(), s.now);
  }
}

}  // namespace
