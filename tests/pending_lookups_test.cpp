// SPDX-License-Identifier: MIT
#include "pending_lookups.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "fakes.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// The fake clock, in milliseconds from its start.
long clock_ms = 0;
lookup_clock::time_point fake_now() { return lookup_clock::time_point(milliseconds(clock_ms)); }
lookup_clock::time_point at(long ms) { return lookup_clock::time_point(milliseconds(ms)); }

// A runner that keeps what it is asked, and hands back the results that the
// test gives it.
class fake_runner {
 public:
  struct ask {
    void* context;
    unsigned address;  // the last byte of 10.0.0.N
    long at_ms;
  };
  std::vector<ask> asks;  // every question, in order
  lookup_results due;     // for the next take_results()

  void submit(const lookup_job& job) {
    asks.push_back({job.context, ntohl(job.address.v4.s_addr) & 0xff, clock_ms});
  }
  void take_results(lookup_results& into) {
    into.clear();
    into.swap(due);
  }
  // As the loop takes it.
  lookup_runner runner() {
    return {this,
            [](void* self, const lookup_job& job) { static_cast<fake_runner*>(self)->submit(job); },
            [](void* self, lookup_results& into) {
              static_cast<fake_runner*>(self)->take_results(into);
            },
            [](const void*) { return false; }};
  }

  // Answers `question`: its lookup ran from its ask to `end_ms`.
  void answer(const ask& question, lookup_outcome outcome, long end_ms) {
    lookup_result result{};
    result.context = question.context;
    result.ask.outcome = outcome;
    result.ask.started = result.ask.asked = at(question.at_ms);
    result.ask.ended = at(end_ms);
    std::snprintf(result.name, sizeof result.name, "h%u.example", question.address);
    due.push_back(result);
  }
};

class PendingLookups : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_fakes();
    clock_ms = 0;
  }
  void TearDown() override { reset_fakes(); }

  // A new address 10.0.0.N, as the loop adds one.
  cache_entry* add(pending_lookups& lookups, unsigned n) {
    const std::string word = "10.0.0." + std::to_string(n);
    cache_entry* entry = hosts.add_pending(word, hosts.hash_of(word));
    host_address address;
    EXPECT_TRUE(hosts.to_address(word, address));
    lookups.add(entry, address);
    return entry;
  }
  // The loop's turn once the clock reads `ms`: results, timers, new asks.
  static void turn(pending_lookups& lookups, long ms) {
    clock_ms = ms;
    lookups.take_results();
    lookups.fire_timers();
    lookups.dispatch();
  }
  static std::vector<unsigned> asked(const fake_runner& runner) {
    std::vector<unsigned> order;
    for (const auto& a : runner.asks) order.push_back(a.address);
    return order;
  }

  // A stub that waits 1 s and asks once: failures under 250 ms are fast, and
  // from 900 ms on time-outs.
  const schedule_settings stub = settings_for_stub(seconds(1), 1);
  host_cache hosts{fake_resolver(), fake_allocator()};
  fake_runner runner;
};

TEST_F(PendingLookups, TimerFiresAtItsTime) {
  pending_lookups lookups(runner.runner(), hosts, stub, 8, fake_now);
  const cache_entry* entry = add(lookups, 1);
  lookups.dispatch();
  ASSERT_EQ(runner.asks.size(), 1U);
  EXPECT_FALSE(lookups.next_wake());
  // A time-out: asked again once a late answer has had 3.5 s to come.
  runner.answer(runner.asks[0], lookup_outcome::may_pass, 1000);
  turn(lookups, 1000);
  ASSERT_TRUE(lookups.next_wake());
  EXPECT_EQ(*lookups.next_wake(), at(3500));
  turn(lookups, 3499);
  EXPECT_EQ(runner.asks.size(), 1U);
  turn(lookups, 3500);
  ASSERT_EQ(runner.asks.size(), 2U);
  EXPECT_EQ(runner.asks[1].at_ms, 3500);
  runner.answer(runner.asks[1], lookup_outcome::found, 3530);
  turn(lookups, 3530);
  ASSERT_TRUE(entry->answered());
  EXPECT_EQ(entry->printed(), "h1.example");
  EXPECT_EQ(lookups.waiting(), 0U);
  EXPECT_EQ(lookups.counts().named, 1U);
  EXPECT_EQ(lookups.counts().lookups, 2U);
}

