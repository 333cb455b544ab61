// SPDX-License-Identifier: MIT
// The -p meter on files, pipes, sockets and terminals, on streams that take
// nothing, and on a descriptor whose write() takes only part of a line. This
// program puts its own write() in front of the C library's, so it is a test
// program of its own.
#include "progress.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "stream_helpers.h"

namespace {

// Writes to scripted_fd go as `script` says, a step a call: the most that
// the call takes, or -1 for one that fails with EAGAIN. Once the script has
// run out, every call takes what it is given.
int scripted_fd = -1;
std::vector<int> script;
std::size_t next_step = 0;

}  // namespace

extern "C" ssize_t write(int fd, const void* bytes, std::size_t size) {
  if (fd == scripted_fd && next_step < script.size()) {
    const int step = script[next_step++];
    if (step < 0) {
      errno = EAGAIN;
      return -1;
    }
    size = std::min(size, static_cast<std::size_t>(step));
  }
  return syscall(SYS_write, fd, bytes, size);
}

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

std::string summary_line(const run_counts& counts, long ms) {
  char text[256];
  return std::string(progress_meter::summary_text(text, counts, milliseconds(ms)));
}

// Counts that differ from each other, each a run that has read one more line.
run_counts read_lines(std::uint64_t lines) {
  run_counts counts;
  counts.lines_read = lines;
  counts.waiting = 1;
  return counts;
}

double seconds_since(lookup_clock::time_point start) {
  return std::chrono::duration<double>(lookup_clock::now() - start).count();
}

