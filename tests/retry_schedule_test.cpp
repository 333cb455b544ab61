// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "flight_limit.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// A time on a clock of the test's own, `ms` milliseconds after its start.
lookup_clock::time_point at(long ms) { return lookup_clock::time_point(milliseconds(ms)); }
long ms_of(lookup_clock::time_point t) {
  return std::chrono::duration_cast<milliseconds>(t - at(0)).count();
}

// An ask whose deciding lookup ran from `started` to `ended`, the ask
// having begun at `asked`.
trusted_answer ask_of(lookup_outcome outcome, lookup_kind kind, lookup_clock::time_point started,
                      lookup_clock::time_point ended, lookup_clock::time_point asked) {
  trusted_answer answer{outcome, {}, kind, started, ended};
  answer.asked = asked;
  return answer;
}

constexpr auto failed = lookup_outcome::may_pass;
constexpr auto found = lookup_outcome::found;
constexpr auto reverse = lookup_kind::reverse;
constexpr auto forward = lookup_kind::forward;

// One event of an address: an ask whose deciding lookup ran from start_ms to
// end_ms, or (with `check`) a check_again due at start_ms. Events of another
// address than the case's (`who` 1 or 2) are not looked at.
struct event {
  lookup_kind kind;
  long start_ms, end_ms;
  lookup_outcome outcome;
  next_step step;
  long when_ms;  // with ask_again and check_again
  bool refused = false;
  bool check = false;
  int who = 0;
};

event check_at(long ms, next_step step, long when_ms = 0) {
  return {reverse, ms, ms, failed, step, when_ms, false, true};
}
// Another address's question, which failed at once at `ms`.
event other_fails_fast(long ms, int who = 1) {
  return {reverse, ms - 2, ms, failed, next_step::done, 0, false, false, who};
}
// Another address's question, which the resolver took and answered at `ms`.
event other_answered(long ms) {
  return {reverse, ms - 30, ms, found, next_step::done, 0, false, false, 1};
}

// A check_again due at `now`, as an ask_decision: ask_again at the time that
// on_timer() gives, or give_up.
ask_decision check_again(const schedule_settings& settings, ask_history& history,
                         const resolver_signs& signs, lookup_clock::time_point now) {
  const timer_decision then = on_timer(settings, history, signs, next_step::check_again, now);
  switch (then.step) {
    case timer_step::ask_now:
      return {next_step::ask_again, now};
    case timer_step::ask_at:
      return {next_step::ask_again, then.when};
    case timer_step::give_up:
      break;
  }
  return {next_step::give_up};
}

