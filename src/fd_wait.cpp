// SPDX-License-Identifier: MIT
#include "fd_wait.h"

#include <poll.h>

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
