// SPDX-License-Identifier: MIT
#include "lookup_pool.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>

#include "ending_signals.h"
#include "open_files.h"

namespace {

// Enough for the resolver, whose buffers are on the heap: glibc's resolver
// takes a few tens of KiB of stack at most.
constexpr std::size_t thread_stack_size = std::size_t{256} * 1024;

}  // namespace

lookup_pool::lookup_pool(const resolver& names, std::size_t most) : names_(names), most_(most) {
  results_.reserve(std::max<std::size_t>(most, 1));
  if (asks_inline()) return;
  const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) die_with_error("Can't make a lookup event", errno);
  event_fd_ = above_standard_streams(fd);
  threads_.reserve(most);
}

lookup_pool::~lookup_pool() {
  if (event_fd_ >= 0) close(event_fd_);
}

void lookup_pool::submit(const lookup_job& job) {
  if (asks_inline()) {
    host_name_buffer buffer;
    results_.push_back(ask(job, buffer));
    return;
  }
  bool start = false;
  {
    const std::lock_guard lock(mutex_);
    jobs_.push_back(job);
    start = idle_ < jobs_.size() && threads_.size() < most_;
  }
  if (start) start_thread();
  wake_.notify_one();
}

void lookup_pool::start_thread() {
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, thread_stack_size);
  // Counted idle before it runs, since it may take a job at once.
  {
    const std::lock_guard lock(mutex_);
    ++idle_;
  }
  pthread_t thread;
  // SIGPIPE blocked too, since the resolver writes to TCP sockets of its own.
  const int error = start_thread_without_signals(thread, &attributes, run, this);
  pthread_attr_destroy(&attributes);
  const std::lock_guard lock(mutex_);
  if (error == 0) {
    threads_.push_back(thread);
    return;
  }
  --idle_;
  // The threads that run take the jobs in turn, and the next job tries
  // again to start one: a failure may pass, as under a passing ulimit -u.
  if (threads_.empty()) die_with_error("Can't start a lookup thread", error);
}

void* lookup_pool::run(void* self) {
  static_cast<lookup_pool*>(self)->work();
  return nullptr;
}

void lookup_pool::work() {
  host_name_buffer buffer;
  for (;;) {
    lookup_job job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      if (stopping_) return;
      job = jobs_.front();
      jobs_.pop_front();
      --idle_;
    }
    const lookup_result result = ask(job, buffer);
    bool first = false;
    {
      const std::lock_guard lock(mutex_);
      first = results_.empty();
      results_.push_back(result);
      ++idle_;
    }
    // One signal for the results that come before the owner takes them: the
    // first one's is still unread. A full counter already says that results
    // wait.
    const std::uint64_t one = 1;
    if (first && write(event_fd_, &one, sizeof one) < 0) continue;
  }
}

lookup_result lookup_pool::ask(const lookup_job& job, host_name_buffer& buffer) const {
  lookup_result result;
  result.context = job.context;
  const trusted_answer answer = trusted_host_name(names_, job.address, buffer);
  result.ask = answer;
  result.ask.name = {};
  // A trusted name has at most 254 bytes.
  const std::size_t size = std::min(answer.name.size(), sizeof result.name - 1);
  if (size > 0) std::memcpy(result.name, answer.name.data(), size);
  result.name[size] = '\0';
  return result;
}

void lookup_pool::wake_owner() const {
  // A counter that is full already wakes the owner.
  const std::uint64_t one = 1;
  if (write(event_fd_, &one, sizeof one) < 0) return;
}

void lookup_pool::take_results(lookup_results& into) {
  into.clear();
  if (asks_inline()) {
    into.swap(results_);
    return;
  }
  // Emptied first: a result that comes after it signals again.
  if (std::uint64_t count = 0; read(event_fd_, &count, sizeof count) < 0) count = 0;
  const std::lock_guard lock(mutex_);
  into.swap(results_);
}

void lookup_pool::stop() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (const pthread_t thread : threads_) pthread_join(thread, nullptr);
  threads_.clear();
}

lookup_runner runner_of(lookup_pool& pool) {
  return {
      &pool,
      [](void* self, const lookup_job& job) { static_cast<lookup_pool*>(self)->submit(job); },
      [](void* self, lookup_results& into) { static_cast<lookup_pool*>(self)->take_results(into); },
      [](const void* self) { return static_cast<const lookup_pool*>(self)->asks_inline(); }};
}
