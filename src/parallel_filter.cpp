// SPDX-License-Identifier: MIT
#include "parallel_filter.h"

#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "block_pipeline.h"
#include "fatal.h"
#include "filter.h"
#include "held_lines.h"
#include "input_files.h"
#include "line_handler.h"
#include "line_split.h"
#include "lookup_pool.h"
#include "loop_wait.h"
#include "output_buffer.h"
#include "pending_lookups.h"
#include "progress.h"

namespace {

class parallel_run {
 public:
  parallel_run(std::span<const char* const> files, int out_fd, host_cache& hosts,
               const resolver& names, const parallel_settings& settings)
      : settings_(settings),
        out_(out_fd, default_block_size),
        names_(names),
        held_(settings.keep_address),
        pool_(names, settings.lookups),
        lookups_(runner_of(pool_), hosts, settings.schedule, settings.lookups, names.now,
                 settings.timeout),
        input_(files,
               {settings.closed_streams, pool_.asks_inline(), before_file_message, this,
                is_store_file},
               uses_blocks() ? settings.block_size : default_block_size),
        lines_(hosts, lookups_, held_, out_, settings.anywhere) {
    if (uses_blocks()) {
      blocks_.emplace(
          hosts, lookups_,
          block_pipeline::settings{settings.line_workers, settings.block_size, settings.held_cap,
                                   settings.anywhere, settings.keep_address, wake_owner, &pool_});
      // No line thread could start: the loop does the line work itself.
      if (blocks_->workers() == 0) blocks_.reset();
    }
    if (settings.progress) {
      // Lookups on this thread have no descriptor to spare for the meter.
      progress_.emplace(settings.progress_fd, settings.progress_live, names_.now(),
                        !pool_.asks_inline());
      report_after_exit(summarize_at_exit, this);
      input_.own_descriptor(progress_->own_descriptor());
    }
    input_.own_descriptor(pool_.ready());
    lookups_.use_store(settings.store, settings.cache_only);
    if (settings.store != nullptr) {
      for (const int fd : settings.store->descriptors()) input_.own_descriptor(fd);
    }
    // On this thread a question blocks: what is final goes out first.
    lookups_.before_blocking([](void* out) { static_cast<output_buffer*>(out)->flush(); }, &out_);
    write_out_before_exit(write_out_at_exit, this);
  }
  ~parallel_run() {
    write_out_before_exit(nullptr, nullptr);
    report_after_exit(nullptr, nullptr);
  }
  parallel_run(const parallel_run&) = delete;
  parallel_run& operator=(const parallel_run&) = delete;

  int run() {
    input_.start();
    if (blocks_) {
      run_blocks();
    } else {
      run_lines();
    }
    return finish();
  }

 private:
  // The line work on the workers' threads, which the lookups' event wakes
  // the loop for too.
  bool uses_blocks() const { return settings_.line_workers > 0 && !pool_.asks_inline(); }
  static void wake_owner(void* pool) { static_cast<const lookup_pool*>(pool)->wake_owner(); }

  // The loop with the line work on the owner's thread.
  void run_lines() {
    for (;;) {
      take_lines();
      lookups_.dispatch();
      held_.release(out_);
      if (input_.done() && lookups_.waiting() == 0) break;
      // Lines that were read wait for nothing once there is room for them.
      if (!drained_ && held_bytes() < settings_.held_cap) continue;
      out_.flush();
      const bool want_input = !input_.done() && drained_ && held_bytes() < settings_.held_cap;
      wait_and_take(want_input, draw_due());
    }
  }

  // The loop with the line work on the workers' threads.
  void run_blocks() {
    for (;;) {
      drained_ = blocks_->take_input(input_);
      blocks_->take_done();
      lookups_.dispatch();
      blocks_->write_ready(out_);
      if (input_.done() && blocks_->empty() && lookups_.waiting() == 0) break;
      // Lines that were read wait for nothing once there is room for them.
      if (!drained_ && blocks_->has_room()) continue;
      out_.flush();
      const bool want_input = !input_.done() && drained_ && blocks_->has_room();
      wait_and_take(want_input, draw_due());
    }
  }

  // When the status line is to be drawn next, once it shows the counts now.
  std::optional<lookup_clock::time_point> draw_due() {
    if (!progress_) return std::nullopt;
    const run_counts now = counts();
    progress_->update(now, names_.now());
    return progress_->due(now);
  }

  // Waits as wait() does, then takes what has come.
  void wait_and_take(bool want_input, std::optional<lookup_clock::time_point> draw) {
    const ready_work ready = wait(want_input, draw);
    if (ready.results) lookups_.take_results();
    lookups_.fire_timers();
    if (ready.input) input_.read_more();
    report_store_failure();
  }

  // Ends the run once every line is out.
  int finish() {
    out_.flush();
    // Lookups that the time-out gave up on may still hold their threads: the
    // run ends without waiting for them, and without tearing down what they
    // use.
    const bool threads_ask = lookups_.in_flight() > 0;
    if (!threads_ask) pool_.stop();
    if (const int error = input_.read_error(); error != 0) {
      die_read_error(error, error == EBADMSG ? input_.read_error_message() : nullptr);
    }
    const int status = lookups_.close_store() ? 1 : input_.status();
    report_store_failure();
    if (progress_) progress_->summarize(counts(), names_.now());
    if (threads_ask) _exit(status);
    return status;
  }

