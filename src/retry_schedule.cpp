// SPDX-License-Identifier: MIT
#include "retry_schedule.h"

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
// After a time-out, the next ask goes late_answer after the lookup began
// (stub_timing.h), and at least this long after it ended.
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
// dnsmasq past its limit refuses every new question until a forward it holds
// lapses, ten seconds after it was taken for a name never answered: for that
// long after a storm's newest refusal, an address refused then may be refused
// again alone. Two seconds more cover a stub that is slow to ask.
constexpr milliseconds storm_lasts{12000};
// An address's own fast failure is asked again this much later: a failure
// that the resolver keeps from another client's question may have lapsed.
constexpr milliseconds after_fast_failure{1000};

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

// The resolver took the question: it refuses no more, for now.
void note_taken(resolver_signs& signs, lookup_clock::time_point ended) {
  if (signs.refusing_since && *signs.refusing_since <= ended) signs.refusing_since.reset();
}

// No descriptor for the question: the machine's failure, no try and no
// refusal, but asked again once fewer are in flight. Alone in flight, it has
// no fewer to wait for.
ask_decision after_no_descriptor(const schedule_settings& settings, const ask_history& history,
                                 lookup_clock::time_point ended) {
  ask_decision decision{next_step::give_up, {}, false, true};
  if (history.asked_with > 1 && may_ask_again(settings, history, ended)) {
    decision.step = next_step::ask_again;
    decision.when = ended;
  }
  return decision;
}

// Whether the resolver, which refused the last ask of `history`, may still
// refuse it alone at `ended`: the storm it refused in has not long passed.
bool still_refused(const resolver_signs& signs, const ask_history& history,
                   lookup_clock::time_point ended) {
  return history.refused > 0 && signs.storm_refusal && ended - *signs.storm_refusal < storm_lasts;
}

// A fast failure (`refused` or `kept` by its time alone), told apart by what
// other addresses met just before, and by what the address met last: what it
// is then.
failure_kind judge_fast_failure(resolver_signs& signs, ask_history& history, failure_kind kind,
                                lookup_clock::time_point ended) {
  const bool storm = others_failed_fast(signs, history, ended);
  if (!storm && still_refused(signs, history, ended)) {
    note_fast_failure(signs, history, ended, false);
    return failure_kind::refused;
  }
  note_fast_failure(signs, history, ended, kind == failure_kind::refused && !storm);
  if (kind == failure_kind::refused && !storm) return failure_kind::failed_fast;
  if (kind == failure_kind::kept &&
      (!storm || !signs.last_refusal || ended - *signs.last_refusal >= refusals_near)) {
    return kind;
  }
  // In a storm a fast failure is a refusal, and so is one after a time-out
  // near refusals: dnsmasq refuses lookups that timed out before too.
  signs.storm_refusal = std::max(signs.storm_refusal.value_or(ended), ended);
  return failure_kind::refused;
}

ask_decision after_refusal(const schedule_settings& settings, ask_history& history,
                           resolver_signs& signs, lookup_clock::time_point ended) {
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

// The resolver answered, with a failure of the address's own: decided once a
// storm has had a second to follow it.
ask_decision after_own_fast_failure(const schedule_settings& settings, ask_history& history,
                                    lookup_clock::time_point ended) {
  const lookup_clock::time_point when = ended + after_fast_failure;
  if (!may_ask_again(settings, history, when)) return {next_step::give_up};
  if (++history.fast_failures >= settings.fast_failures) {
    history.storm_check = true;
    return {next_step::check_again, ended + storm_window};
  }
  return {next_step::ask_again, when};
}

// The resolver took the question, and `lookup` failed after a wait, or by a
// failure kept from such a wait.
ask_decision after_try(const schedule_settings& settings, ask_history& history,
                       resolver_signs& signs, const trusted_answer& result, failure_kind kind) {
  note_taken(signs, result.ended);
  history.refused = 0;
  history.last_failed = result.decided_by;
  lookup_history& lookup = history.lookups[static_cast<int>(result.decided_by)];
  ask_decision decision{next_step::ask_again};
  if (kind == failure_kind::timed_out) {
    ++lookup.timeouts;
    decision.when = std::max(result.started + late_answer, result.ended + after_timeout);
  } else {
    signs.keeps_failures = true;
    if (kind == failure_kind::gave_up) ++lookup.slow_failures;
    decision.when = result.ended + kept_failure;
  }
  if (!may_ask_again(settings, history, decision.when)) {
    decision.step = next_step::give_up;
  } else if (!signs.keeps_failures && lookup.tries() >= settings.tries_unsure) {
    history.next_ask = decision.when;
    decision = {next_step::check_again, result.ended + sign_grace};
  }
  return decision;
}

}  // namespace

