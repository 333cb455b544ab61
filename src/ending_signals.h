// SPDX-License-Identifier: MIT
// The signals that stop a run, SIGINT, SIGTERM and SIGHUP, held off while
// output is written to a file, so that a run they end has written whole lines.
//
// Neither program catches them: each ends the run by its default action, and
// one that was ignored when the run started stays ignored, as nohup needs.
// Blocking changes neither. One that comes while they are held waits, pending,
// and ends the run the moment the hold is over. A hold is the calling
// thread's alone, and a signal sent to the process goes to any thread that
// does not block it, whose default action ends the whole process there and
// then: every other thread blocks them for good, from the mask it starts with
// (add_ending_signals).
#pragma once

#include <pthread.h>
#include <signal.h>

// Adds SIGINT, SIGTERM and SIGHUP to `set`.
void add_ending_signals(sigset_t& set);

// pthread_create(), the new thread starting with SIGPIPE and the signals
// above blocked, which it keeps: they are the owner's to take, between its
// writes. The caller's mask stays as it was. Returns pthread_create()'s result.
int start_thread_without_signals(pthread_t& thread, const pthread_attr_t* attributes,
                                 void* (*run)(void*), void* argument);

// While it lives, the calling thread blocks SIGINT, SIGTERM and SIGHUP, when
// `hold` is true; its end puts back the thread's mask as it was.
class ending_signals_held {
 public:
  explicit ending_signals_held(bool hold);
  ~ending_signals_held();
  ending_signals_held(const ending_signals_held&) = delete;
  ending_signals_held& operator=(const ending_signals_held&) = delete;

 private:
  bool held_;
  sigset_t saved_{};
};
