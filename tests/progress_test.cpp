// SPDX-License-Identifier: MIT
#include "progress.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "stream_helpers.h"

namespace {

using std::chrono::milliseconds;

lookup_clock::time_point at(long ms) { return lookup_clock::time_point(milliseconds(1000 + ms)); }

std::string status_line(const run_counts& counts, long ms) {
  char text[256];
  std::string line = "\r";
  line += progress_meter::status_text(text, counts, milliseconds(ms));
  line += "\x1b[K";
  return line;
}

TEST(Progress, RedrawsWhatChangedAtMostTwiceASecond) {
  const int err = memory_file("");
  ASSERT_GE(err, 0);
  progress_meter meter(err, true, at(0));
  run_counts one;
  one.lines_read = 1;
  one.waiting = 1;
  run_counts two = one;
  two.named = 1;
  struct step {
    const run_counts* counts;
    long ms;
    bool drawn;
  };
  const run_counts nothing;
  const step steps[] = {
      // A run that has done nothing yet draws nothing; its first change at once.
      {&nothing, 0, false},
      {&one, 10, true},
      // The time alone draws nothing, however long it runs.
      {&one, 2000, false},
      // A change within half a second of the last drawing waits for it.
      {&two, 2100, true},
      {&one, 2200, false},
      {&one, 2599, false},
      {&one, 2600, true},
  };
  std::string expected;
  long drawn_at = -1000;
  const run_counts* shown = &nothing;
  for (const step& s : steps) {
    SCOPED_TRACE(s.ms);
    // Only a change wakes the loop.
    EXPECT_EQ(meter.due(*s.counts).has_value(), *s.counts != *shown);
    meter.update(*s.counts, at(s.ms));
    if (s.drawn) {
      expected += status_line(*s.counts, s.ms);
      drawn_at = s.ms;
      shown = s.counts;
    }
    EXPECT_EQ(file_contents(err), expected);
  }
  // What the loop waits for: nothing while the line shows what is so, and a
  // change half a second after the last drawing.
  EXPECT_FALSE(meter.due(one));
  EXPECT_EQ(meter.due(two), at(drawn_at + 500));
  // Cleared once before a message; drawn again at once.
  meter.clear();
  meter.clear();
  expected += "\r\x1b[K";
  EXPECT_EQ(file_contents(err), expected);
  meter.update(one, at(2700));
  expected += status_line(one, 2700);
  // The summary takes the place of the status line, and stays.
  meter.summarize(two, at(3456));
  char text[256];
  expected += "\r\x1b[K" + std::string(progress_meter::summary_text(text, two, milliseconds(3456)));
  EXPECT_EQ(file_contents(err), expected);
  close(err);
}

TEST(Progress, WritesOnlyTheSummaryWhereNoTerminalIs) {
  const int err = memory_file("");
  ASSERT_GE(err, 0);
  progress_meter meter(err, false, at(0));
  run_counts counts;
  counts.lines_read = 12;
  counts.lines_written = 12;
  counts.addresses = 4;
  counts.named = 2;
  counts.unnamed = 1;
  counts.given_up = 1;
  counts.lookups = 1234567;
  meter.update(counts, at(5000));
  EXPECT_FALSE(meter.due(counts));
  meter.clear();
  meter.summarize(counts, at(61250));
  // Plain decimal numbers, no separators.
  EXPECT_EQ(file_contents(err),
            "addr2name-parallel: 12 lines, 4 addresses: 2 named, 1 without a name, 1 given up; "
            "1234567 lookups in 61.2 s\n");
  close(err);
}

}  // namespace
