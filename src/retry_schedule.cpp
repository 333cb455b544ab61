// SPDX-License-Identifier: MIT
#include "retry_schedule.h"

#include <netinet/in.h>
#include <resolv.h>

#include <algorithm>
#include <initializer_list>
#include <iterator>
#include <numeric>
#include <utility>

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Waits after the Nth refusal in a row: soon, since the resolver takes
// questions again as soon as its own end.
constexpr milliseconds refusal_waits[] = {milliseconds(100), milliseconds(200), milliseconds(400)};
// After a time-out, the next ask goes this long after the lookup began: a
// late answer has reached a caching resolver's cache by then. The internet's
// slow servers answer within about three seconds.
constexpr milliseconds late_answer{3500};
// ... and at least this long after it ended.
constexpr milliseconds after_timeout{500};
// A front that gave up by itself keeps the failure about five seconds,
// counted in whole seconds from when it failed, which may be before the
// failure reached the stub.
constexpr milliseconds kept_failure{6000};
// A decision to give up for want of a sign is taken this much later.
constexpr milliseconds sign_grace{1000};
// A fast failure within this much of a refusal is taken for one.
constexpr milliseconds refusals_near{2000};
// A fast failure is a refusal when another address's failed fast within this
// much before it: dnsmasq past its forward limit refuses every question of a
// round at once, some milliseconds apart.
constexpr milliseconds storm_window{1000};
// An address's own fast failure is asked again this much later: a failure
// that the resolver keeps from another client's question may have lapsed.
constexpr milliseconds after_fast_failure{1000};

bool within_deadline(const schedule_settings& settings, const ask_history& history,
                     lookup_clock::time_point when) {
  return when <= history.first_ask + settings.deadline;
}

int tries_of(const ask_history& history) {
  return std::accumulate(
      std::begin(history.lookups), std::end(history.lookups), 0,
      [](int sum, const lookup_history& lookup) { return sum + lookup.tries(); });
}

// Whether an address other than `history`'s failed fast within
// `storm_window` before `ended`. If that one was taken for its address's own
// failure, it was the first refusal of a storm instead, and is no longer
// counted.
bool others_failed_fast(resolver_signs& signs, const ask_history& history,
                        lookup_clock::time_point ended) {
  fast_failure& other =
      signs.newest_fast.address != &history ? signs.newest_fast : signs.other_fast;
  if (other.address == nullptr || ended - other.ended >= storm_window) return false;
  if (other.own) {
    other.own = false;
    if (other.address->fast_failures > 0) --other.address->fast_failures;
  }
  return true;
}

// Notes the fast failure of `history` that ended at `ended`.
void note_fast_failure(resolver_signs& signs, ask_history& history, lookup_clock::time_point ended,
                       bool own) {
  if (signs.newest_fast.address != &history) signs.other_fast = signs.newest_fast;
  signs.newest_fast = {std::max(ended, signs.newest_fast.ended), &history, own};
}

}  // namespace

schedule_settings settings_for_stub(lookup_clock::duration timeout, int attempts, int servers,
                                    int search_names) {
  schedule_settings settings;
  settings.query_timeout = timeout;
  settings.refusal = std::min<lookup_clock::duration>(milliseconds(250), timeout / 4);
  servers = std::max(servers, 1);
  // glibc counts in whole seconds.
  const long whole = std::chrono::duration_cast<seconds>(timeout).count();
  lookup_clock::duration one_round = timeout;
  for (int i = 1; i < servers; ++i) one_round += seconds(std::max((whole << i) / servers, 1L));
  settings.reverse_wait = one_round * std::max(attempts, 1);
  settings.forward_wait = settings.reverse_wait * (1 + std::max(search_names, 0));
  // Room for every try that times out, one more of the forward check's own
  // among them, and the waits between them.
  settings.deadline = std::max<lookup_clock::duration>(
      settings.deadline,
      (settings.tries_keeping + 1) *
          (std::max(settings.reverse_wait, settings.forward_wait) + late_answer));
  return settings;
}

schedule_settings system_schedule_settings() {
  // glibc's defaults, should res_init() fail: 5 seconds, twice, one server.
  int retrans = RES_TIMEOUT;
  int retry = 2;
  int servers = 1;
  int search_names = 0;
  if (res_init() == 0) {
    retrans = std::max(_res.retrans, 1);
    retry = std::max(_res.retry, 1);
    servers = std::max(_res.nscount, 1);
    while (search_names < MAXDNSRCH && _res.dnsrch[search_names] != nullptr) ++search_names;
  }
  return settings_for_stub(seconds(retrans), retry, servers, search_names);
}

failure_kind classify(const schedule_settings& settings, const lookup_history& history,
                      lookup_clock::duration took) {
  if (took < settings.refusal) {
    return history.tries() > 0 ? failure_kind::kept : failure_kind::refused;
  }
  // A time-out waits the query's whole time-out; a little less when the
  // clock that timed it started late.
  if (took >= settings.query_timeout * 9 / 10) return failure_kind::timed_out;
  return failure_kind::gave_up;
}

