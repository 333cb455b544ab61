// SPDX-License-Identifier: MIT
#include "parallel_filter.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <iterator>
#include <new>
#include <numeric>
#include <optional>
#include <queue>
#include <string_view>
#include <utility>
#include <vector>

#include "checked_allocator.h"
#include "fatal.h"
#include "fd_wait.h"
#include "filter.h"
#include "flight_limit.h"
#include "held_lines.h"
#include "line_reader.h"
#include "line_split.h"
#include "lookup_pool.h"
#include "open_files.h"
#include "output_buffer.h"
#include "progress.h"

namespace {

// An address whose answer has not come: its entry, and its questions so far.
struct pending_address {
  cache_entry* entry;
  host_address address;
  ask_history history;
};

struct timer {
  lookup_clock::time_point when;
  pending_address* address;
  next_step step;  // ask_again or check_again
  bool operator>(const timer& other) const { return when > other.when; }
};

// What an address that waits costs beside its lines, as the cap on what is
// held counts it: its record, its places in the queues, and its cache entry
// with its text and its slot in the index.
constexpr std::size_t pending_cost =
    sizeof(pending_address) + sizeof(timer) + 2 * sizeof(void*) + sizeof(cache_entry) + 64;

// "addr2name-parallel: FILE: <strerror><more>".
void report_file_error(const char* file, int error_number, std::string_view more = {}) {
  // Whole and in one write, however long the name.
  const std::string_view parts[] = {"addr2name-parallel: ",      file, ": ",
                                    std::strerror(error_number), more, "\n"};
  const std::size_t size =
      std::accumulate(std::begin(parts), std::end(parts), std::size_t{0},
                      [](std::size_t sum, std::string_view part) { return sum + part.size(); });
  auto* line = static_cast<char*>(checked(std::malloc(size), size));
  std::size_t at = 0;
  for (const std::string_view part : parts) {
    std::copy(part.begin(), part.end(), line + at);
    at += part.size();
  }
  static_cast<void>(write_all(STDERR_FILENO, {line, size}));
  std::free(line);
}

// The descriptor that `path` names by its form: /dev/stdin, /dev/stdout,
// /dev/stderr, /dev/fd/N or /proc/self/fd/N; -1 for any other path.
int descriptor_named_by(std::string_view path) {
  constexpr std::string_view streams[] = {"/dev/stdin", "/dev/stdout", "/dev/stderr"};
  for (int fd = 0; fd < 3; ++fd) {
    if (path == streams[fd]) return fd;
  }
  for (const std::string_view prefix :
       {std::string_view("/dev/fd/"), std::string_view("/proc/self/fd/")}) {
    if (!path.starts_with(prefix)) continue;
    const std::string_view digits = path.substr(prefix.size());
    int fd = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), fd);
    if (error == std::errc() && end == digits.data() + digits.size() && !digits.empty() &&
        std::isdigit(static_cast<unsigned char>(digits.front()))) {
      return fd;
    }
  }
  return -1;
}

class parallel_run {
 public:
  parallel_run(std::span<const char* const> files, int out_fd, host_cache& hosts,
               const resolver& names, const parallel_settings& settings)
      : files_(files),
        settings_(settings),
        in_(-1, default_block_size),
        out_(out_fd, default_block_size),
        hosts_(hosts),
        names_(names),
        ipv6_(hosts.takes_ipv6()),
        pool_(names, settings.lookups),
        limit_(std::max<std::size_t>(settings.lookups, 1)) {
    results_.reserve(std::max<std::size_t>(settings.lookups, 1));
    if (settings.progress) {
      // Lookups on this thread have no descriptor to spare for the meter.
      progress_.emplace(settings.progress_fd, settings.progress_live, names_.now(),
                        !pool_.asks_inline());
      report_after_exit(summarize_at_exit, this);
    }
    write_out_before_exit(write_out_at_exit, this);
  }
  ~parallel_run() {
    write_out_before_exit(nullptr, nullptr);
    report_after_exit(nullptr, nullptr);
  }
  parallel_run(const parallel_run&) = delete;
  parallel_run& operator=(const parallel_run&) = delete;

