// SPDX-License-Identifier: MIT
#include "ending_signals.h"

#include <pthread.h>

#include <initializer_list>

void add_ending_signals(sigset_t& set) {
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, signal);
}

int start_thread_without_signals(pthread_t& thread, const pthread_attr_t* attributes,
                                 void* (*run)(void*), void* argument) {
  sigset_t blocked;
  sigset_t old;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGPIPE);
  add_ending_signals(blocked);
  pthread_sigmask(SIG_BLOCK, &blocked, &old);
  const int error = pthread_create(&thread, attributes, run, argument);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return error;
}

// pthread_sigmask() fails only for a bad `how`, which these are not.
ending_signals_held::ending_signals_held(bool hold) : held_(hold) {
  if (!held_) return;
  sigset_t ending;
  sigemptyset(&ending);
  add_ending_signals(ending);
  pthread_sigmask(SIG_BLOCK, &ending, &saved_);
}

ending_signals_held::~ending_signals_held() {
  if (held_) pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
}
