// SPDX-License-Identifier: MIT
// The system resolver, behind a seam so that tests can fake and count its answers.
//
// A name is trusted only when it has the form of a host name (name_check.h),
// and a forward lookup of it gives back the address that was looked up
// (forward-confirmed reverse DNS). The form is checked first: a name that spells
// a numeric address would "confirm" itself without any question being asked.
// Both calls block until the resolver answers or gives up by its own rules
// (resolv.conf options, RES_OPTIONS).
#pragma once

#include <netinet/in.h>

#include <string_view>

struct resolver {
  // The official name of `address` (network byte order), or nullptr when the
  // resolver has none. The text stays valid until the next call of `reverse`.
  const char* (*reverse)(in_addr address);
  // Whether a forward IPv4 lookup of `name` gives `address` among its answers.
  bool (*maps_to)(const char* name, in_addr address);
};

// gethostbyaddr() and getaddrinfo() of the platform.
resolver system_resolver();

// The trusted host name of `address`, or an empty view when it has no name or
// its name fails the checks. Asks `reverse` once, and `maps_to` at most once.
std::string_view trusted_host_name(const resolver& names, in_addr address);