  int run() {
    input_done_ = !open_next();
    for (;;) {
      take_lines();
      dispatch();
      held_.release(out_);
      if (input_done_ && pending_ == 0) break;
      // Lines that were read wait for nothing once there is room for them.
      if (!drained_ && held_bytes() < settings_.held_cap) continue;
      out_.flush();
      std::optional<lookup_clock::time_point> draw;
      if (progress_) {
        const run_counts now = counts();
        progress_->update(now, names_.now());
        draw = progress_->due(now);
      }
      const ready_work ready = wait(draw);
      if (ready.results) take_results();
      fire_timers();
      if (ready.input) read_more();
    }
    out_.flush();
    pool_.stop();
    if (input_error_ != 0) die_read_error(input_error_);
    if (progress_) progress_->summarize(counts(), names_.now());
    return status_;
  }

 private:
  // What the run has done so far, as -p shows it.
  run_counts counts() const {
    run_counts now = counts_;
    now.lines_written = now.lines_read - held_.lines();
    now.waiting = pending_;
    now.in_flight = in_flight_;
    return now;
  }

  // Before the message of an early exit: the lines that are final go out,
  // and the status line is taken away.
  static void write_out_at_exit(void* self) {
    auto& owner = *static_cast<parallel_run*>(self);
    static_cast<void>(owner.out_.try_flush());
    if (owner.progress_) owner.progress_->clear();
  }
  static void summarize_at_exit(void* self) {
    auto& owner = *static_cast<parallel_run*>(self);
    owner.progress_->summarize(owner.counts(), owner.names_.now());
  }

  void report(const char* file, int error_number) {
    if (progress_) progress_->clear();
    report_file_error(file, error_number);
    status_ = 1;
  }
  void report_no_descriptor(const char* file) {
    if (progress_) progress_->clear();
    report_file_error(
        file, EMFILE,
        "; no descriptor is left to look up its addresses: raise the open files limit (ulimit -n)");
    status_ = 1;
  }

  // Opens the next FILE that can be opened, and reads on from it; false when
  // none is left.
  bool open_next() {
    if (current_fd_ > STDERR_FILENO) close(current_fd_);
    current_fd_ = -1;
    while (next_file_ < std::max<std::size_t>(files_.size(), 1)) {
      const char* name = files_.empty() ? "-" : files_[next_file_];
      ++next_file_;
      current_name_ = name;
      if (std::strcmp(name, "-") == 0) {
        if ((settings_.closed_streams & (1 << STDIN_FILENO)) != 0) {
          input_error_ = EBADF;
          return false;
        }
        current_fd_ = STDIN_FILENO;
      } else if (names_own_descriptor(name)) {
        // A stream that was closed, or the program's own: as cat finds none.
        report(name, ENOENT);
        continue;
      } else if ((current_fd_ = open_for_reading(name)) < 0) {
        report(name, errno);
        continue;
      } else if (pool_.asks_inline() && !descriptor_to_spare()) {
        // The FILE took the last descriptor, which its lookups need.
        close(std::exchange(current_fd_, -1));
        report_no_descriptor(name);
        continue;
      }
      in_.continue_with(current_fd_);
      return true;
    }
    return false;
  }

  bool reading_standard_input() const { return current_fd_ == STDIN_FILENO; }

  // What the lines that wait and the addresses they wait for take.
  std::size_t held_bytes() const { return held_.bytes() + pending_ * pending_cost; }

  // Whether `path` names a descriptor that the program filled or opened for
  // itself, which no operand may read.
  bool names_own_descriptor(const char* path) const {
    const int fd = descriptor_named_by(path);
    if (fd < 0) return false;
    if (fd < 3) return (settings_.closed_streams & (1 << fd)) != 0;
    return fd == pool_.ready() || (progress_ && fd == progress_->own_descriptor());
  }

