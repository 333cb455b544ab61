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
       {{0, 1000, timed_out, next_step::ask_again, 2000, false},
        {2000, 2001, lookup_outcome::found, next_step::done, 0, false}}},
      // Each wait longer than the last, until the deadline 12 s after the first.
      {"a server that never answers",
       {{0, 1000, timed_out, next_step::ask_again, 2000, false},
        {2000, 3000, timed_out, next_step::ask_again, 5000, false},
        {5000, 6000, timed_out, next_step::ask_again, 9000, false},
        {9000, 10000, timed_out, next_step::give_up, 13000, false}}},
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
        {505, 1505, timed_out, next_step::ask_again, 2505, false},
        {2505, 3505, timed_out, next_step::ask_again, 5505, false}}},
      {"a failure just under a quarter of the time-out is fast",
       {{0, 249, timed_out, next_step::ask_again, 749, true},
        {749, 999, timed_out, next_step::ask_again, 1999, false}}},
      {"refusals stop at the deadline",
       {{0, 5, timed_out, next_step::ask_again, 505, true},
        {505, 510, timed_out, next_step::ask_again, 1510, true},
        {1510, 1515, timed_out, next_step::ask_again, 3515, true},
        {3515, 3520, timed_out, next_step::ask_again, 7520, true},
        {7520, 7525, timed_out, next_step::ask_again, 11525, true},
        {11525, 11530, timed_out, next_step::give_up, 15530, true}}},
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
  // However long the deadline, an address is asked max_asks times at most.
  schedule_settings stub = settings_for_stub(seconds(1), 1);
  stub.deadline = seconds(3600);
  ask_history history;
  long now = 0;
  int asks = 0;
  for (ask_decision d{next_step::ask_again}; d.step == next_step::ask_again; ++asks) {
    d = after_ask(stub, history, timed_out, at(now), at(now + 1000));
    now = std::chrono::duration_cast<milliseconds>(d.when - at(0)).count();
  }
  EXPECT_EQ(asks, stub.max_asks);
}

TEST(RetrySchedule, FollowsTheStubsOwnTimeOut) {
  // glibc's defaults: 5 s, twice.
  const schedule_settings stub = settings_for_stub(seconds(5), 2);
  EXPECT_EQ(stub.stub_timeout, seconds(10));
  EXPECT_EQ(stub.fast_failure, milliseconds(1250));
  // Room for two asks that time out, with the wait between them.
  EXPECT_GE(stub.deadline, seconds(20));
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
    std::size_t now;
  };
  const step_case steps[] = {{answered, 64}, {refused, 32}, {refused, 16}, {answered, 17},
                             {refused, 8},   {refused, 4},  {refused, 2},  {refused, 1},
                             {refused, 1},   {answered, 2}};
  for (const auto& s : steps) {
    limit.after(s.after);
    EXPECT_EQ(limit.now(), s.now);
  }
}

}  // namespace