ask_decision after_ask(const schedule_settings& settings, ask_history& history,
                       resolver_signs& signs, const ask_result& result) {
  const lookup_clock::time_point ended = result.ended;
  // The deadline runs from the first ask, whatever its answer.
  if (history.asks++ == 0) history.first_ask = result.asked;
  const auto taken = [&] {
    if (signs.refusing_since && *signs.refusing_since <= ended) signs.refusing_since.reset();
  };
  switch (result.outcome) {
    case lookup_outcome::found:
    case lookup_outcome::none:
      taken();
      return {next_step::done};
    case lookup_outcome::no_server:
      // Nothing can be asked: the machine's failure, not the address's.
      return {next_step::give_up};
    case lookup_outcome::no_descriptor: {
      // The machine's too: no try and no refusal, but asked again once fewer
      // are in flight. Alone in flight, it has no fewer to wait for.
      ask_decision decision{next_step::give_up, {}, false, true};
      if (history.asked_with > 1 && within_deadline(settings, history, ended)) {
        decision.step = next_step::ask_again;
        decision.when = ended;
      }
      return decision;
    }
    case lookup_outcome::may_pass:
      break;
  }
  lookup_history& lookup = history.lookups[static_cast<int>(result.decided_by)];
  failure_kind kind = classify(settings, lookup, ended - result.started);
  if (kind == failure_kind::refused || kind == failure_kind::kept) {
    const bool storm = others_failed_fast(signs, history, ended);
    note_fast_failure(signs, history, ended, kind == failure_kind::refused && !storm);
    if (kind == failure_kind::refused && !storm) {
      kind = failure_kind::failed_fast;
    } else if (kind == failure_kind::kept && storm && signs.last_refusal &&
               ended - *signs.last_refusal < refusals_near) {
      // In a storm near refusals, a fast failure is one more, whatever came
      // before it: dnsmasq refuses lookups that timed out before too.
      kind = failure_kind::refused;
    }
  }
  if (kind == failure_kind::refused) {
    signs.last_refusal = std::max(signs.last_refusal.value_or(ended), ended);
    if (!signs.refusing_since) signs.refusing_since = ended;
    const milliseconds wait = refusal_waits[std::min<std::size_t>(
        static_cast<std::size_t>(history.refused), std::size(refusal_waits) - 1)];
    ++history.refused;
    if (ended - *signs.refusing_since >= settings.refused_for ||
        ++history.refusals >= settings.most_refusals) {
      return {next_step::give_up, {}, true};
    }
    return {next_step::ask_again, ended + wait, true};
  }
  if (kind == failure_kind::failed_fast) {
    // The resolver answered, with a failure of the address's own: decided
    // once a storm has had a second to follow it.
    const lookup_clock::time_point when = ended + after_fast_failure;
    if (!within_deadline(settings, history, when)) return {next_step::give_up};
    if (++history.fast_failures >= settings.fast_failures) {
      history.storm_check = true;
      return {next_step::check_again, ended + storm_window};
    }
    return {next_step::ask_again, when};
  }
  // The resolver took the question.
  taken();
  history.refused = 0;
  ask_decision decision{next_step::ask_again};
  switch (kind) {
    case failure_kind::kept:
      signs.keeps_failures = true;
      decision.when = ended + kept_failure;
      break;
    case failure_kind::gave_up:
      signs.keeps_failures = true;
      ++lookup.slow_failures;
      decision.when = ended + kept_failure;
      break;
    case failure_kind::timed_out:
      ++lookup.timeouts;
      decision.when = std::max(result.started + late_answer, ended + after_timeout);
      break;
    case failure_kind::refused:
    case failure_kind::failed_fast:
      break;
  }
  // A front that keeps failures answers a slow name once its own failure has
  // lapsed, so the address's tries are counted over both lookups; until that
  // sign, each lookup's own. The lookup that failed gets `tries_unsure` of
  // its own all the same: behind unbound, a slow name's reverse lookup may
  // take three time-outs before its answer is cached, and the forward check
  // of that name then needs one ask to send its answer on the way and one to
  // find it in the cache.
  if (!within_deadline(settings, history, decision.when) ||
      (tries_of(history) >= settings.tries_keeping && lookup.tries() >= settings.tries_unsure)) {
    decision.step = next_step::give_up;
  } else if (!signs.keeps_failures && lookup.tries() >= settings.tries_unsure) {
    history.next_ask = decision.when;
    decision = {next_step::check_again, ended + sign_grace};
  }
  return decision;
}

void forget_address(resolver_signs& signs, const ask_history& history) {
  // Its failures stay another address's, whichever takes its record next.
  static ask_history answered;
  for (fast_failure* failure : {&signs.newest_fast, &signs.other_fast}) {
    if (failure->address == &history) *failure = {failure->ended, &answered, false};
  }
}

ask_decision check_again(const schedule_settings& settings, ask_history& history,
                         const resolver_signs& signs, lookup_clock::time_point now) {
  if (std::exchange(history.storm_check, false)) {
    if (history.fast_failures < settings.fast_failures && within_deadline(settings, history, now)) {
      return {next_step::ask_again, now};
    }
    return {next_step::give_up};
  }
  const lookup_clock::time_point when = std::max(now, history.next_ask);
  if (signs.keeps_failures && within_deadline(settings, history, when)) {
    return {next_step::ask_again, when};
  }
  return {next_step::give_up};
}
