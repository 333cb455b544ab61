// SPDX-License-Identifier: MIT
#include "loop_wait.h"

#include <poll.h>

#include <cerrno>
#include <chrono>

#include "fatal.h"

// Turns the wake time into a poll() timeout and reports what is ready; a timeout or an
// interruption leaves both flags false.
ready_work wait_for_work(int results_fd, int input_fd, bool at_once,
                         std::optional<lookup_clock::time_point> wake,
                         lookup_clock::time_point now) {
  pollfd ready[2] = {{results_fd, POLLIN, 0}, {input_fd, POLLIN, 0}};
  int timeout = at_once ? 0 : -1;
  if (wake && timeout != 0) {
    const auto left = *wake - now;
    // Rounded up: 0.4 ms left waits 1 ms, where 0 would return before `wake`.
    timeout = left <= lookup_clock::duration::zero()
                  ? 0
                  : static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
  }
  if (poll(ready, input_fd >= 0 ? 2 : 1, timeout) < 0 && errno != EINTR) {
    die_with_error("Can't wait for input", errno);
  }
  // Any event on the input counts, since a closed pipe may give POLLHUP without POLLIN.
  return {(ready[0].revents & POLLIN) != 0, input_fd >= 0 && ready[1].revents != 0};
}
