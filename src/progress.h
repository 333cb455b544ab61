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
// Writing never changes the run: a failed or broken standard error is
// ignored, and a write to a broken pipe raises no SIGPIPE. No call
// allocates, so the summary can be written when memory has run out.
#pragma once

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
  bool operator==(const run_counts&) const = default;
};

inline constexpr std::chrono::milliseconds redraw_interval{500};

class progress_meter {
 public:
  // Writes to `fd`; a status line only when `live`. The run started at `start`.
  progress_meter(int fd, bool live, lookup_clock::time_point start);

  // Draws `counts` if they changed since the last drawing and it is due.
  void update(const run_counts& counts, lookup_clock::time_point now);
  // When update() will draw `counts`: none when it has nothing to draw.
  std::optional<lookup_clock::time_point> due(const run_counts& counts) const;
  // Takes the status line off the screen; the next update() draws it anew.
  void clear();
  // Clears the status line and writes the summary of `counts`.
  void summarize(const run_counts& counts, lookup_clock::time_point now);

  // The texts drawn, without their line control: for tests.
  static std::string_view status_text(char (&line)[256], const run_counts& counts,
                                      lookup_clock::duration taken);
  static std::string_view summary_text(char (&line)[256], const run_counts& counts,
                                       lookup_clock::duration taken);

 private:
  void write(std::string_view text) const;

  int fd_;
  bool live_;
  lookup_clock::time_point start_;
  lookup_clock::time_point drawn_at_;
  // What the status line shows: at first the counts of a run that has done
  // nothing, none once it is cleared, so that it is drawn anew.
  std::optional<run_counts> drawn_ = run_counts{};
  bool shown_ = false;  // whether a status line is on the screen
};
