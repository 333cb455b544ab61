// SPDX-License-Identifier: MIT
#include "resolver.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "fakes.h"

namespace {

long ms_of(lookup_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// The schedule judges a failure by the lookup that failed and by how long
// that lookup took, so each lookup is timed on its own.
TEST(TrustedHostName, TimesTheLookupThatDecided) {
  struct timing_case {
    const char* address;
    lookup_outcome outcome;
    lookup_kind decided_by;
    long started_ms, ended_ms;
  };
  const timing_case cases[] = {
      {"192.0.2.7", lookup_outcome::found, lookup_kind::forward, 30, 50},
      {"192.0.2.8", lookup_outcome::none, lookup_kind::reverse, 0, 5},
      // A slow reverse answer, then a forward check that gets none yet.
      {"192.0.2.14", lookup_outcome::may_pass, lookup_kind::forward, 900, 1900},
      {"192.0.2.15", lookup_outcome::may_pass, lookup_kind::reverse, 0, 1000},
      // A name of the wrong form is decided by the reverse lookup alone.
      {"192.0.2.12", lookup_outcome::none, lookup_kind::reverse, 0, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    reset_fakes();
    dns().reverse = {{"192.0.2.7", "host.example"},
                     {"192.0.2.12", "bad\x1b[2Jname"},
                     {"192.0.2.14", "late.example"}};
    dns().forward = {{"host.example", "192.0.2.7"}, {"bad\x1b[2Jname", "192.0.2.12"}};
    dns().unanswered = {"192.0.2.15", "late.example"};
    dns().takes_ms = {{"192.0.2.7", 30},   {"host.example", 20},   {"192.0.2.8", 5},
                      {"192.0.2.14", 900}, {"late.example", 1000}, {"192.0.2.15", 1000},
                      {"192.0.2.12", 10}};
    in_addr address{};
    ASSERT_EQ(inet_aton(c.address, &address), 1);
    host_name_buffer buffer;
    const trusted_answer got = trusted_host_name(fake_resolver(), host_address(address), buffer);
    EXPECT_EQ(got.outcome, c.outcome);
    EXPECT_EQ(got.decided_by, c.decided_by);
    EXPECT_EQ(ms_of(got.started), c.started_ms);
    EXPECT_EQ(ms_of(got.ended), c.ended_ms);
    EXPECT_EQ(got.name, c.outcome == lookup_outcome::found ? "host.example" : "");
  }
  reset_fakes();
}

}  // namespace
