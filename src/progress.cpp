// SPDX-License-Identifier: MIT
#include "progress.h"

#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>

#include "fd_wait.h"

namespace {

using count = unsigned long long;

std::string_view printed(char (&line)[256], int n) {
  return {line, n > 0 ? std::min(static_cast<std::size_t>(n), sizeof line - 1) : 0};
}

double seconds_of(lookup_clock::duration taken) {
  return std::chrono::duration<double>(taken).count();
}

}  // namespace

progress_meter::progress_meter(int fd, bool live, lookup_clock::time_point start)
    : fd_(fd), live_(live), start_(start), drawn_at_(start - redraw_interval) {}

std::string_view progress_meter::status_text(char (&line)[256], const run_counts& counts,
                                             lookup_clock::duration taken) {
  // The time first, and the counts most often asked for next, as a narrow
  // terminal may show only the start.
  const int n = std::snprintf(
      line, sizeof line,
      "%llu s: %llu lines read, %llu written; %llu named, %llu no name, %llu waiting, "
      "%llu given up; %llu in flight",
      static_cast<count>(std::chrono::duration_cast<std::chrono::seconds>(taken).count()),
      count{counts.lines_read}, count{counts.lines_written}, count{counts.named},
      count{counts.unnamed}, count{counts.waiting}, count{counts.given_up},
      count{counts.in_flight});
  return printed(line, n);
}

std::string_view progress_meter::summary_text(char (&line)[256], const run_counts& counts,
                                              lookup_clock::duration taken) {
  const int n = std::snprintf(
      line, sizeof line,
      "addr2name-parallel: %llu lines, %llu addresses: %llu named, %llu without a name, "
      "%llu given up; %llu lookups in %.1f s\n",
      count{counts.lines_read}, count{counts.addresses}, count{counts.named}, count{counts.unnamed},
      count{counts.given_up}, count{counts.lookups}, seconds_of(taken));
  return printed(line, n);
}

std::optional<lookup_clock::time_point> progress_meter::due(const run_counts& counts) const {
  if (!live_ || drawn_ == counts) return std::nullopt;
  return drawn_at_ + redraw_interval;
}

void progress_meter::update(const run_counts& counts, lookup_clock::time_point now) {
  if (!live_ || drawn_ == counts || now - drawn_at_ < redraw_interval) return;
  char text[256];
  std::string_view status = status_text(text, counts, now - start_);
  // Cut to the terminal's width, less its last column, where a terminal may
  // wrap before the carriage return that comes back to redraw.
  if (winsize size{}; ioctl(fd_, TIOCGWINSZ, &size) == 0 && size.ws_col > 1) {
    status = status.substr(0, static_cast<std::size_t>(size.ws_col) - 1);
  }
  char line[sizeof text + 8];
  line[0] = '\r';
  std::copy(status.begin(), status.end(), line + 1);
  const std::string_view erase = "\x1b[K";
  std::copy(erase.begin(), erase.end(), line + 1 + status.size());
  write({line, 1 + status.size() + erase.size()});
  drawn_ = counts;
  drawn_at_ = now;
  shown_ = true;
}

void progress_meter::clear() {
  if (!shown_) return;
  write("\r\x1b[K");
  shown_ = false;
  drawn_.reset();
  // Drawn again at the next change, rather than a redraw interval later.
  drawn_at_ = start_ - redraw_interval;
}

void progress_meter::summarize(const run_counts& counts, lookup_clock::time_point now) {
  clear();
  char text[256];
  write(summary_text(text, counts, now - start_));
}

void progress_meter::write(std::string_view text) const {
  // A broken pipe on standard error ends nothing: the write fails with
  // EPIPE, and the SIGPIPE it raises on this thread is taken back.
  sigset_t pipe_signal;
  sigset_t before;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, &before);
  const bool was_pending = [&] {
    sigset_t pending;
    return sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
  }();
  if (write_all(fd_, text) == EPIPE && !was_pending) {
    const timespec now{0, 0};
    while (sigtimedwait(&pipe_signal, nullptr, &now) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
}