bool may_ask_again(const schedule_settings& settings, const ask_history& history,
                   lookup_clock::time_point when) {
  if (when > history.first_ask + settings.deadline) return false;
  return tries_of(history) < settings.tries_keeping ||
         history.lookups[static_cast<int>(history.last_failed)].tries() < settings.tries_unsure;
}

failure_kind classify(const schedule_settings& settings, const lookup_history& history,
                      lookup_clock::duration took) {
  if (took < settings.refusal) {
    return history.tries() > 0 ? failure_kind::kept : failure_kind::refused;
  }
  if (took >= settings.query_timeout * timed_out_tenths / 10) return failure_kind::timed_out;
  return failure_kind::gave_up;
}

ask_decision after_ask(const schedule_settings& settings, ask_history& history,
                       resolver_signs& signs, const trusted_answer& result) {
  // The deadline runs from the first ask, whatever its answer.
  if (history.asks++ == 0) history.first_ask = result.asked;
  switch (result.outcome) {
    case lookup_outcome::found:
    case lookup_outcome::none:
      note_taken(signs, result.ended);
      return {next_step::done};
    case lookup_outcome::no_server:
      // Nothing can be asked: the machine's failure, not the address's.
      return {next_step::give_up};
    case lookup_outcome::no_descriptor:
      return after_no_descriptor(settings, history, result.ended);
    case lookup_outcome::may_pass:
      break;
  }
  const lookup_history& lookup = history.lookups[static_cast<int>(result.decided_by)];
  failure_kind kind = classify(settings, lookup, result.ended - result.started);
  if (kind == failure_kind::refused || kind == failure_kind::kept) {
    kind = judge_fast_failure(signs, history, kind, result.ended);
  }
  if (kind == failure_kind::refused) return after_refusal(settings, history, signs, result.ended);
  if (kind == failure_kind::failed_fast)
    return after_own_fast_failure(settings, history, result.ended);
  return after_try(settings, history, signs, result, kind);
}

void forget_address(resolver_signs& signs, const ask_history& history) {
  // Its failures stay another address's, whichever takes its record next.
  static ask_history answered;
  for (fast_failure* failure : {&signs.newest_fast, &signs.other_fast}) {
    if (failure->address == &history) *failure = {failure->ended, &answered, false};
  }
}

timer_decision on_timer(const schedule_settings& settings, ask_history& history,
                        const resolver_signs& signs, next_step due, lookup_clock::time_point now) {
  if (due == next_step::ask_again) return {timer_step::ask_now};
  if (std::exchange(history.storm_check, false)) {
    // A storm that followed has taken back one of its fast failures.
    if (history.fast_failures < settings.fast_failures && may_ask_again(settings, history, now)) {
      return {timer_step::ask_now};
    }
    return {timer_step::give_up};
  }
  // Its lookup has used the tries of a front that keeps no failures.
  const lookup_clock::time_point when = std::max(now, history.next_ask);
  if (!signs.keeps_failures || !may_ask_again(settings, history, when)) {
    return {timer_step::give_up};
  }
  if (when > now) return {timer_step::ask_at, when};
  return {timer_step::ask_now};
}
