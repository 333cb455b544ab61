// SPDX-License-Identifier: MIT
#include "text_hash.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

bool read_random_device(void* buffer, std::size_t size) {
  int fd = -1;
  for (int tries = 0; fd < 0 && tries < random_tries; ++tries) {
    fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0 && errno != EINTR) return false;
  }
  if (fd < 0) return false;
  auto* bytes = static_cast<unsigned char*>(buffer);
  std::size_t got = 0;
  for (int tries = 0; got < size && tries < random_tries; ++tries) {
    const ssize_t n = read(fd, bytes + got, size - got);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  close(fd);
  return got == size;
}

hash_key random_hash_key(random_source source, device_source device) {
  hash_key key{};
  auto* bytes = reinterpret_cast<unsigned char*>(&key);
  std::size_t got = 0;
  // Without waiting for the kernel's pool, which early in boot may not be
  // ready yet; and a call that a signal interrupts every time must not spin.
  for (int tries = 0; got < sizeof key && tries < random_tries; ++tries) {
    const ssize_t n = source(bytes + got, sizeof key - got, GRND_NONBLOCK);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  if (got == sizeof key) return key;
  // No getrandom(): a kernel before 3.17, a sandbox that forbids the call, or
  // a pool that is not ready yet. The device gives bytes as good.
  if (device(&key, sizeof key)) return key;
  // Neither: what an outsider cannot know in advance stands in, the clock to
  // the nanosecond, the process id and where the stack and this code were put.
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return {static_cast<std::uint64_t>(now.tv_nsec) ^ static_cast<std::uint64_t>(now.tv_sec) << 32 ^
              reinterpret_cast<std::uintptr_t>(&now),
          static_cast<std::uint64_t>(getpid()) ^ reinterpret_cast<std::uintptr_t>(&keyed_hasher)};
}

text_hasher keyed_hasher() { return {siphash_1_3, random_hash_key(getrandom)}; }
