// SPDX-License-Identifier: MIT
// The system resolver, behind a seam so that tests can fake and count its answers.
//
// A name is trusted only when it has the form of a host name (name_check.h),
// and a forward lookup of it gives back the address that was looked up
// (forward-confirmed reverse DNS). The form is checked first: a name that spells
// a numeric address would "confirm" itself without any question being asked.
//
// Every call is re-entrant: it keeps its state in the buffer its caller hands
// it, so that lookups can run on many threads at once. Each blocks until the
// resolver answers or gives up by its own rules (resolv.conf options,
// RES_OPTIONS), and says whose a failure is:
// - the address's: a definite answer (`none`);
// - the resolver's (`may_pass`): glibc gives TRY_AGAIN (EAI_AGAIN) alike for a
//   time-out, a server failure and a refusal, any of which a later question
//   may get past; how long the lookup took tells them apart (retry_schedule.h),
//   so each lookup is timed on its own;
// - the machine's: no name server listens (`no_server`), or no descriptor is
//   left for the question (`no_descriptor`).
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <string_view>

using lookup_clock = std::chrono::steady_clock;

enum class lookup_outcome {
  found,          // a definite answer: the name, or that the name maps back
  none,           // a definite answer: no name, or a name that does not map back
  may_pass,       // no answer for now: a time-out, a server failure or a refusal
  no_server,      // no name server listens: the question was never asked
  no_descriptor,  // the process or the system is out of descriptors (EMFILE, ENFILE)
};

// Room for any name that a reverse lookup can give (NI_MAXHOST).
inline constexpr std::size_t host_name_room = 1025;
struct host_name_buffer {
  char text[host_name_room];
};

// An address of either family, in network byte order.
struct host_address {
  int family = AF_INET;  // AF_INET or AF_INET6
  in_addr v4{};          // with AF_INET
  in6_addr v6{};         // with AF_INET6

  host_address() = default;
  explicit host_address(in_addr ipv4) : v4(ipv4) {}
  explicit host_address(const in6_addr& ipv6) : family(AF_INET6), v6(ipv6) {}
};

// The address that an IPv6 value is named as: an IPv4 address mapped into
// IPv6 (::ffff:a.b.c.d) is its IPv4 address, asked about in in-addr.arpa and
// confirmed by A records; any other value is itself.
inline host_address named_address(const in6_addr& ipv6) {
  if (!IN6_IS_ADDR_V4MAPPED(&ipv6)) return host_address(ipv6);
  in_addr ipv4;
  std::memcpy(&ipv4, &ipv6.s6_addr[12], sizeof ipv4);
  return host_address(ipv4);
}

struct resolver {
  // The official name of `address`. On `found`, `name` holds it as a
  // NUL-terminated text.
  lookup_outcome (*reverse)(const host_address& address, host_name_buffer& name);
  // Whether a forward lookup of `name` in the family of `address` (A or AAAA
  // records) gives `address` among its answers: `found` when it does, `none`
  // when it definitely does not.
  lookup_outcome (*maps_to)(const char* name, const host_address& address);
  // The clock that times each lookup.
  lookup_clock::time_point (*now)();
};

// getnameinfo() and getaddrinfo() of the platform, timed by the steady clock.
// A failure of either that comes back far faster than any time-out is
// checked for the machine's: whether any of resolv.conf's name servers, IPv4
// or IPv6, listens, found by a question with no name in it (which no server
// passes on). Only such a failure is checked. A server counts as
// absent when that question gets "connection refused", "host unreachable",
// "network unreachable" or "address not available" back, and there is no
// server when every one is absent. One thread checks at a time, at most once
// every `server_check_interval`; the others take its finding.
resolver system_resolver();
inline constexpr std::chrono::milliseconds server_check_interval{500};

enum class lookup_kind { reverse, forward };

struct trusted_answer {
  lookup_outcome outcome;
  std::string_view name;  // with `found`: the trusted name, in the caller's buffer
  // The lookup that decided the outcome (the forward one once the reverse
  // one gave a name of the right form), and when it started and ended.
  lookup_kind decided_by = lookup_kind::reverse;
  lookup_clock::time_point started{}, ended{};
  lookup_clock::time_point asked{};  // when the reverse lookup began
};

// The trusted host name of `address`: `found` with the name; `none` when it has
// no name or its name fails the checks; otherwise the failure of the lookup
// that had no answer. Asks `reverse` once, and `maps_to` at most once, and
// reads the time from `names.now`.
trusted_answer trusted_host_name(const resolver& names, const host_address& address,
                                 host_name_buffer& buffer);
