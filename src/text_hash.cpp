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
  const hash_key seed{
      static_cast<std::uint64_t>(now.tv_nsec) ^ static_cast<std::uint64_t>(now.tv_sec) << 32,
      static_cast<std::uint64_t>(getpid())};
  const std::uintptr_t places[] = {reinterpret_cast<std::uintptr_t>(&now),
                                   reinterpret_cast<std::uintptr_t>(&random_hash_key)};
  const std::string_view where(reinterpret_cast<const char*>(places), sizeof places);
  return {siphash_1_3(seed, where), siphash_1_3({seed.k1, seed.k0}, where)};
}

text_hasher keyed_hasher() { return {siphash_1_3, random_hash_key()}; }
