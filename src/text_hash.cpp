// SPDX-License-Identifier: MIT
#include "text_hash.h"

#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

hash_key random_hash_key() {
  hash_key key{};
  auto* bytes = reinterpret_cast<unsigned char*>(&key);
  std::size_t got = 0;
  while (got < sizeof key) {
    const ssize_t n = getrandom(bytes + got, sizeof key - got, 0);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  if (got == sizeof key) return key;
  // No getrandom(): a kernel before 3.17, or a sandbox that forbids the call.
  // Then what an outsider cannot know in advance stands in: the clock to the
  // nanosecond, the process id and where the stack and this code were put.
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return {
      static_cast<std::uint64_t>(now.tv_nsec) ^ static_cast<std::uint64_t>(now.tv_sec) << 32 ^
          reinterpret_cast<std::uintptr_t>(&now),
      static_cast<std::uint64_t>(getpid()) ^ reinterpret_cast<std::uintptr_t>(&random_hash_key)};
}

text_hasher keyed_hasher() { return {siphash_1_3, random_hash_key()}; }
