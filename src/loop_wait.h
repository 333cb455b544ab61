// SPDX-License-Identifier: MIT
// The one poll() of addr2name-parallel's loop: for lookups that have ended,
// for input, and for a time.
#pragma once

#include <optional>

#include "resolver.h"

struct ready_work {
  bool results = false;  // lookups have ended
  bool input = false;    // input can be read
};

// Waits until `results_fd` is readable, or `input_fd` is (unless it is -1),
// or `wake` has come (none: no time), `now` being the time; not at all with
// `at_once`. Ends the run when poll() fails, an interruption aside.
ready_work wait_for_work(int results_fd, int input_fd, bool at_once,
                         std::optional<lookup_clock::time_point> wake,
                         lookup_clock::time_point now);