TEST_F(PendingLookups, AsksAgainGoBeforeFirstAsks) {
  // One question at a time: 1 times out, 2 is asked meanwhile, and when it
  // ends, 1's second ask goes before 3's first.
  pending_lookups lookups(runner.runner(), hosts, stub, 1, fake_now);
  for (unsigned n = 1; n <= 3; ++n) add(lookups, n);
  lookups.dispatch();
  runner.answer(runner.asks[0], lookup_outcome::may_pass, 1000);
  turn(lookups, 1000);
  ASSERT_EQ(asked(runner), (std::vector<unsigned>{1, 2}));
  turn(lookups, 3500);  // 1 is due, and waits for room
  runner.answer(runner.asks[1], lookup_outcome::found, 4000);
  turn(lookups, 4000);
  runner.answer(runner.asks[2], lookup_outcome::found, 4100);
  turn(lookups, 4100);
  EXPECT_EQ(asked(runner), (std::vector<unsigned>{1, 2, 1, 3}));
}

TEST_F(PendingLookups, ChecksAgainBySigns) {
  // Two time-outs of one lookup, behind a front not yet seen to keep
  // failures: decided a second later. By then another address's slow
  // failure (0.5 s: the front gave up by itself) may show that it keeps
  // them; then the address is asked again when its try said, and else given
  // up.
  for (const bool sign : {false, true}) {
    SCOPED_TRACE(sign ? "the front keeps failures" : "no sign");
    runner.asks.clear();
    clock_ms = 0;
    // Addresses of their own in each round: the cache is the test's.
    const unsigned first = sign ? 3 : 1;
    pending_lookups lookups(runner.runner(), hosts, stub, 8, fake_now);
    const cache_entry* entry = add(lookups, first);
    turn(lookups, 0);
    runner.answer(runner.asks[0], lookup_outcome::may_pass, 1000);
    turn(lookups, 3500);
    ASSERT_EQ(runner.asks.size(), 2U);
    runner.answer(runner.asks[1], lookup_outcome::may_pass, 4500);
    turn(lookups, 4500);
    ASSERT_EQ(*lookups.next_wake(), at(5500));
    if (sign) {
      add(lookups, first + 1);
      turn(lookups, 4600);
      runner.answer(runner.asks[2], lookup_outcome::may_pass, 5100);
      turn(lookups, 5100);
    }
    turn(lookups, 5500);
    if (!sign) {
      EXPECT_TRUE(entry->answered());
      EXPECT_EQ(entry->printed(), "10.0.0." + std::to_string(first));
      EXPECT_EQ(lookups.counts().given_up, 1U);
      continue;
    }
    // Asked at the time that its second time-out set: 3.5 s after that
    // ask began.
    EXPECT_FALSE(entry->answered());
    const std::size_t asks = runner.asks.size();
    turn(lookups, 7000 - 1);
    EXPECT_EQ(runner.asks.size(), asks);
    turn(lookups, 7000);
    ASSERT_EQ(runner.asks.size(), asks + 1);
    EXPECT_EQ(runner.asks.back().address, first);
  }
}

TEST_F(PendingLookups, FollowsTheFlightLimit) {
  pending_lookups lookups(runner.runner(), hosts, stub, 64, fake_now);
  for (unsigned n = 1; n <= 200; ++n) add(lookups, n % 250 + 1);
  lookups.dispatch();
  // The first questions go out a few at a time.
  EXPECT_EQ(lookups.in_flight(), flight_limit::first);
  // Each one taken adds one more, up to the most.
  for (std::size_t i = 0; i < flight_limit::first; ++i) {
    runner.answer(runner.asks[i], lookup_outcome::found, 30);
  }
  turn(lookups, 30);
  EXPECT_EQ(lookups.in_flight(), 64U);
  // A storm of refusals: fast failures of the last ten asked, at once. The
  // limit is halved, and no more go out while 54 are in flight.
  const std::size_t before = runner.asks.size();
  for (std::size_t i = before - 10; i < before; ++i) {
    runner.answer(runner.asks[i], lookup_outcome::may_pass, 31);
  }
  turn(lookups, 31);
  EXPECT_EQ(runner.asks.size(), before);
  EXPECT_EQ(lookups.in_flight(), 54U);
  // Each answer then gives one back: 32 + 30.
  for (std::size_t i = before - 64; i < before - 34; ++i) {
    runner.answer(runner.asks[i], lookup_outcome::found, 40);
  }
  turn(lookups, 40);
  EXPECT_EQ(lookups.in_flight(), 62U);
}

