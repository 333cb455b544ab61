// SPDX-License-Identifier: MIT
#include "parallel_filter.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "fakes.h"
#include "stream_helpers.h"

namespace {

// A resolver that takes `takes_at_once` questions at a time and refuses the
// others at once, as dnsmasq does past its forward limit; each question it
// takes is answered after 2 ms with the name h<N>.example.
std::atomic<int> in_flight{0};
std::atomic<int> refusals{0};
std::atomic<int> most_in_flight{0};
constexpr int takes_at_once = 4;

std::string name_of(unsigned k) {
  char name[32];
  std::snprintf(name, sizeof name, "h%u.example", k);
  return name;
}
std::string name_of(const host_address& address) {
  return name_of(ntohl(address.v4.s_addr) & 0xffff);
}

lookup_outcome refusing_reverse(const host_address& address, host_name_buffer& name) {
  const int now = in_flight.fetch_add(1) + 1;
  if (now > takes_at_once) {
    in_flight.fetch_sub(1);
    refusals.fetch_add(1);
    return lookup_outcome::may_pass;
  }
  int most = most_in_flight.load();
  while (now > most && !most_in_flight.compare_exchange_weak(most, now)) {
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  std::snprintf(name.text, sizeof name.text, "%s", name_of(address).c_str());
  in_flight.fetch_sub(1);
  return lookup_outcome::found;
}

lookup_outcome refusing_maps_to(const char* name, const host_address& address) {
  return name == name_of(address) ? lookup_outcome::found : lookup_outcome::none;
}

lookup_clock::time_point real_now() { return lookup_clock::now(); }

TEST(ParallelFilter, FollowsWhatTheResolverTakes) {
  // 300 distinct addresses at -j 64, behind a resolver that takes 4 at a
  // time: refusals are no tries, so every address is named, and what is in
  // flight comes down to what it takes, so most questions are not refused.
  reset_fakes();
  std::string text;
  std::string expected;
  for (int k = 1; k <= 300; ++k) {
    const std::string address = "10.0." + std::to_string(k >> 8) + "." + std::to_string(k & 255);
    text += address + " GET /" + std::to_string(k) + "\n";
    expected += name_of(static_cast<unsigned>(k)) + " GET /" + std::to_string(k) + "\n";
  }
  char path[] = "/tmp/parallel-filter-test.XXXXXX";
  const int in = mkstemp(path);
  ASSERT_GE(in, 0);
  ASSERT_TRUE(write_everything(in, text));
  close(in);
  const int out = memory_file("");
  ASSERT_GE(out, 0);
  const resolver names{refusing_reverse, refusing_maps_to, real_now};
  host_cache hosts(names, fake_allocator());
  parallel_settings settings;
  settings.lookups = 64;
  settings.schedule = settings_for_stub(std::chrono::seconds(1), 1);
  const char* files[] = {path};
  EXPECT_EQ(filter_files(files, out, hosts, names, settings), 0);
  unlink(path);
  EXPECT_TRUE(same_bytes(file_contents(out), expected));
  EXPECT_LE(most_in_flight.load(), takes_at_once);
  EXPECT_GT(refusals.load(), 0);
  // Every answer adds one back, which the next refusal takes: about one
  // refusal an address. Without following it, several an address.
  EXPECT_LT(refusals.load(), 600) << "refused " << refusals.load() << " times";
  close(out);
  reset_fakes();
}

}  // namespace
