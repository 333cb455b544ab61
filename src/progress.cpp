// SPDX-License-Identifier: MIT
#include "progress.h"

#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>

#include "open_files.h"

namespace {

using count = unsigned long long;

// A deadline that has passed: a write that cannot go at once is not waited for.
constexpr lookup_clock::time_point at_once{};

int milliseconds_until(lookup_clock::time_point deadline) {
  const auto left = deadline - lookup_clock::now();
  if (left <= lookup_clock::duration::zero()) return 0;
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

struct written {
  std::size_t bytes = 0;
  int error = 0;  // the errno that ended the writing, or 0
};

// Writes what `fd` takes of `bytes` by `deadline`. Each write waits until
// poll() says `fd` takes bytes, so that one on a descriptor that blocks
// waits no longer either. Any failure ends it as a stream that takes nothing.
written write_until(int fd, std::string_view bytes, lookup_clock::time_point deadline) {
  written out;
  while (out.bytes < bytes.size()) {
    const int wait = milliseconds_until(deadline);
    pollfd ready{fd, POLLOUT, 0};
    const int events = poll(&ready, 1, wait);
    if (events < 0 && errno == EINTR) continue;
    if (events <= 0) break;
    const ssize_t n = write(fd, bytes.data() + out.bytes, bytes.size() - out.bytes);
    if (n > 0) {
      out.bytes += static_cast<std::size_t>(n);
      continue;
    }
    out.error = n < 0 ? errno : 0;
    // A stream that poll() called ready and that took nothing is asked again
    // while there is time.
    if (n == 0 || wait == 0 || (out.error != EINTR && out.error != EAGAIN)) break;
  }
  return out;
}

std::string_view printed(char (&line)[256], int n) {
  return {line, n > 0 ? std::min(static_cast<std::size_t>(n), sizeof line - 1) : 0};
}

double seconds_of(lookup_clock::duration taken) {
  return std::chrono::duration<double>(taken).count();
}

}  // namespace

progress_meter::progress_meter(int fd, bool live, lookup_clock::time_point start,
                               bool own_descriptor)
    : own_fd_(own_descriptor ? open_again_for_writing(fd) : -1),
      fd_(own_fd_ >= 0 ? own_fd_ : fd),
      live_(live),
      start_(start),
      drawn_at_(start - redraw_interval) {}

progress_meter::~progress_meter() {
  if (own_fd_ >= 0) close(own_fd_);
}

std::string_view progress_meter::status_text(char (&line)[256], const run_counts& counts,
                                             lookup_clock::duration taken) {
  // The time first, then the share of the input read where its size is
  // known, and the counts most often asked for next, as a narrow terminal may
  // show only the start.
  char share[16] = "";
  if (counts.input_size > 0) {
    const count percent = std::min<count>(100, counts.input_read * count{100} / counts.input_size);
    std::snprintf(share, sizeof share, " %llu%%,", percent);
  }
  char cached[40] = "";
  if (counts.with_cache) {
    std::snprintf(cached, sizeof cached, ", %llu from the cache", count{counts.from_cache});
  }
  const int n = std::snprintf(
      line, sizeof line,
      "%llu s:%s %llu lines read, %llu written; %llu named, %llu without a name, %llu waiting, "
      "%llu given up%s; %llu in flight",
      static_cast<count>(std::chrono::duration_cast<std::chrono::seconds>(taken).count()), share,
      count{counts.lines_read}, count{counts.lines_written}, count{counts.named},
      count{counts.unnamed}, count{counts.waiting}, count{counts.given_up}, cached,
      count{counts.in_flight});
  return printed(line, n);
}

std::string_view progress_meter::summary_text(char (&line)[256], const run_counts& counts,
                                              lookup_clock::duration taken) {
  char cached[40] = "";
  if (counts.with_cache) {
    std::snprintf(cached, sizeof cached, "; %llu from the cache", count{counts.from_cache});
  }
  const int n = std::snprintf(
      line, sizeof line,
      "addr2name-parallel: %llu lines, %llu addresses: %llu named, %llu without a name, "
      "%llu given up%s; %llu lookups in %.1f s\n",
      count{counts.lines_read}, count{counts.addresses}, count{counts.named}, count{counts.unnamed},
      count{counts.given_up}, cached, count{counts.lookups}, seconds_of(taken));
  return printed(line, n);
}

bool progress_meter::shows(const run_counts& counts) const {
  if (!drawn_) return false;
  // The size of the input is known from the start, and is no change.
  run_counts drawn = *drawn_;
  drawn.input_size = counts.input_size;
  return drawn == counts;
}

std::optional<lookup_clock::time_point> progress_meter::due(const run_counts& counts) const {
  if (!live_ || (shows(counts) && rest_size_ == 0)) return std::nullopt;
  return drawn_at_ + redraw_interval;
}

void progress_meter::update(const run_counts& counts, lookup_clock::time_point now) {
  if (!live_ || (shows(counts) && rest_size_ == 0) || now - drawn_at_ < redraw_interval) {
    return;
  }
  // A line that cannot go is tried again no sooner than the next drawing.
  drawn_at_ = now;
  if (shows(counts)) {
    // The counts are on the screen but for the rest of their line.
    send({}, at_once);
    return;
  }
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
  if (!send({line, 1 + status.size() + erase.size()}, at_once)) return;
  drawn_ = counts;
  shown_ = true;
}

void progress_meter::clear() {
  if (!shown_) return;
  if (send("\r\x1b[K", lookup_clock::now() + summary_patience)) shown_ = false;
  drawn_.reset();
  // Drawn again at the next change, rather than a redraw interval later.
  drawn_at_ = start_ - redraw_interval;
}

void progress_meter::summarize(const run_counts& counts, lookup_clock::time_point now) {
  char text[256];
  const std::string_view summary = summary_text(text, counts, now - start_);
  // The status line is cleared in the same write, so that the summary never
  // lands after a status line that is still there.
  const std::string_view erase = shown_ ? "\r\x1b[K" : "";
  char line[sizeof text + 8];
  std::copy(erase.begin(), erase.end(), line);
  std::copy(summary.begin(), summary.end(), line + erase.size());
  if (send({line, erase.size() + summary.size()}, lookup_clock::now() + summary_patience)) {
    shown_ = false;
  }
  drawn_.reset();
}

bool progress_meter::send(std::string_view text, lookup_clock::time_point deadline) {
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
  written rest{};
  written now{};
  if (rest_size_ > 0) {
    rest = write_until(fd_, {rest_, rest_size_}, deadline);
    std::copy(rest_ + rest.bytes, rest_ + rest_size_, rest_);
    rest_size_ -= rest.bytes;
  }
  if (rest_size_ == 0) now = write_until(fd_, text, deadline);
  if ((rest.error == EPIPE || now.error == EPIPE) && !was_pending) {
    const timespec no_wait{0, 0};
    while (sigtimedwait(&pipe_signal, nullptr, &no_wait) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  if (rest_size_ > 0 || (now.bytes == 0 && !text.empty())) return false;
  // Every text is one of the lines above, which fit.
  const std::string_view left = text.substr(now.bytes, sizeof rest_);
  std::copy(left.begin(), left.end(), rest_);
  rest_size_ = left.size();
  return true;
}
