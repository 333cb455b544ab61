// SPDX-License-Identifier: MIT
// addr2name-parallel's -p: how far a run has got, on standard error.
//
// On a terminal, a status line is drawn in place (a carriage return, the
// line cut to the terminal's width, then "clear to the end of the line"),
// when a count has changed and the last drawing is at least
// `redraw_interval` old; the time so far alone draws nothing. At the end a
// summary line stays, on a terminal or not. clear() takes the status line
// away before any other message.
//
// Writing never changes the run, nor holds it up: a failed or broken
// standard error is ignored, a write to a broken pipe raises no SIGPIPE,
// and a terminal whose output is stopped or a pipe that nobody reads costs
// the run at most `summary_patience`. The stream is written through a
// descriptor of the meter's own that never blocks, opened again from it
// (open_files.h), so that the flags of standard error, which other processes
// share, stay as they are. Where it cannot be opened again, each write on
// the stream's own descriptor first waits for poll() to say that it takes
// bytes: a file takes them without a reader, and a socket or terminal that
// poll() calls writable has room for a line, so that only another process
// filling it between the two can make such a write wait. A
// status line that cannot go at once is dropped, as a later one takes its
// place. Of a line that went out in part, the rest goes before anything
// else, so that a cut control sequence never runs into the next line; until
// it has gone, nothing new is drawn. clear() and summarize() wait for a
// stream that takes nothing `summary_patience` at most, then give up.
//
// No call allocates, so the summary can be written when memory has run out.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "resolver.h"

struct run_counts {
  std::uint64_t lines_read = 0, lines_written = 0;
  std::uint64_t addresses = 0;  // distinct address texts
  // Addresses by their answer: a name, none, none given up on, none yet.
  std::uint64_t named = 0, unnamed = 0, given_up = 0, waiting = 0;
  std::uint64_t in_flight = 0;  // lookups asked and not ended
  std::uint64_t lookups = 0;    // trusted lookups asked in all
  // Bytes of input read, and of all of it: 0 where that is not known (a
  // pipe, a terminal, a compressed FILE).
  std::uint64_t input_read = 0, input_size = 0;
  // With -c: the answers taken from the name cache, among those above.
  bool with_cache = false;
  std::uint64_t from_cache = 0;
  bool operator==(const run_counts&) const = default;
};

inline constexpr std::chrono::milliseconds redraw_interval{500};
// How long clear() and the summary wait for a stream that takes nothing: a
// terminal that scrolls or a reader that is busy for a moment takes a line
// well within it, and one that is stopped or never read holds up the end of
// the run no longer than that.
inline constexpr std::chrono::seconds summary_patience{1};

class progress_meter {
 public:
  // Writes to the stream of `fd`; a status line only when `live`. The run
  // started at `start`.
  // With `own_descriptor` false, it opens no descriptor of its own, and
  // waits for poll() before each write instead.
  progress_meter(int fd, bool live, lookup_clock::time_point start, bool own_descriptor = true);
  ~progress_meter();
  progress_meter(const progress_meter&) = delete;
  progress_meter& operator=(const progress_meter&) = delete;

  // Draws `counts` if they changed since the last drawing and it is due.
  void update(const run_counts& counts, lookup_clock::time_point now);
  // When update() will draw `counts`, or the rest of a line that went out in
  // part: none when it has nothing to draw.
  std::optional<lookup_clock::time_point> due(const run_counts& counts) const;
  // Takes the status line off the screen; the next update() draws it anew.
  void clear();
  // Clears the status line and writes the summary of `counts`.
  void summarize(const run_counts& counts, lookup_clock::time_point now);
  // The descriptor that the meter opened for itself, which no FILE may
  // name; -1 for none.
  int own_descriptor() const { return own_fd_; }

  // The texts drawn, without their line control: for tests.
  static std::string_view status_text(char (&line)[256], const run_counts& counts,
                                      lookup_clock::duration taken);
  static std::string_view summary_text(char (&line)[256], const run_counts& counts,
                                       lookup_clock::duration taken);

 private:
  // Writes what is left of a line that went out in part, then `text`,
  // waiting for the stream until `deadline` at most. False when nothing of
  // `text` went, as the rest has not all gone or the stream took none of it;
  // of a `text` that went in part, what did not go is kept as the rest.
  bool send(std::string_view text, lookup_clock::time_point deadline);
  // Whether the status line shows `counts` already.
  bool shows(const run_counts& counts) const;

  int own_fd_;  // opened again from the stream, never blocking; -1 for none
  int fd_;      // what is written to: own_fd_, or else the stream's own
  bool live_;
  lookup_clock::time_point start_;
  lookup_clock::time_point drawn_at_;
  // What the status line shows: at first the counts of a run that has done
  // nothing, none once it is cleared, so that it is drawn anew.
  std::optional<run_counts> drawn_ = run_counts{};
  bool shown_ = false;  // whether a status line is on the screen
  // What is left of a line that went out in part: at most a text of 255
  // bytes with its line control.
  char rest_[264] = {};
  std::size_t rest_size_ = 0;
};