TEST(Progress, SaysWhatTheSummarySaysAndTheShareRead) {
  struct text_case {
    std::uint64_t read, size;
    const char* status;
  };
  // The share only where the input's size is known, and never past 100%.
  const text_case cases[] = {
      {1000, 0,
       "12 s: 7 lines read, 5 written; 3 named, 1 without a name, 2 waiting, 1 given up; "
       "2 in flight"},
      {1000, 4000,
       "12 s: 25%, 7 lines read, 5 written; 3 named, 1 without a name, 2 waiting, 1 given up; "
       "2 in flight"},
      {4001, 4000,
       "12 s: 100%, 7 lines read, 5 written; 3 named, 1 without a name, 2 waiting, 1 given up; "
       "2 in flight"},
  };
  for (const auto& c : cases) {
    run_counts counts{7, 5, 6, 3, 1, 1, 2, 2, 9, c.read, c.size};
    char text[256];
    EXPECT_EQ(progress_meter::status_text(text, counts, milliseconds(12500)), c.status);
    EXPECT_EQ(progress_meter::summary_text(text, counts, milliseconds(12500)),
              "addr2name-parallel: 7 lines, 6 addresses: 3 named, 1 without a name, 1 given up; "
              "9 lookups in 12.5 s\n");
  }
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
  expected += "\r\x1b[K" + summary_line(two, 3456);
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

// A stream as the meter meets it: the descriptor it is given, and the
// test's own end, from which what came is read.
struct stream_ends {
  int writer = -1;
  int reader = -1;
  void close_both() {
    for (const int fd : {writer, reader}) {
      if (fd >= 0) close(fd);
    }
  }
};

stream_ends pipe_ends() {
  int ends[2] = {-1, -1};
  EXPECT_EQ(pipe(ends), 0);
  return {ends[1], ends[0]};
}

stream_ends socket_ends() {
  int ends[2] = {-1, -1};
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
  return {ends[0], ends[1]};
}

// A pseudo-terminal in raw mode: its terminal side, and its master side.
stream_ends terminal_ends() {
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  EXPECT_GE(master, 0);
  EXPECT_EQ(grantpt(master), 0);
  EXPECT_EQ(unlockpt(master), 0);
  const int terminal = open(ptsname(master), O_RDWR | O_NOCTTY);
  EXPECT_GE(terminal, 0);
  termios raw{};
  EXPECT_EQ(tcgetattr(terminal, &raw), 0);
  cfmakeraw(&raw);
  EXPECT_EQ(tcsetattr(terminal, TCSANOW, &raw), 0);
  return {terminal, master};
}

stream_ends master_ends() {
  const stream_ends terminal = terminal_ends();
  return {terminal.reader, terminal.writer};
}

// A file that holds a line already, with its offset after it.
stream_ends file_ends() {
  const int file = memory_file("");
  EXPECT_TRUE(write_everything(file, "before\n"));
  return {file, file};
}

// What came from `fd` so far; from a terminal, `size` bytes are waited for,
// 5 s at most, as they come over on a thread of the kernel's.
std::string read_what_came(int fd, std::size_t size = 0) {
  std::string bytes;
  const int flags = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  const auto deadline = lookup_clock::now() + std::chrono::seconds(5);
  for (;;) {
    char block[65536];
    const ssize_t n = read(fd, block, sizeof block);
    if (n > 0) {
      bytes.append(block, static_cast<std::size_t>(n));
      continue;
    }
    if (bytes.size() >= size || lookup_clock::now() >= deadline) break;
    pollfd ready{fd, POLLIN, 0};
    poll(&ready, 1, 10);
  }
  fcntl(fd, F_SETFL, flags);
  return bytes;
}

// Fills the stream of `ends` until it takes no more, through a descriptor
// of the test's own, so that the writer stays as it was.
void fill(const stream_ends& ends) {
  char path[32];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", ends.writer);
  const int filler = open(path, O_WRONLY | O_NONBLOCK | O_NOCTTY);
  const std::string block(4096, 'f');
  for (;;) {
    // A socket cannot be opened again; MSG_DONTWAIT does as well.
    const ssize_t n = filler >= 0 ? write(filler, block.data(), block.size())
                                  : send(ends.writer, block.data(), block.size(), MSG_DONTWAIT);
    if (n <= 0) break;
  }
  if (filler >= 0) close(filler);
}

void stop_output(const stream_ends& ends) { EXPECT_EQ(tcflow(ends.writer, TCOOFF), 0); }
void start_output(const stream_ends& ends) { EXPECT_EQ(tcflow(ends.writer, TCOON), 0); }
void read_all(const stream_ends& ends) { static_cast<void>(read_what_came(ends.reader)); }

// Runs `rescue` after 5 s unless it is called off first: a meter that waits
// for the stream longer than it may is set free, and its test fails rather
// than hangs.
class late_rescue {
 public:
  late_rescue(void (*rescue)(const stream_ends&), const stream_ends& ends)
      : thread_([this, rescue, ends] {
          std::unique_lock lock(mutex_);
          if (!called_off_.wait_for(lock, std::chrono::seconds(5), [this] { return off_; })) {
            rescue(ends);
          }
        }) {}
  ~late_rescue() { call_off(); }
  late_rescue(const late_rescue&) = delete;
  late_rescue& operator=(const late_rescue&) = delete;

  void call_off() {
    {
      std::lock_guard lock(mutex_);
      off_ = true;
    }
    called_off_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable called_off_;
  bool off_ = false;
  std::thread thread_;
};

TEST(Progress, WritesToEachKindOfStreamWhereItIs) {
  struct stream_case {
    const char* what;
    stream_ends (*open)();
    bool opened_again;   // written through a descriptor of the meter's own
    std::string before;  // what the stream holds already
  };
  const stream_case cases[] = {
      {"a pipe", pipe_ends, true, ""},
      {"a terminal", terminal_ends, true, ""},
      // Its offset is the one that the shell shares with the writers before and after.
      {"a file", file_ends, false, "before\n"},
      {"a socket", socket_ends, false, ""},
      // Opened again, it would be a new terminal that nobody reads.
      {"a terminal's master side", master_ends, false, ""},
  };
  const run_counts one = read_lines(1);
  const run_counts two = read_lines(2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    stream_ends ends = c.open();
    const int flags = fcntl(ends.writer, F_GETFL);
    {
      progress_meter meter(ends.writer, true, at(0));
      EXPECT_EQ(meter.own_descriptor() >= 0, c.opened_again);
      meter.update(one, at(10));
      meter.summarize(two, at(20));
    }
    const std::string drawn = status_line(one, 10) + "\r\x1b[K" + summary_line(two, 20);
    const std::string came = ends.reader == ends.writer ? file_contents(ends.reader)
                                                        : read_what_came(ends.reader, drawn.size());
    EXPECT_EQ(came, c.before + drawn);
    // The stream's flags, which other processes share, stay.
    EXPECT_EQ(fcntl(ends.writer, F_GETFL), flags);
    ends.close_both();
  }
}

TEST(Progress, NeverWaitsLongForAStreamThatTakesNothing) {
  struct stuck_case {
    const char* what;
    stream_ends (*open)();
    void (*stick)(const stream_ends&);
    void (*free)(const stream_ends&);
  };
  const stuck_case cases[] = {
      {"a full pipe", pipe_ends, fill, read_all},
      {"a terminal whose output is stopped", terminal_ends, stop_output, start_output},
      // A socket is not opened again: the meter waits for poll() on it.
      {"a full socket", socket_ends, fill, read_all},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    stream_ends ends = c.open();
    const int flags = fcntl(ends.writer, F_GETFL);
    c.stick(ends);
    progress_meter meter(ends.writer, true, at(0));
    {
      late_rescue rescue(c.free, ends);
      auto start = lookup_clock::now();
      // A status line that cannot go is dropped at once, and tried again a
      // redraw interval later.
      meter.update(read_lines(1), at(10));
      EXPECT_LT(seconds_since(start), 0.5);
      EXPECT_EQ(meter.due(read_lines(1)), at(510));
      start = lookup_clock::now();
      meter.summarize(read_lines(2), at(20));
      const double waited = seconds_since(start);
      // A second for the summary, however long the stream takes nothing.
      EXPECT_GE(waited, 0.9);
      EXPECT_LT(waited, 3.0);
      rescue.call_off();
    }
    EXPECT_EQ(fcntl(ends.writer, F_GETFL), flags);
    // Once the stream takes bytes again, a line is drawn whole, and nothing
    // of those that were dropped.
    c.free(ends);
    static_cast<void>(read_what_came(ends.reader));
    meter.update(read_lines(3), at(600));
    const std::string drawn = status_line(read_lines(3), 600);
    EXPECT_EQ(read_what_came(ends.reader, drawn.size()), drawn);
    ends.close_both();
  }
}

TEST(Progress, FinishesALineThatWentOutInPartBeforeAnythingElse) {
  const run_counts one = read_lines(1);
  const run_counts two = read_lines(2);
  const std::string first = status_line(one, 10);
  const std::string erase = "\r\x1b[K";
  // What comes after the cut line, and what the stream then holds.
  struct after_case {
    const char* what;
    std::vector<int> refused;  // writes after the cut that take nothing
    void (*then)(progress_meter& meter);
    std::string expected;
  };
  const after_case cases[] = {
      {"a new status line",
       {-1},
       [](progress_meter& meter) { meter.update(read_lines(2), at(600)); },
       first + status_line(two, 600)},
      {"the same counts, whose line is finished",
       {-1},
       [](progress_meter& meter) {
         EXPECT_EQ(meter.due(read_lines(1)), at(510));
         meter.update(read_lines(1), at(600));
       },
       first},
      {"a clear", {-1}, [](progress_meter& meter) { meter.clear(); }, first + erase},
      {"the summary",
       {-1},
       [](progress_meter& meter) { meter.summarize(read_lines(2), at(600)); },
       first + erase + summary_line(two, 600)},
      // The rest that still does not go holds back the new line.
      {"a new status line while the rest still does not go",
       {-1, -1},
       [](progress_meter& meter) {
         meter.update(read_lines(2), at(600));
         meter.update(read_lines(2), at(1100));
       },
       first + status_line(two, 1100)},
  };
  // Cut in its text, and in the middle of its "clear to the end of the line".
  for (const std::size_t cut : {std::size_t{5}, first.size() - 2}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + ", cut after " + std::to_string(cut) + " bytes");
      const int err = memory_file("");
      ASSERT_GE(err, 0);
      progress_meter meter(err, true, at(0));
      scripted_fd = err;
      script = {static_cast<int>(cut)};
      script.insert(script.end(), c.refused.begin(), c.refused.end());
      next_step = 0;
      meter.update(one, at(10));
      EXPECT_EQ(file_contents(err), first.substr(0, cut));
      c.then(meter);
      EXPECT_EQ(file_contents(err), c.expected);
      scripted_fd = -1;
      close(err);
    }
  }
}

}  // namespace
