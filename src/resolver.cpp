// SPDX-License-Identifier: MIT
#include "resolver.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <resolv.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>

#include "name_check.h"
#include "stub_timing.h"

namespace {

// How long a name server that listens has to answer the check before it
// counts as there: a refusal on loopback comes in microseconds.
constexpr int check_wait_ms = 50;

// Whether a send to a server failed because nothing can be reached there:
// nothing listens, no route leads there (an offline laptop), or the address
// cannot be used from here (IPv6 with no address of its own).
bool absent(int error_number) {
  return error_number == ECONNREFUSED || error_number == EHOSTUNREACH ||
         error_number == ENETUNREACH || error_number == EADDRNOTAVAIL;
}

// Whether a name server listens at `server`: a question with no name in it
// is sent, which a server answers with a format error or drops, and which
// comes back as "connection refused" where nothing listens.
bool listens(const sockaddr& server, socklen_t size) {
  const int fd = socket(server.sa_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // Out of descriptors, or no such family here: no finding, so the server
  // counts as there, unless the family itself cannot be used.
  if (fd < 0) return errno != EAFNOSUPPORT;
  bool there = true;
  // Id 0x4132, recursion desired, no question.
  const unsigned char header[12] = {0x41, 0x32, 0x01, 0x00};
  if (connect(fd, &server, size) != 0 || send(fd, header, sizeof header, 0) < 0) {
    there = !absent(errno);
  } else {
    pollfd ready{fd, POLLIN, 0};
    unsigned char answer[512];
    if (poll(&ready, 1, check_wait_ms) > 0 && recv(fd, answer, sizeof answer, 0) < 0) {
      there = !absent(errno);
    }
  }
  close(fd);
  return there;
}

// Whether no name server of resolv.conf listens: each is asked, IPv6 ones
// too, which glibc keeps apart from the IPv4 ones.
bool no_server_listens() {
  struct __res_state state {};
  if (res_ninit(&state) != 0) return false;
  bool none = state.nscount > 0;
  for (int i = 0; i < state.nscount && none; ++i) {
    const sockaddr_in6* ipv6 = state._u._ext.nsaddrs[i];
    if (state.nsaddr_list[i].sin_family == 0 && ipv6 != nullptr) {
      none = !listens(reinterpret_cast<const sockaddr&>(*ipv6), sizeof *ipv6);
    } else {
      none = !listens(reinterpret_cast<const sockaddr&>(state.nsaddr_list[i]),
                      sizeof state.nsaddr_list[i]);
    }
  }
  res_nclose(&state);
  return none;
}

// The one clock of the system resolver, which its `now` gives its callers.
lookup_clock::time_point system_now() { return lookup_clock::now(); }

std::atomic<lookup_clock::rep> last_check{std::numeric_limits<lookup_clock::rep>::min()};
std::atomic<bool> found_no_server{false};

// The finding of the last check, made again when it is older than the interval.
bool no_server_now() {
  const lookup_clock::rep now = system_now().time_since_epoch().count();
  lookup_clock::rep last = last_check.load();
  const lookup_clock::rep interval =
      std::chrono::duration_cast<lookup_clock::duration>(server_check_interval).count();
  if (last != std::numeric_limits<lookup_clock::rep>::min() && now - last < interval) {
    return found_no_server.load();
  }
  // One thread checks; the others take the last finding meanwhile.
  if (!last_check.compare_exchange_strong(last, now)) return found_no_server.load();
  const bool none = no_server_listens();
  found_no_server.store(none);
  return none;
}

// What a failure of getnameinfo() or getaddrinfo() means for the question,
// given when the lookup started.
lookup_outcome failure_outcome(int error, int error_number, lookup_clock::time_point started) {
  switch (error) {
    case EAI_NONAME:
    case EAI_NODATA:
    case EAI_FAIL:      // NO_RECOVERY
    case EAI_OVERFLOW:  // a name longer than any host name
    case EAI_FAMILY:
      return lookup_outcome::none;
    case EAI_SYSTEM:
      return error_number == EMFILE || error_number == ENFILE ? lookup_outcome::no_descriptor
                                                              : lookup_outcome::may_pass;
    case EAI_AGAIN:
      if (system_now() - started < instant_failure && no_server_now()) {
        return lookup_outcome::no_server;
      }
      return lookup_outcome::may_pass;
    default:
      return lookup_outcome::may_pass;
  }
}

lookup_outcome system_reverse(const host_address& address, host_name_buffer& name) {
  const lookup_clock::time_point started = system_now();
  sockaddr_in ipv4{};
  sockaddr_in6 ipv6{};
  const sockaddr* where = reinterpret_cast<const sockaddr*>(&ipv4);
  socklen_t size = sizeof ipv4;
  if (address.family == AF_INET6) {
    ipv6.sin6_family = AF_INET6;
    ipv6.sin6_addr = address.v6;
    where = reinterpret_cast<const sockaddr*>(&ipv6);
    size = sizeof ipv6;
  } else {
    ipv4.sin_family = AF_INET;
    ipv4.sin_addr = address.v4;
  }
  // NI_NAMEREQD: no name is an answer of its own, not the address in digits.
  const int error = getnameinfo(where, size, name.text, sizeof name.text, nullptr, 0, NI_NAMEREQD);
  return error == 0 ? lookup_outcome::found : failure_outcome(error, errno, started);
}

// Whether `answer`, one of getaddrinfo()'s, is `address`.
bool is_address(const addrinfo& answer, const host_address& address) {
  if (answer.ai_family != address.family) return false;
  if (address.family == AF_INET6) {
    if (answer.ai_addrlen < sizeof(sockaddr_in6)) return false;
    sockaddr_in6 ipv6{};
    std::memcpy(&ipv6, answer.ai_addr, sizeof ipv6);
    return std::memcmp(&ipv6.sin6_addr, &address.v6, sizeof address.v6) == 0;
  }
  if (answer.ai_addrlen < sizeof(sockaddr_in)) return false;
  sockaddr_in ipv4{};
  std::memcpy(&ipv4, answer.ai_addr, sizeof ipv4);
  return ipv4.sin_addr.s_addr == address.v4.s_addr;
}

lookup_outcome system_maps_to(const char* name, const host_address& address) {
  const lookup_clock::time_point started = system_now();
  addrinfo hints{};
  // A records for IPv4, AAAA for IPv6, and no IPv4 answers mapped into IPv6
  // (no AI_V4MAPPED): an IPv6 address holds only where AAAA holds it.
  hints.ai_family = address.family;
  // One answer per address rather than one per socket type.
  hints.ai_socktype = SOCK_STREAM;
  // No AI_ADDRCONFIG: a host with only loopback configured must still get answers.
  addrinfo* found = nullptr;
  if (const int error = getaddrinfo(name, nullptr, &hints, &found); error != 0) {
    return failure_outcome(error, errno, started);
  }
  bool match = false;
  for (const addrinfo* a = found; a != nullptr && !match; a = a->ai_next) {
    match = is_address(*a, address);
  }
  freeaddrinfo(found);
  return match ? lookup_outcome::found : lookup_outcome::none;
}

}  // namespace

resolver system_resolver() { return {system_reverse, system_maps_to, system_now}; }

trusted_answer trusted_host_name(const resolver& names, const host_address& address,
                                 host_name_buffer& buffer) {
  trusted_answer answer{lookup_outcome::none, {}, lookup_kind::reverse, names.now(), {}};
  answer.asked = answer.started;
  answer.outcome = names.reverse(address, buffer);
  answer.ended = names.now();
  if (answer.outcome != lookup_outcome::found) return answer;
  buffer.text[sizeof buffer.text - 1] = '\0';
  const std::string_view name = buffer.text;
  if (!is_host_name(name)) {
    answer.outcome = lookup_outcome::none;
    return answer;
  }
  answer.decided_by = lookup_kind::forward;
  answer.started = answer.ended;
  answer.outcome = names.maps_to(buffer.text, address);
  answer.ended = names.now();
  if (answer.outcome == lookup_outcome::found) answer.name = name;
  return answer;
}