  // Handles the lines that are read, while the held ones take less than the cap.
  void take_lines() {
    if (input_done_) return;
    std::string_view line;
    drained_ = false;
    while (held_bytes() < settings_.held_cap) {
      if (!in_.next(line)) {
        drained_ = true;
        break;
      }
      handle(line);
    }
    if (!drained_) return;
    // Bytes that a read error cut off go out as they came, and are not looked up.
    if (in_.cut_line(line)) {
      ++counts_.lines_read;
      emit(line, {});
    }
    if (in_.error() != 0) {
      input_done_ = !next_file();
    } else if (in_.at_end()) {
      // The last FILE has ended, and its last line is taken.
      input_done_ = true;
    }
  }

  // At the end of the current FILE: its read error is reported, or on
  // standard input ends the reading, and the next FILE that can be opened is
  // read on from, its bytes continuing the last line as cat joins them.
  // False when there is none.
  bool next_file() {
    if (in_.error() != 0) {
      if (reading_standard_input()) {
        // Reading stops; what was read goes out once its answers come.
        input_error_ = in_.error();
        return false;
      }
      report(current_name_, in_.error());
    }
    return open_next();
  }

  // Reads what the input has, once poll() has said it has some.
  void read_more() {
    in_.fill();
    // At the clean end of a FILE the next one is opened before its last line
    // is taken, which the next one's bytes may continue.
    if (in_.at_end() && in_.error() == 0) static_cast<void>(next_file());
  }

  void handle(std::string_view line) {
    ++counts_.lines_read;
    const line_fields fields = split_line(line);
    if (!is_address_candidate(fields.word, ipv6_)) return emit(fields.word, fields.rest);
    const std::uint64_t hash = hosts_.hash_of(fields.word);
    if (const cache_entry* entry = hosts_.find(fields.word, hash)) {
      if (entry->name != nullptr) return emit(entry->printed(), fields.rest);
      return held_.hold(entry, fields.rest);
    }
    host_address address;
    if (!hosts_.to_address(fields.word, address)) return emit(fields.word, fields.rest);
    cache_entry* entry = hosts_.add_pending(fields.word, hash);
    pending_address* pending;
    if (free_pending_.empty()) {
      pending = &pending_store_.emplace_back();
    } else {
      pending = free_pending_.back();
      free_pending_.pop_back();
    }
    *pending = {entry, address, {}};
    ready_.push_back(pending);
    ++pending_;
    ++counts_.addresses;
    held_.hold(entry, fields.rest);
  }

  // A line whose first field is known: out now, unless lines before it wait.
  void emit(std::string_view first, std::string_view rest) {
    if (held_.empty()) {
      out_.write_line(first, rest);
    } else {
      held_.hold(first, rest);
    }
  }

  void dispatch() {
    while (!ready_.empty() && in_flight_ < limit_.now()) {
      pending_address* next = ready_.front();
      ready_.pop_front();
      // On this thread the question blocks: what is final goes out first.
      if (pool_.asks_inline()) out_.flush();
      pool_.submit({next, next->address});
      next->history.asked_with = ++in_flight_;
      ++counts_.lookups;
    }
  }

  void take_results() {
    pool_.take_results(results_);
    for (const lookup_result& result : results_) {
      auto* pending = static_cast<pending_address*>(result.context);
      --in_flight_;
      const ask_decision decision =
          after_ask(settings_.schedule, pending->history, signs_, result.ask);
      limit_.after(decision, pending->history.asked_with, result.ask.ended);
      if (decision.step == next_step::ask_again || decision.step == next_step::check_again) {
        timers_.push({decision.when, pending, decision.step});
        continue;
      }
      if (decision.step == next_step::give_up) {
        give_up(pending);
      } else if (result.ask.outcome == lookup_outcome::found) {
        finish(pending, result.name);
        ++counts_.named;
      } else {
        finish(pending, {});
        ++counts_.unnamed;
      }
    }
  }

