// SPDX-License-Identifier: MIT
#include "retry_schedule.h"

#include <netinet/in.h>
#include <resolv.h>

#include <algorithm>

namespace {

// The wait before the next ask after the Nth try that took its time: long
// enough for a late answer to reach a caching resolver, and then longer.
constexpr std::chrono::milliseconds try_waits[] = {std::chrono::milliseconds(2500),
                                                   std::chrono::milliseconds(2500),
                                                   std::chrono::milliseconds(3000)};
// The wait after the Nth failure that came back at once, doubling, so that a
// failure the resolver keeps for a few seconds is outlasted.
constexpr std::chrono::milliseconds first_fast_wait{500};
constexpr std::chrono::milliseconds longest_fast_wait{4000};

}  // namespace

schedule_settings settings_for_stub(lookup_clock::duration timeout, int attempts) {
  schedule_settings settings;
  settings.stub_timeout = timeout * std::max(attempts, 1);
  // Far faster than the shortest wait of the stub for one try.
  settings.fast_failure = timeout / 4;
  // Room for the tries that the stub gives up on, and the waits between them.
  settings.deadline = std::max<lookup_clock::duration>(
      settings.deadline, (settings.max_tries + 1) * settings.stub_timeout);
  return settings;
}

schedule_settings system_schedule_settings() {
  // glibc's defaults, should res_init() fail: 5 seconds, twice.
  int retrans = RES_TIMEOUT;
  int retry = 2;
  if (res_init() == 0) {
    retrans = std::max(_res.retrans, 1);
    retry = std::max(_res.retry, 1);
  }
  return settings_for_stub(std::chrono::seconds(retrans), retry);
}

ask_decision after_ask(const schedule_settings& settings, ask_history& history,
                       lookup_outcome outcome, lookup_clock::time_point started,
                       lookup_clock::time_point ended) {
  if (history.asks++ == 0) history.first_ask = started;
  if (outcome != lookup_outcome::may_pass) return {next_step::done};
  ask_decision decision{next_step::ask_again};
  lookup_clock::duration wait;
  if (ended - started < settings.fast_failure) {
    decision.overloaded = true;
    wait = std::min<lookup_clock::duration>(
        first_fast_wait * (1 << std::min(history.fast_failures, 4)), longest_fast_wait);
    ++history.fast_failures;
  } else {
    wait = try_waits[std::min<std::size_t>(history.tries, std::size(try_waits) - 1)];
    ++history.tries;
  }
  decision.when = ended + wait;
  if (history.tries >= settings.max_tries || history.asks >= settings.max_asks ||
      decision.when > history.first_ask + settings.deadline) {
    decision.step = next_step::give_up;
  }
  return decision;
}
