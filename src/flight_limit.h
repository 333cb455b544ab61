// SPDX-License-Identifier: MIT
// How many questions addr2name-parallel keeps in flight: at most `most`, and never above what
// the resolver refused, or the machine had descriptors for. A refusal, or no
// descriptor, for a question that went out with N in flight (itself among
// them) brings it to N - 1 at most, down to one; and the
// first refusal in a second halves it, since dnsmasq's forwards are full of
// questions that the stub gave up on, which it holds for ten seconds. Every
// question the resolver takes adds one back, so the room that frees is taken
// again within a round of answers. (Growing only after a second without
// refusals, or by one a round, refuses far less, but was measured a quarter
// slower behind dnsmasq, which frees its forwards in bursts; a refusal costs
// it two milliseconds.)
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>

#include "retry_schedule.h"

class flight_limit {
 public:
  static constexpr lookup_clock::duration calm = std::chrono::seconds(1);

  // The first questions go out a few at a time, so that a large `most` does
  // not burst into a resolver faster than it reads them (dnsmasq then drops
  // some, which look like time-outs).
  static constexpr std::size_t first = 32;

  explicit flight_limit(std::size_t most) : most_(most), now_(std::min(most, first)) {}
  std::size_t now() const { return now_; }
  // After an ask that went out with `in_flight` questions in flight, itself
  // among them, and ended at `ended`.
  void after(const ask_decision& decision, std::size_t in_flight, lookup_clock::time_point ended) {
    if (!decision.refused && !decision.no_descriptor) {
      if (now_ < most_) ++now_;
      return;
    }
    std::size_t to = std::min(now_, in_flight - std::min<std::size_t>(in_flight, 1));
    // Descriptors are not freed in storms: one fewer is enough.
    if (decision.refused && (!halved_ || ended - last_halved_ >= calm)) {
      to = std::min(to, now_ / 2);
      last_halved_ = ended;
      halved_ = true;
    }
    now_ = std::max<std::size_t>(to, 1);
  }

 private:
  std::size_t most_;
  std::size_t now_;
  bool halved_ = false;
  lookup_clock::time_point last_halved_{};
};
