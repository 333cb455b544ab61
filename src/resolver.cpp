// SPDX-License-Identifier: MIT
#include "resolver.h"

#include <netdb.h>
#include <sys/socket.h>

#include <cstring>

#include "name_check.h"

namespace {

const char* system_reverse(in_addr address) {
  const hostent* host = gethostbyaddr(&address, sizeof address, AF_INET);
  return host != nullptr ? host->h_name : nullptr;
}

bool system_maps_to(const char* name, in_addr address) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  // One answer per address rather than one per socket type.
  hints.ai_socktype = SOCK_STREAM;
  // No AI_ADDRCONFIG: a host with only loopback configured must still get answers.
  addrinfo* found = nullptr;
  if (getaddrinfo(name, nullptr, &hints, &found) != 0) return false;
  bool match = false;
  for (const addrinfo* a = found; a != nullptr && !match; a = a->ai_next) {
    if (a->ai_family != AF_INET || a->ai_addrlen < sizeof(sockaddr_in)) continue;
    sockaddr_in ipv4{};
    std::memcpy(&ipv4, a->ai_addr, sizeof ipv4);
    match = ipv4.sin_addr.s_addr == address.s_addr;
  }
  freeaddrinfo(found);
  return match;
}

}  // namespace

resolver system_resolver() { return {system_reverse, system_maps_to}; }

std::string_view trusted_host_name(const resolver& names, in_addr address) {
  const char* name = names.reverse(address);
  if (name == nullptr || !is_host_name(name)) return {};
  if (!names.maps_to(name, address)) return {};
  return name;
}
