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
// RES_OPTIONS), and tells a definite answer from one that may still change:
// glibc gives TRY_AGAIN (EAI_AGAIN) alike for a time-out, a server failure and
// a refusal, any of which a later question may get past.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <string_view>

enum class lookup_outcome {
  found,     // a definite answer: the name, or that the name maps back
  none,      // a definite answer: no name, or a name that does not map back
  may_pass,  // no answer for now: a time-out, a server failure or a refusal
};

// Room for any name that a reverse lookup can give (NI_MAXHOST).
inline constexpr std::size_t host_name_room = 1025;
struct host_name_buffer {
  char text[host_name_room];
};

struct resolver {
  // The official name of `address` (network byte order). On `found`, `name`
  // holds it as a NUL-terminated text.
  lookup_outcome (*reverse)(in_addr address, host_name_buffer& name);
  // Whether a forward IPv4 lookup of `name` gives `address` among its
  // answers: `found` when it does, `none` when it definitely does not.
  lookup_outcome (*maps_to)(const char* name, in_addr address);
};

// getnameinfo() and getaddrinfo() of the platform.
resolver system_resolver();

struct trusted_answer {
  lookup_outcome outcome;
  std::string_view name;  // with `found`: the trusted name, in the caller's buffer
};

// The trusted host name of `address`: `found` with the name; `none` when it has
// no name or its name fails the checks; `may_pass` when either lookup had no
// answer yet. Asks `reverse` once, and `maps_to` at most once.
trusted_answer trusted_host_name(const resolver& names, in_addr address, host_name_buffer& buffer);
