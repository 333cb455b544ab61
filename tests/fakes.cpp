// SPDX-License-Identifier: MIT
#include "fakes.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

// Answers lookups, time and allocation requests from two shared globals, which tests fill and
// inspect through dns() and memory(). A lookup records its question, moves the fake clock on, and
// only then picks its answer.
fake_dns the_dns;
fake_memory the_memory;

// The address as inet_ntop() writes it: dotted for IPv4.
std::string dotted(const host_address& address) {
  char text[INET6_ADDRSTRLEN];
  const void* bytes = address.family == AF_INET6 ? static_cast<const void*>(&address.v6)
                                                 : static_cast<const void*>(&address.v4);
  return inet_ntop(address.family, bytes, text, sizeof text);
}

// Runs before the answer is chosen, so unanswered questions cost time too; one without an entry
// takes none.
void take_time(const std::string& question) {
  if (const auto takes = the_dns.takes_ms.find(question); takes != the_dns.takes_ms.end()) {
    the_dns.clock_ms += takes->second;
  }
}

lookup_outcome fake_reverse(const host_address& address, host_name_buffer& name) {
  const std::string text = dotted(address);
  the_dns.reverse_asked.push_back(text);
  take_time(text);
  // Checked before the table, so an entry in both gives may_pass.
  if (the_dns.unanswered.contains(text)) return lookup_outcome::may_pass;
  const auto found = the_dns.reverse.find(text);
  if (found == the_dns.reverse.end()) return lookup_outcome::none;
  // Cuts a long name to leave room for the terminating NUL.
  const std::size_t size = std::min(found->second.size(), sizeof name.text - 1);
  std::memcpy(name.text, found->second.data(), size);
  name.text[size] = '\0';
  return lookup_outcome::found;
}

lookup_outcome fake_maps_to(const char* name, const host_address& address) {
  the_dns.forward_asked.emplace_back(name);
  take_time(name);
  if (the_dns.unanswered.contains(name)) return lookup_outcome::may_pass;
  const auto found = the_dns.forward.find(name);
  // Compares text, so the table must spell addresses as inet_ntop() does.
  return found != the_dns.forward.end() && found->second == dotted(address) ? lookup_outcome::found
                                                                            : lookup_outcome::none;
}

lookup_clock::time_point fake_now() {
  return lookup_clock::time_point(std::chrono::milliseconds(the_dns.clock_ms));
}

void* fake_allocate(std::size_t size) {
  // Failed requests count too: with fail_at 4, the fourth fails and the fifth succeeds. Counting
  // starts at 1, so 0 fails none.
  if (++the_memory.requests == the_memory.fail_at) return nullptr;
  void* block = std::malloc(size);
  the_memory.blocks.push_back(block);
  return block;
}

void fake_release(void* block) {
  auto& blocks = the_memory.blocks;
  // The block must still be listed, since erasing end() is undefined.
  blocks.erase(std::find(blocks.begin(), blocks.end(), block));
  std::free(block);
}

}  // namespace

fake_dns& dns() { return the_dns; }
resolver fake_resolver() { return {fake_reverse, fake_maps_to, fake_now}; }
fake_memory& memory() { return the_memory; }
cache_allocator fake_allocator() { return {fake_allocate, fake_release}; }

void reset_fakes() {
  // Frees before clearing the list, which holds the pointers.
  for (void* block : the_memory.blocks) std::free(block);
  the_memory = {};
  the_dns = {};
}