  // The final answer of `pending`: `name`, or none.
  void finish(pending_address* pending, std::string_view name) {
    hosts_.answer(pending->entry, name);
    forget_address(signs_, pending->history);
    free_pending_.push_back(pending);
    --pending_;
  }
  // No definite answer came, and none is asked for: the address stays.
  void give_up(pending_address* pending) {
    finish(pending, {});
    ++counts_.given_up;
  }

  // Timers that are due: asks again go before those not asked yet, since an
  // address's deadline runs from its first ask.
  void fire_timers() {
    for (const auto now = names_.now(); !timers_.empty() && timers_.top().when <= now;) {
      const timer due = timers_.top();
      timers_.pop();
      const timer_decision then =
          on_timer(settings_.schedule, due.address->history, signs_, due.step, now);
      switch (then.step) {
        case timer_step::give_up:
          give_up(due.address);
          break;
        case timer_step::ask_at:
          timers_.push({then.when, due.address, next_step::ask_again});
          break;
        case timer_step::ask_now:
          ready_.push_front(due.address);
          break;
      }
    }
  }

  struct ready_work {
    bool results = false;  // lookups have ended
    bool input = false;    // input can be read
  };

  // Waits for lookups to end, for input while there is room for it and every
  // line read is handled, for the next timer, and until `draw`, when a status
  // line is to be drawn: the loop's one blocking call.
  ready_work wait(std::optional<lookup_clock::time_point> draw) {
    const bool want_input = !input_done_ && drained_ && held_bytes() < settings_.held_cap;
    pollfd ready[2] = {{pool_.ready(), POLLIN, 0}, {in_.fd(), POLLIN, 0}};
    int timeout = pool_.results_inline() ? 0 : -1;
    // A status line that shows what is still so wakes nothing.
    std::optional<lookup_clock::time_point> wake = draw;
    if (!timers_.empty() && (!wake || timers_.top().when < *wake)) wake = timers_.top().when;
    if (wake && timeout != 0) {
      const auto left = *wake - names_.now();
      timeout = left <= lookup_clock::duration::zero()
                    ? 0
                    : static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
    }
    if (poll(ready, want_input ? 2 : 1, timeout) < 0 && errno != EINTR) {
      die_with_error("Can't wait for input", errno);
    }
    return {pool_.results_inline() || (ready[0].revents & POLLIN) != 0,
            want_input && ready[1].revents != 0};
  }

  std::span<const char* const> files_;
  const parallel_settings& settings_;
  std::size_t next_file_ = 0;
  const char* current_name_ = "-";
  int current_fd_ = -1;
  line_reader in_;
  output_buffer out_;
  host_cache& hosts_;
  const resolver& names_;  // whose clock the run reads
  const bool ipv6_;
  held_lines held_;
  std::optional<progress_meter> progress_;
  run_counts counts_;  // the counts that are not read off the state below
  lookup_pool pool_;
  flight_limit limit_;
  resolver_signs signs_;
  // Every address that waits has a record here, which stays put while it
  // waits; the records of those answered are taken again.
  std::deque<pending_address, checked_allocator<pending_address>> pending_store_;
  std::vector<pending_address*, checked_allocator<pending_address*>> free_pending_;
  std::deque<pending_address*, checked_allocator<pending_address*>> ready_;
  std::priority_queue<timer, std::vector<timer, checked_allocator<timer>>, std::greater<>> timers_;
  std::vector<lookup_result, checked_allocator<lookup_result>> results_;
  std::size_t in_flight_ = 0;
  std::size_t pending_ = 0;  // addresses without their final answer
  bool drained_ = true;      // every whole line that is read has been handled
  bool input_done_ = false;
  int input_error_ = 0;  // the errno that ended standard input, or 0
  int status_ = 0;
};

}  // namespace

int filter_files(std::span<const char* const> files, int out_fd, host_cache& hosts,
                 const resolver& names, const parallel_settings& settings) {
  parallel_run run(files, out_fd, hosts, names, settings);
  return run.run();
}
