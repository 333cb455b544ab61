// SPDX-License-Identifier: MIT
// Test doubles: a resolver that answers from tables and counts what it is
// asked, and an allocator that can fail its Nth request and frees everything
// it handed out when a test is over.
#pragma once

#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "host_cache.h"
#include "resolver.h"

struct fake_dns {
  // Addresses as inet_ntop() writes them: dotted for IPv4.
  std::map<std::string, std::string> reverse;  // dotted address -> name
  std::map<std::string, std::string> forward;  // name -> dotted address
  // Dotted addresses and names whose questions get no answer for now.
  std::set<std::string> unanswered;
  // How long the question of a dotted address or a name takes, in
  // milliseconds of the fake clock, which each question moves on.
  std::map<std::string, long> takes_ms;
  long clock_ms = 0;
  std::vector<std::string> reverse_asked;  // dotted addresses, in order
  std::vector<std::string> forward_asked;  // names, in order
};

// The tables behind fake_resolver(); cleared by reset_fakes().
fake_dns& dns();
resolver fake_resolver();

struct fake_memory {
  std::size_t fail_at = 0;  // 1-based number of the request to fail; 0 for none
  std::size_t requests = 0;
  std::vector<void*> blocks;
};

fake_memory& memory();
cache_allocator fake_allocator();

// Frees every block still held and clears both fakes.
void reset_fakes();