TEST_F(PendingLookups, EveryAddressEnds) {
  // Addresses that never get an answer, each in its own way, behind a
  // runner that ends each question as the address's kind says. Every one
  // ends no later than the deadline after its first ask, and one lookup's
  // wait and a timer's step after that.
  struct kind {
    const char* what;
    long first_takes_ms, takes_ms;
  };
  const kind kinds[] = {
      {"times out", 1000, 1000},
      {"fails fast, alone", 2, 2},
      {"the front gives up by itself", 500, 500},
      // Each outwaited: the deadline ends it.
      {"failures kept from a time-out", 1000, 2},
  };
  unsigned n = 0;
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.what);
    runner.asks.clear();
    clock_ms = 0;
    pending_lookups lookups(runner.runner(), hosts, stub, 8, fake_now);
    const cache_entry* entry = add(lookups, ++n);
    lookups.dispatch();
    std::size_t answered = 0;
    long ended_ms = -1;
    for (int step = 0; step < 1000 && ended_ms < 0; ++step) {
      // The next event: the question in flight ends, or a timer is due.
      long next = lookups.next_wake() ? (*lookups.next_wake() - at(0)) / milliseconds(1) : -1;
      if (answered < runner.asks.size()) {
        const auto& question = runner.asks[answered++];
        next = question.at_ms + (answered == 1 ? k.first_takes_ms : k.takes_ms);
        runner.answer(question, lookup_outcome::may_pass, next);
      }
      ASSERT_GE(next, clock_ms);
      turn(lookups, next);
      if (entry->answered()) ended_ms = clock_ms;
    }
    ASSERT_GE(ended_ms, 0);
    EXPECT_EQ(lookups.counts().given_up, 1U);
    const long deadline_ms = stub.deadline / milliseconds(1);
    EXPECT_LE(ended_ms, deadline_ms + stub.forward_wait / milliseconds(1) + 1000);
  }
}

TEST_F(PendingLookups, TimeOutGivesUpWhereverTheAddressIs) {
  // -t 2: each address is given up 2 s after its first ask, whether it is in
  // flight or waits for a timer; a late answer is ignored, and the record is
  // taken again only once it is out. A record taken again by another address
  // is not given up by the time-out of the one before.
  pending_lookups lookups(runner.runner(), hosts, stub, 8, fake_now, seconds(2));
  const cache_entry* in_flight = add(lookups, 1);
  const cache_entry* timing_out = add(lookups, 2);
  const cache_entry* answered = add(lookups, 3);
  lookups.dispatch();
  ASSERT_EQ(asked(runner), (std::vector<unsigned>{1, 2, 3}));
  runner.answer(runner.asks[2], lookup_outcome::found, 100);
  turn(lookups, 100);
  ASSERT_TRUE(answered->answered());
  // 4 takes the record of 3, and is asked at 150: its own time-out is at 2.15 s.
  const cache_entry* next = add(lookups, 4);
  turn(lookups, 150);
  runner.answer(runner.asks[1], lookup_outcome::may_pass, 1000);
  turn(lookups, 1000);
  turn(lookups, 2000);
  EXPECT_TRUE(in_flight->answered());
  EXPECT_EQ(in_flight->printed(), "10.0.0.1");
  EXPECT_TRUE(timing_out->answered());
  EXPECT_FALSE(next->answered());
  EXPECT_EQ(lookups.counts().given_up, 2U);
  EXPECT_EQ(lookups.waiting(), 1U);
  // Still in flight: 1 holds its place until its lookup returns.
  EXPECT_EQ(lookups.in_flight(), 2U);
  turn(lookups, 2150);
  EXPECT_TRUE(next->answered());
  EXPECT_EQ(lookups.waiting(), 0U);
  // 2's ask again is due at 3.5 s: it is not asked, and 1's late name is ignored.
  runner.answer(runner.asks[0], lookup_outcome::found, 3000);
  runner.answer(runner.asks[3], lookup_outcome::found, 3000);
  turn(lookups, 3500);
  EXPECT_EQ(runner.asks.size(), 4U);
  EXPECT_EQ(in_flight->printed(), "10.0.0.1");
  EXPECT_EQ(lookups.in_flight(), 0U);
  EXPECT_EQ(lookups.counts().named, 1U);
  EXPECT_FALSE(lookups.next_wake());
}

}  // namespace