struct schedule_case {
  const char* what;
  std::vector<event> events;
  bool front_keeps_failures = false;  // known before the first event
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
       true},
      // A fast failure among others is a refusal, and no try: asked again
      // soon, waits doubling to 0.4 s.
      {"refusals in a storm",
       {other_fails_fast(1),
        {reverse, 0, 2, failed, next_step::ask_again, 102, true},
        other_fails_fast(103),
        {reverse, 102, 104, failed, next_step::ask_again, 304, true},
        other_fails_fast(305),
        {reverse, 304, 306, failed, next_step::ask_again, 706, true},
        other_fails_fast(707),
        {reverse, 706, 708, failed, next_step::ask_again, 1108, true},
        {reverse, 1108, 1140, found, next_step::done, 0}}},
      // A fast failure alone is the address's own (a SERVFAIL that a caching
      // resolver keeps from another client's question), whatever the
      // resolver does for others meanwhile: asked once more, a second later.
      // The second ends the address, a second late, when no storm followed.
      {"a fast failure alone",
       {{reverse, 0, 2, failed, next_step::ask_again, 1002},
        {reverse, 1002, 1004, failed, next_step::check_again, 2004},
        check_at(2004, next_step::give_up)}},
      {"a fast failure while others are answered",
       {other_answered(1),
        {reverse, 0, 2, failed, next_step::ask_again, 1002},
        other_answered(1003),
        {reverse, 1002, 1004, failed, next_step::check_again, 2004},
        other_answered(1500),
        check_at(2004, next_step::give_up)}},
      // Another address's fast failure within a second after it shows it to
      // have been the first refusal of a storm: it no longer counts.
      {"the first refusal of a storm",
       {{reverse, 0, 2, failed, next_step::ask_again, 1002},
        other_fails_fast(300),
        {reverse, 1400, 1402, failed, next_step::ask_again, 2402},
        {reverse, 2402, 2404, failed, next_step::check_again, 3404},
        other_fails_fast(3000),
        check_at(3404, next_step::ask_again, 3404),
        {reverse, 3404, 3430, found, next_step::done, 0}}},
      {"a fast failure that passes",
       {{reverse, 0, 2, failed, next_step::ask_again, 1002},
        {reverse, 1002, 1030, found, next_step::done, 0}}},
      // Its own fast failure a second ago is no storm, but an address that
      // the resolver refused in one is refused alone for 12 s after the
      // storm's newest refusal: dnsmasq refuses new questions until the
      // forwards it holds lapse, and the others may be answered by then.
      // Its lone refusals do not make the storm last longer.
      {"refusals alone after a storm",
       {other_fails_fast(1),
        {reverse, 0, 2, failed, next_step::ask_again, 102, true},
        {reverse, 1500, 1502, failed, next_step::ask_again, 1702, true},
        {reverse, 11900, 11901, failed, next_step::ask_again, 12301, true},
        {reverse, 12301, 12303, failed, next_step::ask_again, 13303},
        {reverse, 13303, 13305, failed, next_step::check_again, 14305},
        check_at(14305, next_step::give_up)}},
      {"a refusal, a time-out, then a fast failure alone",
       {other_fails_fast(1),
        {reverse, 0, 2, failed, next_step::ask_again, 102, true},
        {reverse, 102, 1102, failed, next_step::ask_again, 3602},
        {reverse, 3602, 3604, failed, next_step::ask_again, 9604}}},
      // Refusals take no tries, nor any of the deadline, which runs from
      // the first ask, refused or not.
      {"refusals take none of the deadline",
       {other_fails_fast(1),
        {reverse, 0, 2, failed, next_step::ask_again, 102, true},
        other_answered(12000),
        other_fails_fast(24801),
        {reverse, 24800, 24802, failed, next_step::ask_again, 25002, true},
        {reverse, 25002, 26002, failed, next_step::give_up, 0}}},
      // After a quiet spell, the first refusal is no sign that the resolver
      // refuses for good.
      {"a storm after a quiet spell",
       {other_answered(0),
        other_fails_fast(31001),
        {reverse, 31000, 31002, failed, next_step::ask_again, 31102, true},
        {reverse, 31102, 31130, found, next_step::done, 0}}},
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
      // dnsmasq refuses lookups that timed out before, too: in a storm near
      // refusals, such a failure is one more refusal, and no sign.
      {"a fast failure after a time-out, in a storm",
       {{reverse, 0, 1000, failed, next_step::ask_again, 3500},
        other_fails_fast(3300),
        other_fails_fast(3400, 2),
        {reverse, 3500, 3501, failed, next_step::ask_again, 3601, true},
        {reverse, 3601, 4601, failed, next_step::check_again, 5601},
        check_at(5601, next_step::give_up)}},
      {"a fast failure after a time-out, in a storm without refusals",
       {{reverse, 0, 1000, failed, next_step::ask_again, 3500},
        other_fails_fast(3300),
        {reverse, 3500, 3501, failed, next_step::ask_again, 9501}}},
      // No descriptor is the machine's failure: no sign of refusals, so a
      // kept failure in a storm just after one stays kept.
      {"a fast failure after a time-out, in a storm after no descriptor",
       {{reverse, 0, 1000, failed, next_step::ask_again, 3500},
        {reverse, 3299, 3300, lookup_outcome::no_descriptor, next_step::done, 0, false, false, 1},
        other_fails_fast(3400),
        {reverse, 3500, 3501, failed, next_step::ask_again, 9501}}},
      {"a fast failure alone, after others had no descriptor",
       {{reverse, 0, 1, lookup_outcome::no_descriptor, next_step::done, 0, false, false, 1},
        {reverse, 1, 2, lookup_outcome::no_descriptor, next_step::done, 0, false, false, 2},
        {reverse, 5, 7, failed, next_step::ask_again, 1007}}},
      {"four tries of both lookups, once the front keeps failures",
       {{reverse, 0, 1000, failed, next_step::ask_again, 3500},
        {reverse, 3500, 4500, failed, next_step::ask_again, 7000},
        {forward, 7001, 8001, failed, next_step::ask_again, 10501},
        {forward, 10501, 11501, failed, next_step::give_up, 0}},
       true},
      // unbound: a slow name's reverse answer cached only after three
      // time-outs; its forward check has two tries of its own.
      {"two tries of the forward check after three of the reverse lookup",
       {{reverse, 0, 1000, failed, next_step::ask_again, 3500},
        {reverse, 3500, 4500, failed, next_step::ask_again, 7000},
        {reverse, 7000, 8000, failed, next_step::ask_again, 10500},
        {forward, 10501, 11501, failed, next_step::ask_again, 14001},
        {forward, 14001, 15001, failed, next_step::give_up, 0}},
       true},
      // The machine's failures: nothing to ask, or no descriptor for it,
      // which is no try and no refusal. Alone in flight, it has no fewer to
      // wait for.
      {"no name server", {{reverse, 0, 1, lookup_outcome::no_server, next_step::give_up, 0}}},
      {"no descriptor",
       {{reverse, 0, 1, lookup_outcome::no_descriptor, next_step::ask_again, 1},
        {reverse, 1, 2, lookup_outcome::no_descriptor, next_step::ask_again, 2},
        {reverse, 2, 1002, failed, next_step::ask_again, 3502}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ask_history histories[3];
    resolver_signs signs;
    signs.keeps_failures = c.front_keeps_failures;
    for (std::size_t i = 0; i < c.events.size(); ++i) {
      SCOPED_TRACE("event " + std::to_string(i + 1));
      const event& e = c.events[i];
      if (c.sign_after && i + 1 == c.events.size()) signs.keeps_failures = true;
      ask_history& whose = histories[e.who];
      // Two in flight: fewer are possible.
      whose.asked_with = 2;
      const ask_decision d =
          e.check
              ? check_again(stub, whose, signs, at(e.start_ms))
              : after_ask(stub, whose, signs,
                          ask_of(e.outcome, e.kind, at(e.start_ms), at(e.end_ms), at(e.start_ms)));
      if (e.who != 0) continue;
      EXPECT_EQ(d.step, e.step);
      EXPECT_EQ(d.refused, e.refused);
      EXPECT_EQ(d.no_descriptor, e.outcome == lookup_outcome::no_descriptor);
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
    bool storm;  // other addresses fail fast meanwhile
    bool taken;  // and the resolver takes others' questions
    int asks;    // asks made before the address is given up
    long ends_by_ms;
  };
  const bound_case cases[] = {
      {"time-outs behind a front that keeps failures", 1000, true, false, false, stub.tries_keeping,
       14600},
      // Failures kept by the front come back at once, ask after ask, each
      // outwaited: the deadline ends them.
      {"failures kept from before", 0, true, false, false, 5, 25000},
      // A resolver that fails this address alone, at once.
      {"a resolver that fails it at once", 0, false, false, false, 2, 2000},
      // Refusals use no try: while the resolver takes nothing, they end
      // when it has refused for refused_for; while it takes others, at
      // most_refusals.
      {"a resolver that refuses everything", 0, false, true, false, -1, 30500},
      {"refusals while others are taken", 0, false, true, true, 100, 40000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ask_history history;
    ask_history other;
    ask_history taker;
    resolver_signs signs;
    signs.keeps_failures = c.keeps_failures;
    long now = 0;
    int asks = 0;
    for (ask_decision d{next_step::ask_again}; d.step == next_step::ask_again && asks < 10000;) {
      if (c.storm) {
        static_cast<void>(
            after_ask(stub, other, signs, ask_of(failed, reverse, at(now), at(now + 1), at(now))));
      }
      if (c.taken) {
        static_cast<void>(
            after_ask(stub, taker, signs, ask_of(found, reverse, at(now), at(now + 1), at(now))));
      }
      // The first ask of a kept failure times out; the others come back at once.
      const long takes = asks == 0 && c.takes_ms == 0 && c.keeps_failures ? 1000 : c.takes_ms;
      d = after_ask(stub, history, signs,
                    ask_of(failed, reverse, at(now), at(now + takes), at(now)));
      ++asks;
      if (d.step == next_step::check_again) {
        now = ms_of(d.when);
        d = check_again(stub, history, signs, d.when);
      }
      if (d.step == next_step::ask_again) {
        now = ms_of(d.when);
      } else {
        EXPECT_EQ(d.step, next_step::give_up);
      }
    }
    if (c.asks >= 0) {
      EXPECT_EQ(asks, c.asks);
    }
    EXPECT_LE(now, c.ends_by_ms);
    EXPECT_GE(now, c.ends_by_ms - 5000);
  }
}

// A resolver that has refused everything for refused_for since it last took
// a question refuses for good: an address it refuses then is given up at its
// first ask. The clock starts at the first refusal, not at the run's start.
TEST(RetrySchedule, RefusesForGoodAfterRefusingForLong) {
  const schedule_settings stub = settings_for_stub(seconds(1), 1);
  resolver_signs signs;
  ask_history taken;
  static_cast<void>(after_ask(stub, taken, signs, ask_of(found, reverse, at(0), at(30), at(0))));
  // Each refused address is asked anew as it comes, a storm every 0.2 s.
  std::vector<ask_history> refused(400);
  long first_given_up_ms = -1;
  for (std::size_t i = 0; i < refused.size() && first_given_up_ms < 0; ++i) {
    const long ms = 60000 + static_cast<long>(i) * 100;
    const ask_decision d =
        after_ask(stub, refused[i], signs, ask_of(failed, reverse, at(ms - 2), at(ms), at(ms - 2)));
    if (d.step == next_step::give_up) first_given_up_ms = ms;
  }
  // The first refusal came at 60.1 s (60 s was the first fast failure, alone).
  EXPECT_EQ(first_given_up_ms, 60100 + ms_of(at(0) + stub.refused_for));
  // A question taken ends it.
  static_cast<void>(
      after_ask(stub, taken, signs, ask_of(found, reverse, at(95000), at(95030), at(0))));
  ask_history after;
  static_cast<void>(
      after_ask(stub, after, signs, ask_of(failed, reverse, at(95100), at(95102), at(95100))));
  ask_history next;
  EXPECT_EQ(
      after_ask(stub, next, signs, ask_of(failed, reverse, at(95102), at(95104), at(95102))).step,
      next_step::ask_again);
}

// A record used again for another address is another address among the
// signs: the fast failure of the one before it counts as another's.
TEST(RetrySchedule, ForgetsAnAnsweredAddress) {
  const schedule_settings stub = settings_for_stub(seconds(1), 1);
  resolver_signs signs;
  ask_history record;
  EXPECT_EQ(after_ask(stub, record, signs, ask_of(failed, reverse, at(0), at(2), at(0))).step,
            next_step::ask_again);
  forget_address(signs, record);
  record = {};
  const ask_decision next =
      after_ask(stub, record, signs, ask_of(failed, reverse, at(100), at(102), at(100)));
  EXPECT_TRUE(next.refused);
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
    EXPECT_GE(stub.deadline, (stub.tries_keeping + 1) * stub.forward_wait);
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
  // No descriptor for a question: one fewer than went out, and no halving,
  // since descriptors do not come free in storms.
  const ask_decision no_descriptor{next_step::ask_again, {}, false, true};
  limit.after(no_descriptor, 64, at(9000));
  EXPECT_EQ(limit.now(), 63U);
}

}  // namespace
