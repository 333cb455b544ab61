// SPDX-License-Identifier: MIT
// line_delay: how soon a filter passes on a line whose answer it already has,
// as a program behind `tail -f` must, for the benchmark.
//
//   line_delay BURST LINES INTERVAL_MS -- COMMAND [ARG]...
//
// Runs COMMAND with a pipe on its standard input and one on its output. Writes
// the file BURST into it at once and waits until as many lines came out; then
// writes each line of the file LINES with a write() of its own, one every
// INTERVAL_MS milliseconds, noting the time of each write. A thread reads the
// output and notes when each line arrived. Prints, for each line of LINES, the
// time from its write to its arrival in milliseconds, one a line. Exits 1 when
// the burst is not all out within 10 s, the command fails, or it gives fewer
// lines than it was given. Lines of LINES must end with a newline.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// The fast sandbox server answers all of a burst's addresses in well under a
// second; a filter that holds its lines until its input ends never gets there.
constexpr auto burst_limit = std::chrono::seconds(10);
// After the last write: how long the last lines may take before the input ends,
// which would push out any line that is still held.
constexpr auto last_limit = std::chrono::seconds(1);

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "line_delay: %s\n", what.c_str());
  std::exit(1);
}

std::string contents(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fail(std::string("cannot read ") + path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n <= 0) fail(std::string("cannot write to the command: ") + std::strerror(errno));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The arrival of each output line, in order. Only the reader touches `times`
// until the owner joins it; `count` is its size and `ended` says the output
// ended, for the owner to wait on.
struct Arrivals {
  std::vector<Clock::time_point> times;
  std::atomic<std::size_t> count{0};
  std::atomic<bool> ended{false};
};

void read_lines(int fd, Arrivals& arrivals) {
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    const Clock::time_point now = Clock::now();
    for (const char c : std::string_view(buffer, static_cast<std::size_t>(n))) {
      if (c == '\n') arrivals.times.push_back(now);
    }
    arrivals.count.store(arrivals.times.size());
  }
  arrivals.ended.store(true);
}

// Whether `lines` lines came out by `deadline`, before the output ended.
bool wait_for(const Arrivals& arrivals, std::size_t lines, Clock::time_point deadline) {
  while (arrivals.count.load() < lines) {
    if (arrivals.ended.load() || Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6 || std::string_view(argv[4]) != "--") {
    std::fputs("usage: line_delay BURST LINES INTERVAL_MS -- COMMAND [ARG]...\n", stderr);
    return 2;
  }
  const std::string burst = contents(argv[1]);
  const std::string text = contents(argv[2]);
  const auto interval = std::chrono::milliseconds(std::atoi(argv[3]));
  std::vector<std::string_view> lines;
  for (std::string_view rest = text; !rest.empty();) {
    const std::size_t size = rest.find('\n') + 1;
    if (size == 0) fail(std::string(argv[2]) + " does not end with a newline");
    lines.push_back(rest.substr(0, size));
    rest.remove_prefix(size);
  }

  int to_command[2], from_command[2];
  if (pipe(to_command) != 0 || pipe(from_command) != 0) fail("cannot make a pipe");
  const pid_t command = fork();
  if (command < 0) fail("cannot fork");
  if (command == 0) {
    dup2(to_command[0], STDIN_FILENO);
    dup2(from_command[1], STDOUT_FILENO);
    for (const int fd : {to_command[0], to_command[1], from_command[0], from_command[1]}) close(fd);
    execvp(argv[5], argv + 5);
    std::perror(argv[5]);
    _exit(127);
  }
  // A command that ends early is told of below, not by a signal.
  std::signal(SIGPIPE, SIG_IGN);
  close(to_command[0]);
  close(from_command[1]);
  Arrivals arrivals;
  std::thread reader(read_lines, from_command[0], std::ref(arrivals));

  write_all(to_command[1], burst);
  const std::size_t burst_lines =
      static_cast<std::size_t>(std::count(burst.begin(), burst.end(), '\n'));
  const bool burst_out = wait_for(arrivals, burst_lines, Clock::now() + burst_limit);
  std::vector<Clock::time_point> written;
  if (burst_out) {
    Clock::time_point next = Clock::now();
    for (const std::string_view line : lines) {
      std::this_thread::sleep_until(next);
      written.push_back(Clock::now());
      write_all(to_command[1], line);
      next += interval;
    }
    wait_for(arrivals, burst_lines + lines.size(), Clock::now() + last_limit);
  }
  close(to_command[1]);
  reader.join();
  int status = 0;
  waitpid(command, &status, 0);

  if (WIFSIGNALED(status)) {
    fail("the command was killed by signal " + std::to_string(WTERMSIG(status)));
  }
  if (WEXITSTATUS(status) != 0) {
    fail("the command exited with " + std::to_string(WEXITSTATUS(status)));
  }
  if (!burst_out) {
    fail("the burst's " + std::to_string(burst_lines) + " lines were not all out within 10 s");
  }
  if (arrivals.times.size() < burst_lines + lines.size()) {
    fail("the command gave " + std::to_string(arrivals.times.size() - burst_lines) + " lines for " +
         std::to_string(lines.size()));
  }
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::chrono::duration<double, std::milli> delay =
        arrivals.times[burst_lines + i] - written[i];
    std::printf("%.3f\n", delay.count());
  }
  return 0;
}
