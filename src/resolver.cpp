// SPDX-License-Identifier: MIT
#include "resolver.h"

#include <netdb.h>
#include <sys/socket.h>

#include <cstring>

#include "name_check.h"

namespace {

// What a failure of getnameinfo() or getaddrinfo() means for the question.
// Out of memory, out of descriptors and the like may pass as well.
lookup_outcome failure_outcome(int error) {
  switch (error) {
    case EAI_NONAME:
    case EAI_NODATA:
    case EAI_FAIL:      // NO_RECOVERY
    case EAI_OVERFLOW:  // a name longer than any host name
    case EAI_FAMILY:
      return lookup_outcome::none;
    default:
      return lookup_outcome::may_pass;
  }
}

lookup_outcome system_reverse(in_addr address, host_name_buffer& name) {
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_addr = address;
  // NI_NAMEREQD: no name is an answer of its own, not the address in digits.
  const int error = getnameinfo(reinterpret_cast<const sockaddr*>(&where), sizeof where, name.text,
                                sizeof name.text, nullptr, 0, NI_NAMEREQD);
  return error == 0 ? lookup_outcome::found : failure_outcome(error);
}

lookup_outcome system_maps_to(const char* name, in_addr address) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  // One answer per address rather than one per socket type.
  hints.ai_socktype = SOCK_STREAM;
  // No AI_ADDRCONFIG: a host with only loopback configured must still get answers.
  addrinfo* found = nullptr;
  if (const int error = getaddrinfo(name, nullptr, &hints, &found); error != 0) {
    return failure_outcome(error);
  }
  bool match = false;
  for (const addrinfo* a = found; a != nullptr && !match; a = a->ai_next) {
    if (a->ai_family != AF_INET || a->ai_addrlen < sizeof(sockaddr_in)) continue;
    sockaddr_in ipv4{};
    std::memcpy(&ipv4, a->ai_addr, sizeof ipv4);
    match = ipv4.sin_addr.s_addr == address.s_addr;
  }
  freeaddrinfo(found);
  return match ? lookup_outcome::found : lookup_outcome::none;
}

}  // namespace

resolver system_resolver() { return {system_reverse, system_maps_to}; }

trusted_answer trusted_host_name(const resolver& names, in_addr address, host_name_buffer& buffer) {
  if (const lookup_outcome got = names.reverse(address, buffer); got != lookup_outcome::found) {
    return {got, {}};
  }
  buffer.text[sizeof buffer.text - 1] = '\0';
  const std::string_view name = buffer.text;
  if (!is_host_name(name)) return {lookup_outcome::none, {}};
  const lookup_outcome confirmed = names.maps_to(buffer.text, address);
  if (confirmed != lookup_outcome::found) return {confirmed, {}};
  return {lookup_outcome::found, name};
}
