// SPDX-License-Identifier: MIT
// Retrying a read or write that did not fail for good.
//
// A signal can interrupt a call (EINTR), and a pipe or socket that a parent
// handed over with O_NONBLOCK set makes a call that would have to wait fail
// with EAGAIN. Neither is an error of the stream: the caller waits here until
// the descriptor is ready, and tries again.
#pragma once

#include <string_view>

// Whether a read or write on `fd` that failed with `error_number` is to be
// tried again. For EAGAIN it first blocks until `fd` is ready for `events`
// (POLLIN or POLLOUT), or has an error or a hang-up that the next call meets.
bool ready_to_retry(int fd, short events, int error_number);

// Writes all of `bytes` to `fd`, carrying on after short writes and waiting
// out those that are to be retried. Returns 0, or the errno of the write that
// failed; a write that takes nothing fails as a full device does (ENOSPC).
int write_all(int fd, std::string_view bytes);