  // What the run has done so far, as -p shows it.
  run_counts counts() const {
    run_counts now = lookups_.counts();
    if (blocks_) {
      now.lines_read = blocks_->lines_read();
      now.lines_written = blocks_->lines_written();
    } else {
      now.lines_read = lines_.lines_read();
      now.lines_written = now.lines_read - held_.lines();
    }
    now.input_read = blocks_ ? blocks_->bytes_read() : input_.bytes_read();
    now.input_size = input_.size();
    return now;
  }

  // Before the message of an early exit: the lines that are final go out,
  // and the status line is taken away.
  static void write_out_at_exit(void* self) {
    auto& owner = *static_cast<parallel_run*>(self);
    // The blocks taken back may hold lines that are final, not yet in out_.
    if (owner.blocks_) owner.blocks_->write_final(owner.out_);
    static_cast<void>(owner.out_.try_flush());
    // The answers so far are kept, as the run cannot go on.
    if (owner.settings_.store != nullptr) owner.settings_.store->flush();
    clear_status_line(self);
  }
  static bool is_store_file(void* self, int fd) {
    const name_store* store = static_cast<parallel_run*>(self)->settings_.store;
    return store != nullptr && store->is_store_file(fd);
  }
  // A read or write of the name cache that failed, once: the run goes on.
  void report_store_failure() {
    if (const std::string failure = lookups_.take_store_failure(); !failure.empty()) {
      clear_status_line(this);
      report_file_message(failure.c_str(), "the run goes on without it");
    }
  }
  // Before a message: so does a FILE's, which the run goes on after.
  static void clear_status_line(void* self) {
    auto& owner = *static_cast<parallel_run*>(self);
    if (owner.progress_) owner.progress_->clear();
  }
  // Before a FILE's message, the status line shows the lines before it, as
  // the loop on one thread has counted them by then.
  static void before_file_message(void* self) {
    auto& owner = *static_cast<parallel_run*>(self);
    if (owner.blocks_ && owner.progress_) {
      owner.blocks_->take_all_done();
      owner.progress_->update(owner.counts(), owner.names_.now());
    }
    clear_status_line(self);
  }
  static void summarize_at_exit(void* self) {
    auto& owner = *static_cast<parallel_run*>(self);
    owner.progress_->summarize(owner.counts(), owner.names_.now());
  }

  // What the lines that wait and the addresses they wait for take.
  std::size_t held_bytes() const { return held_.bytes() + lookups_.bytes(); }

  // Handles the lines that are read, while the held ones take less than the cap.
  void take_lines() {
    std::string_view line;
    drained_ = false;
    while (held_bytes() < settings_.held_cap) {
      switch (input_.next(line)) {
        case input_files::line_kind::whole:
          lines_.handle(line);
          break;
        case input_files::line_kind::cut:
          lines_.handle_cut(line);
          break;
        case input_files::line_kind::none:
          drained_ = true;
          return;
      }
    }
  }

  // Waits for lookups to end (and for line workers, whose blocks signal the
  // same event), for input when `want_input`, for the next timer, and until `draw`, when a status
  // line is to be drawn. This is one of the loop's two blocking calls; the
  // other is the output's write, which waits while the reader is slow.
  ready_work wait(bool want_input, std::optional<lookup_clock::time_point> draw) {
    // A status line that shows what is still so wakes nothing.
    std::optional<lookup_clock::time_point> wake = draw;
    const std::optional<lookup_clock::time_point> timer = lookups_.next_wake();
    if (timer && (!wake || *timer < *wake)) wake = timer;
    ready_work ready = wait_for_work(pool_.ready(), want_input ? input_.fd() : -1,
                                     pool_.results_inline(), wake, names_.now());
    ready.results = ready.results || pool_.results_inline();
    return ready;
  }

  const parallel_settings& settings_;
  output_buffer out_;
  const resolver& names_;  // whose clock the run reads
  held_lines held_;
  std::optional<progress_meter> progress_;
  lookup_pool pool_;
  pending_lookups lookups_;
  input_files input_;
  line_handler lines_;
  // With line workers: the blocks, which stand in for lines_ and held_.
  std::optional<block_pipeline> blocks_;
  bool drained_ = true;  // every whole line that is read has been handled
};

}  // namespace

std::size_t default_line_workers() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  if (sched_getaffinity(0, sizeof cpus, &cpus) != 0) return 0;
  const int count = CPU_COUNT(&cpus);
  return count > 1 ? static_cast<std::size_t>(count) : 0;
}

int filter_files(std::span<const char* const> files, int out_fd, host_cache& hosts,
                 const resolver& names, const parallel_settings& settings) {
  parallel_run run(files, out_fd, hosts, names, settings);
  return run.run();
}
