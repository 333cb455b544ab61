// SPDX-License-Identifier: MIT
#include "parallel_filter.h"

#include <unistd.h>

#include <cerrno>
#include <optional>

#include "block_pipeline.h"
#include "fatal.h"
#include "filter.h"
#include "input_files.h"
#include "line_handler.h"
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
        pool_(names, settings.lookups),
        lookups_(runner_of(pool_), hosts, settings.schedule, settings.lookups, names.now,
                 settings.timeout),
        input_(files,
               {settings.closed_streams, pool_.asks_inline(), before_file_message, this,
                is_store_file},
               uses_blocks() ? settings.block_size : default_block_size) {
    if (uses_blocks()) {
      blocks_.emplace(
          hosts, lookups_,
          block_pipeline::settings{settings.line_workers, settings.block_size, settings.held_cap,
                                   settings.anywhere, settings.keep_address, wake_owner, &pool_});
      // No line thread could start: the loop does the line work itself.
      if (blocks_->workers() == 0) blocks_.reset();
    }
    if (!blocks_) {
      lines_.emplace(hosts, lookups_, out_, settings.held_cap, settings.anywhere,
                     settings.keep_address);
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
      loop(*blocks_);
    } else {
      loop(*lines_);
    }
    return finish();
  }

 private:
  // The line work on the workers' threads, which the lookups' event wakes
  // the loop for too.
  bool uses_blocks() const { return settings_.line_workers > 0 && !pool_.asks_inline(); }
  static void wake_owner(void* pool) { static_cast<const lookup_pool*>(pool)->wake_owner(); }

  // The loop, with the line work of `lines`: owner_lines (line_handler.h) or
  // block_pipeline.
  template <typename line_stage>
  void loop(line_stage& lines) {
    for (;;) {
      const bool drained = lines.take_input(input_);
      lookups_.dispatch();
      lines.write_ready(out_);
      if (input_.done() && lines.empty() && lookups_.waiting() == 0) break;
      // Lines that were read wait for nothing once there is room for them.
      if (!drained && lines.has_room()) continue;
      out_.flush();
      wait_and_take(!input_.done() && drained && lines.has_room(), draw_due());
    }
  }

  // When the status line is to be drawn next, once it shows the counts now.
  std::optional<lookup_clock::time_point> draw_due() {
    if (!progress_) return std::nullopt;
    const run_counts now = counts();
    progress_->update(now, names_.now());
    return progress_->due(now);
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
    now.lines_read = blocks_ ? blocks_->lines_read() : lines_->lines_read();
    now.lines_written = blocks_ ? blocks_->lines_written() : lines_->lines_written();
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

  // Waits for lookups to end (and for line workers, whose blocks signal the
  // same event), for input when `want_input`, for the next timer, and until
  // `draw`, when a status line is to be drawn; then takes what has come.
  // This is one of the loop's two blocking calls; the other is the output's
  // write, which waits while the reader is slow.
  void wait_and_take(bool want_input, std::optional<lookup_clock::time_point> draw) {
    // A status line that shows what is still so wakes nothing.
    std::optional<lookup_clock::time_point> wake = draw;
    const std::optional<lookup_clock::time_point> timer = lookups_.next_wake();
    if (timer && (!wake || *timer < *wake)) wake = timer;
    const ready_work ready = wait_for_work(pool_.ready(), want_input ? input_.fd() : -1,
                                           pool_.results_inline(), wake, names_.now());
    if (ready.results || pool_.results_inline()) lookups_.take_results();
    lookups_.fire_timers();
    if (ready.input) input_.read_more();
    report_store_failure();
  }

  const parallel_settings& settings_;
  output_buffer out_;
  const resolver& names_;  // whose clock the run reads
  std::optional<progress_meter> progress_;
  lookup_pool pool_;
  pending_lookups lookups_;
  input_files input_;
  // The line work: on the line workers' threads, or else on this one.
  std::optional<block_pipeline> blocks_;
  std::optional<owner_lines> lines_;
};

}  // namespace

int filter_files(std::span<const char* const> files, int out_fd, host_cache& hosts,
                 const resolver& names, const parallel_settings& settings) {
  parallel_run run(files, out_fd, hosts, names, settings);
  return run.run();
}
