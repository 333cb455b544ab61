// SPDX-License-Identifier: MIT
#include "fd_wait.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

bool ready_to_retry(int fd, short events, int error_number) {
  if (error_number == EINTR) return true;
  if (error_number != EAGAIN && error_number != EWOULDBLOCK) return false;
  pollfd ready{fd, events, 0};
  while (poll(&ready, 1, -1) < 0) {
    // A poll that cannot wait leaves the call's own error to be reported.
    if (errno != EINTR) return false;
  }
  return true;
}

int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (const int error_number = errno; !ready_to_retry(fd, POLLOUT, error_number)) {
        return error_number;
      }
      continue;
    }
    // A write that takes nothing would take nothing again: the device is full.
    if (n == 0) return ENOSPC;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}
