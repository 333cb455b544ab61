// SPDX-License-Identifier: MIT
#include "parallel_filter.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "address_scan.h"
#include "fakes.h"
#include "filter.h"
#include "line_split.h"
#include "stream_helpers.h"

namespace {

using namespace std::string_literals;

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

// The handover of lines between the threads: a log whose answers come in
// another order for each seed must come out as addr2name writes it, whatever
// the order. The resolver names 10.1.0.K h<K>.example, but for K a multiple
// of 7 (no name) and of 11 (a name that maps elsewhere); it knows no other
// address. Each of its questions waits a few microseconds that the seed and
// the question choose, so the lookup threads end in another order for each
// seed. It keeps no state but the seed, which is set between runs: any
// thread may ask it.
std::atomic<std::uint64_t> order_seed{0};

std::uint64_t mixed(std::uint64_t x) {
  // splitmix64's finalizer: every bit of the seed and the question moves the wait.
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// Waits 0 to 31 us, as the seed and `question` choose. Over the 10,000
// seeds, the reverse answers came in 9,087 orders with these waits, in 6,063
// with one seed for every run (the threads' own jitter) and in 364 with no
// wait. It spins: a sleep lasts at least the timer's slack of 50 us, and a
// yield costs a system call each time round.
void wait_as_seeded(std::uint64_t question) {
  const auto until = lookup_clock::now() +
                     std::chrono::microseconds(mixed(order_seed.load() ^ mixed(question)) % 32);
  while (lookup_clock::now() < until) {
  }
}

// K of 10.1.0.K, or 0 for any other address.
unsigned handover_host(const host_address& address) {
  const std::uint32_t value = ntohl(address.v4.s_addr);
  return address.family == AF_INET && (value >> 8) == 0x0a0100 ? value & 255 : 0;
}

lookup_outcome seeded_reverse(const host_address& address, host_name_buffer& name) {
  const unsigned k = handover_host(address);
  wait_as_seeded(k);
  if (k == 0 || k % 7 == 0) return lookup_outcome::none;
  std::snprintf(name.text, sizeof name.text, "%s", name_of(k).c_str());
  return lookup_outcome::found;
}

lookup_outcome seeded_maps_to(const char* name, const host_address& address) {
  const unsigned k = handover_host(address);
  wait_as_seeded(k + 256);
  return k != 0 && k % 11 != 0 && name == name_of(k) ? lookup_outcome::found : lookup_outcome::none;
}

// The cache's entries are never released (host_cache.h): this allocator
// frees them after each run. The owner's thread allocates them now; a lock
// lets the line workers do so too.
std::mutex handover_blocks_lock;
std::vector<void*> handover_blocks;  // guarded by handover_blocks_lock

void* handover_allocate(std::size_t size) {
  void* block = std::malloc(size);
  const std::lock_guard<std::mutex> hold(handover_blocks_lock);
  handover_blocks.push_back(block);
  return block;
}
void handover_release(void* block) {
  const std::lock_guard<std::mutex> hold(handover_blocks_lock);
  std::erase(handover_blocks, block);
  std::free(block);
}
void release_handover_blocks() {
  const std::lock_guard<std::mutex> hold(handover_blocks_lock);
  for (void* block : handover_blocks) std::free(block);
  handover_blocks.clear();
}

const resolver seeded_names{seeded_reverse, seeded_maps_to, real_now};
const cache_allocator handover_memory{handover_allocate, handover_release};

// 200 lines over 24 addresses, in lines of many kinds: a new address every
// eighth line, so that blocks all through the log wait for answers, and
// the others at random among those before it; lines longer than a block;
// several addresses in a line, and none; and a last line with no newline.
std::string handover_log() {
  std::mt19937 random(20261219);
  std::string text;
  unsigned known = 0;
  const auto address = [&](bool fresh) {
    if (fresh || known == 0) known = std::min(known + 1, 24U);
    return "10.1.0." + std::to_string(fresh ? known : 1 + random() % known);
  };
  for (int i = 0; i < 200; ++i) {
    const std::string first = address(i % 8 == 0);
    const std::string others[] = {address(false), address(false), address(false)};
    switch (i % 10) {
      case 0:
      case 1:
      case 2:
        text += first + " - - [19/Dec/2026:10:00:" + std::to_string(10 + i % 50) +
                " +0000] \"GET /" + std::to_string(i) + " HTTP/1.1\" 200 " +
                std::to_string(i * 37) + "\n";
        break;
      case 3:
        text += " \t" + first + " \t x  y\t \r\n";
        break;
      case 4:
        text += first + " from " + others[0] + " to " + others[1] + ":8080 [" + others[2] + "]\n";
        break;
      case 5:
        text += i % 20 == 5 ? "\n" : first + "\n";
        break;
      case 6:
        text += "plain words " + first + " after them\n";
        break;
      case 7:
        // 10.1.0.3 as inet_aton() reads it, as a first word; no address to -a.
        text += i % 20 == 7 ? "0x0a.1.0.3 hex\n" : first + "\tq\0nul\xff\n"s;
        break;
      case 8:
        text += i % 40 == 8 ? first + " " + std::string(600, 'q') + " " + others[0] + "\n"
                            : first + " x\n";
        break;
      case 9:
        text += "x" + first + " " + first + ".\n";
        break;
    }
  }
  return text + address(false) + " the last line, with no newline";
}

// What addr2name's own path writes for `log` behind seeded_names, line by
// line through the host cache, as filter_stream() writes a line; with -a,
// each address that address_scan.h finds in its place; with -k, a named
// address as NAME[ADDRESS].
std::string handover_reference(std::string_view log, bool anywhere, bool keep) {
  host_cache hosts(seeded_names, handover_memory);
  const auto shown = [&hosts, keep](std::string_view text) {
    const std::string_view name = hosts.lookup_host(text);
    return keep && name != text ? std::string(name) + "[" + std::string(text) + "]"
                                : std::string(name);
  };
  std::string out;
  while (!log.empty()) {
    const std::size_t end = std::min(log.find('\n'), log.size());
    const std::string_view line = log.substr(0, end);
    log.remove_prefix(std::min(end + 1, log.size()));
    if (!anywhere) {
      const line_fields fields = split_line(line);
      out += shown(fields.word);
      if (!fields.rest.empty()) {
        out += ' ';
        out += fields.rest;
      }
    } else {
      address_scan scan(line, false);
      std::size_t copied = 0;
      for (found_address found; scan.next(found); copied = found.end()) {
        out += line.substr(copied, found.offset - copied);
        out += shown(line.substr(found.offset, found.size));
      }
      out += line.substr(copied);
    }
    out += '\n';
  }
  release_handover_blocks();
  return out;
}

// What filter_files() writes for the FILE at `path` with `settings`.
std::string handover_run(const char* path, const parallel_settings& settings,
                         std::size_t output_bound) {
  const int out = memory_file("");
  EXPECT_GE(out, 0);
  host_cache hosts(seeded_names, handover_memory);
  const char* files[] = {path};
  {
    const file_size_bound bound(output_bound);
    EXPECT_EQ(filter_files(files, out, hosts, seeded_names, settings), 0);
  }
  std::string written = file_contents(out);
  close(out);
  release_handover_blocks();
  return written;
}

// The orders that a run tries: 10,000. A run takes about a millisecond,
// most of it the threads waking each other. Under AddressSanitizer and
// qemu-user it took four times that, and under ThreadSanitizer seven, most
// of it its shadow of each run's buffers: there a fifth of the seeds keeps
// the test to seconds.
#if defined(ADDR2NAME_SANITIZED) || defined(ADDR2NAME_EMULATED)
constexpr std::uint64_t handover_seeds = 2000;
#else
constexpr std::uint64_t handover_seeds = 10000;
#endif

TEST(ParallelFilter, WritesWhatAddr2nameWritesWhateverOrderTheAnswersComeIn) {
  const std::string log = handover_log();
  // The seeds' runs are checked against the reference of their case, which
  // is held to what addr2name itself writes for first words.
  const std::string first_words = handover_reference(log, false, false);
  {
    const int in = memory_file(log);
    const int out = memory_file("");
    ASSERT_TRUE(in >= 0 && out >= 0);
    host_cache hosts(seeded_names, handover_memory);
    {
      const file_size_bound bound(filter_output_bound(log));
      filter_stream(in, out, hosts);
    }
    EXPECT_TRUE(same_bytes(first_words, file_contents(out)));
    close(in);
    close(out);
    release_handover_blocks();
  }
  // The log in memory, named as a FILE.
  const int in = memfd_create("handover-log", 0);
  ASSERT_GE(in, 0);
  ASSERT_TRUE(write_everything(in, log));
  const std::string path = "/proc/self/fd/" + std::to_string(in);
  struct handover_case {
    const char* what;
    bool anywhere, keep;
    std::size_t line_workers, lookups;
    std::string expected = {};
  };
  handover_case cases[] = {
      {"first words", false, false, 2, 4},
      {"first words, -k", false, true, 4, 8},
      {"-a", true, false, 3, 4},
      {"-a -k", true, true, 2, 8},
  };
  for (handover_case& c : cases) c.expected = handover_reference(log, c.anywhere, c.keep);
  // Each case names addresses, and leaves as they stood those without a
  // name and those whose name maps elsewhere.
  for (const handover_case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_NE(c.expected.find(c.keep ? "h1.example[10.1.0.1] " : "h1.example "), std::string::npos);
    EXPECT_NE(c.expected.find("10.1.0.7 "), std::string::npos);
    EXPECT_EQ(c.expected.find("h7.example"), std::string::npos);
    EXPECT_EQ(c.expected.find("h11.example"), std::string::npos);
    EXPECT_EQ(c.expected.find(" from h") != std::string::npos, c.anywhere);
  }
  // Each case in turn, in blocks of 256 to 511 bytes as the seed chooses,
  // so that the edges of blocks fall all through the lines. A line written
  // before the answer of its address has come shows the address, or
  // whatever stands in for the answer, where h<K>.example belongs: every
  // eighth line brings a new address with a name, whose answer comes from a
  // lookup thread after a wait, so a block that goes out before its holes
  // are filled fails in the first seeds, and one that does only when an
  // answer comes late fails in the orders that make it late.
  int failed = 0;
  for (std::uint64_t seed = 0; seed < handover_seeds && failed < 3; ++seed) {
    const handover_case& c = cases[seed % std::size(cases)];
    parallel_settings settings;
    settings.lookups = c.lookups;
    settings.schedule = settings_for_stub(std::chrono::seconds(1), 1);
    settings.anywhere = c.anywhere;
    settings.keep_address = c.keep;
    settings.line_workers = c.line_workers;
    settings.block_size = 256 + mixed(seed) % 256;
    order_seed = seed;
    const std::string written = handover_run(path.c_str(), settings, 2 * c.expected.size());
    if (const testing::AssertionResult same = same_bytes(written, c.expected); !same) {
      ADD_FAILURE() << c.what << ", seed " << seed << ", blocks of " << settings.block_size
                    << " bytes: " << same.message();
      ++failed;
    }
  }
  close(in);
}

}  // namespace
