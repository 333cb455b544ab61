// SPDX-License-Identifier: MIT
// What the end-to-end tests share: running a built program on real streams,
// against the system resolver, and watching what it writes and asks. The tests
// run inside dns-sandbox, so every query goes to the dnsmasq on the
// namespace's own 127.0.0.1 and nowhere else. Each test program includes it
// once.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <random>
#include <regex>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "stream_helpers.h"

namespace {

// `piped` hands the parent the other end of a pipe: the write end of input, to
// feed it as the test goes, and the read end of output, to watch it as it comes.
enum class input_kind { bytes, directory, piped, descriptor, closed };
enum class output_kind { captured, dev_full, closed, broken_pipe, piped, descriptor };

struct run_options {
  const char* program = ADDR2NAME_BINARY;
  std::string input;
  input_kind in = input_kind::bytes;
  int input_fd = -1;  // with input_kind::descriptor: the program's input, which the parent keeps
  output_kind out = output_kind::captured;
  int out_fd = -1;  // with output_kind::descriptor: the program's output, which the parent keeps
  bool errors_with_output = false;  // standard error into the same file as the output
  int err_fd = -1;           // the program's standard error, which the parent keeps; -1 for a file
  bool nonblocking = false;  // O_NONBLOCK on the program's ends of the pipes
  bool sigpipe_ignored = false;            // as the parent of a service may leave it
  bool sigint_ignored = false;             // as nohup and a shell's background jobs leave it
  std::optional<std::string> resolv_conf;  // replaces /etc/resolv.conf for this run
  std::optional<std::string> etc_hosts;    // replaces /etc/hosts for this run
  std::optional<std::string> nsswitch;     // replaces /etc/nsswitch.conf for this run
  rlim_t address_space = 0;                // RLIMIT_AS in bytes; 0 for none
  rlim_t descriptors = 0;                  // RLIMIT_NOFILE; 0 for the parent's
  // The most the program may write: near what the case can produce, so that
  // a program that writes without end fails its case at once. 0 for twice the
  // input and 64 KiB.
  rlim_t output_limit = 0;
  std::vector<std::string> arguments;
  // How long the run may take before it is killed and its test fails.
  int time_limit_seconds = 30;

  rlim_t output_bound() const {
    return output_limit != 0 ? output_limit : 2 * input.size() + 65536;
  }
};

struct run_result {
  int exit_code = -1;  // -1 when killed by a signal
  int signal = 0;
  std::string out, err;
  double cpu_seconds = 0;  // user and system time of the program
  // The most memory it held since it started the program (VmHWM), as last
  // seen while it ran: ru_maxrss would count the test's own pages too, which
  // the child held between fork() and exec().
  long peak_kib = 0;
};

std::string sandbox_file(const std::string& name, const std::string& contents) {
  const char* dir = std::getenv("A2N_SANDBOX_DIR");
  const std::string path = std::string(dir != nullptr ? dir : "/tmp") + "/" + name;
  std::ofstream(path, std::ios::binary) << contents;
  return path;
}

[[noreturn]] void child_fail(const char* what) {
  perror(what);
  _exit(127);
}

void bind_over(const std::string& source, const char* target) {
  if (mount(source.c_str(), target, nullptr, MS_BIND, nullptr) != 0) child_fail(target);
}

// A run that has been started: the child, and the parent's ends of its files.
struct started_run {
  pid_t pid = -1;
  int in = -1, out = -1, err = -1;
  int piped_in = -1;   // with input_kind::piped: the write end of its input
  int piped_out = -1;  // with output_kind::piped: the read end of its output
  rlim_t output_bound = 0;
  int time_limit_seconds = 30;
  const char* program = nullptr;
};

// A pipe whose end `child_end` (0 or 1) is the program's, non-blocking if asked.
void make_pipe(int (&ends)[2], int child_end, bool nonblocking) {
  EXPECT_EQ(pipe(ends), 0);
  if (nonblocking) {
    EXPECT_EQ(fcntl(ends[child_end], F_SETFL, O_NONBLOCK), 0);
  }
}

started_run start_addr2name(const run_options& options) {
  started_run run;
  int in_ends[2] = {-1, -1};
  switch (options.in) {
    case input_kind::bytes:
      run.in = memory_file(options.input);
      break;
    case input_kind::directory:
      run.in = open("/", O_RDONLY | O_DIRECTORY);
      break;
    case input_kind::piped:
      make_pipe(in_ends, 0, options.nonblocking);
      run.in = in_ends[0];
      run.piped_in = in_ends[1];
      break;
    case input_kind::descriptor:
      run.in = dup(options.input_fd);
      break;
    case input_kind::closed:
      run.in = memory_file("");
      break;
  }
  run.out = memory_file("");
  run.err = memory_file("");
  int pipe_ends[2] = {-1, -1};
  if (options.out == output_kind::broken_pipe || options.out == output_kind::piped) {
    make_pipe(pipe_ends, 1, options.nonblocking);
  }
  if (options.out == output_kind::broken_pipe) close(std::exchange(pipe_ends[0], -1));
  const std::string resolv =
      options.resolv_conf ? sandbox_file("resolv." + std::to_string(getpid()), *options.resolv_conf)
                          : "";
  const std::string hosts =
      options.etc_hosts ? sandbox_file("hosts." + std::to_string(getpid()), *options.etc_hosts)
                        : "";
  const std::string nsswitch =
      options.nsswitch ? sandbox_file("nsswitch." + std::to_string(getpid()), *options.nsswitch)
                       : "";
  run.output_bound = options.output_bound();
  run.time_limit_seconds = options.time_limit_seconds;
  run.program = options.program;
  EXPECT_TRUE(run.in >= 0 && run.out >= 0 && run.err >= 0);

  run.pid = fork();
  if (run.pid == 0) {
    if (options.resolv_conf || options.etc_hosts || options.nsswitch) {
      if (unshare(CLONE_NEWNS) != 0) child_fail("unshare");
      if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) child_fail("mount");
      if (options.resolv_conf) bind_over(resolv, "/etc/resolv.conf");
      if (options.etc_hosts) bind_over(hosts, "/etc/hosts");
      if (options.nsswitch) bind_over(nsswitch, "/etc/nsswitch.conf");
    }
    if (options.address_space != 0) {
      const rlimit limit{options.address_space, options.address_space};
      if (setrlimit(RLIMIT_AS, &limit) != 0) child_fail("setrlimit");
    }
    // Output without end kills the program (SIGXFSZ), not the machine.
    if (const rlimit limit{run.output_bound, run.output_bound};
        setrlimit(RLIMIT_FSIZE, &limit) != 0) {
      child_fail("setrlimit");
    }
    // A shell starts background jobs with SIGINT ignored; a user's program has it.
    signal(SIGPIPE, options.sigpipe_ignored ? SIG_IGN : SIG_DFL);
    signal(SIGINT, options.sigint_ignored ? SIG_IGN : SIG_DFL);
    dup2(run.in, STDIN_FILENO);
    if (options.in == input_kind::closed) close(STDIN_FILENO);
    if (run.piped_in >= 0) close(run.piped_in);
    switch (options.out) {
      case output_kind::captured:
        dup2(run.out, STDOUT_FILENO);
        break;
      case output_kind::descriptor:
        dup2(options.out_fd, STDOUT_FILENO);
        break;
      case output_kind::dev_full: {
        const int full = open("/dev/full", O_WRONLY);
        dup2(full, STDOUT_FILENO);
        break;
      }
      case output_kind::closed:
        close(STDOUT_FILENO);
        break;
      case output_kind::broken_pipe:
      case output_kind::piped:
        dup2(pipe_ends[1], STDOUT_FILENO);
        if (pipe_ends[0] >= 0) close(pipe_ends[0]);
        break;
    }
    dup2(options.err_fd >= 0          ? options.err_fd
         : options.errors_with_output ? run.out
                                      : run.err,
         STDERR_FILENO);
    if (options.descriptors != 0) {
      // Only the standard streams count against the limit, as in a shell.
      for (int fd = 3; fd < 1024; ++fd) close(fd);
      const rlimit limit{options.descriptors, options.descriptors};
      if (setrlimit(RLIMIT_NOFILE, &limit) != 0) child_fail("setrlimit");
    }
    std::vector<char*> argv{const_cast<char*>(options.program)};
    for (const auto& a : options.arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(options.program, argv.data());
    child_fail("execv");
  }
  // Only the child holds its ends, so that the other side sees the pipe end with it.
  if (pipe_ends[1] >= 0) close(std::exchange(pipe_ends[1], -1));
  if (run.piped_in >= 0) close(std::exchange(run.in, -1));
  run.piped_out = pipe_ends[0];
  return run;
}

// The peak resident memory of process `pid` so far, in KiB, once it runs
// `program`; 0 before it has exec()ed, and once it has gone.
long memory_peak_kib(pid_t pid, const char* program) {
  const std::string proc = "/proc/" + std::to_string(pid);
  char exe[4096];
  const ssize_t n = readlink((proc + "/exe").c_str(), exe, sizeof exe);
  char* real = realpath(program, nullptr);
  const bool running =
      real != nullptr && n > 0 && std::string_view(exe, static_cast<std::size_t>(n)) == real;
  std::free(real);
  if (!running) return 0;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

// Waits for the program to end; one that is still running after the time
// limit is killed, and the test fails.
run_result finish(started_run& run) {
  int status = 0;
  rusage usage{};
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(run.time_limit_seconds);
  pid_t ended = 0;
  // What is left in its output pipe is read, so that the program is not held
  // up by it, and counted, so that one that writes without end is stopped.
  rlim_t drained = 0;
  long peak_kib = 0;
  while ((ended = wait4(run.pid, &status, WNOHANG, &usage)) == 0 &&
         std::chrono::steady_clock::now() < deadline && drained <= run.output_bound) {
    peak_kib = std::max(peak_kib, memory_peak_kib(run.pid, run.program));
    char block[65536];
    ssize_t n = 0;
    if (run.piped_out >= 0) {
      pollfd ready{run.piped_out, POLLIN, 0};
      if (poll(&ready, 1, 5) > 0 && (n = read(run.piped_out, block, sizeof block)) > 0) {
        drained += static_cast<rlim_t>(n);
      }
    }
    if (n <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (ended == 0) {
    ADD_FAILURE() << "the program was still running after "
                  << (drained > run.output_bound ? "writing more than it can produce"
                                                 : std::to_string(run.time_limit_seconds) + " s")
                  << ", and was killed";
    kill(run.pid, SIGKILL);
    ended = wait4(run.pid, &status, 0, &usage);
  }
  EXPECT_EQ(ended, run.pid);
  run_result result;
  result.peak_kib = peak_kib;
  result.cpu_seconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                       static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  result.out = file_contents(run.out);
  result.err = file_contents(run.err);
  for (const int fd : {run.in, run.out, run.err, run.piped_in, run.piped_out}) {
    if (fd >= 0) close(fd);
  }
  return result;
}

run_result run_addr2name(const run_options& options) {
  started_run run = start_addr2name(options);
  return finish(run);
}

using seconds = std::chrono::duration<double>;

// Output lines as they come out of a pipe, each with the time it arrived.
class timed_lines {
 public:
  // Output from the pipe of `run`.
  explicit timed_lines(const started_run& run)
      : fd_(run.piped_out),
        writer_(run.pid),
        bound_(run.output_bound),
        start_(std::chrono::steady_clock::now()) {}

  // Reads until `count` lines are in, or the pipe ends; false when it ended.
  // When `limit` passes since the start first, or as much comes as a program
  // may write to a file, the test fails and the program is killed.
  bool read_until(std::size_t count, seconds limit) {
    while (lines.size() < count) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          limit - (std::chrono::steady_clock::now() - start_));
      pollfd ready{fd_, POLLIN, 0};
      if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) <= 0 ||
          bytes_ >= bound_) {
        ADD_FAILURE() << "after " << seconds(std::chrono::steady_clock::now() - start_).count()
                      << " s: " << lines.size() << " lines of the " << count << " waited for, in "
                      << bytes_ << " bytes; the program is killed";
        kill(writer_, SIGKILL);
        return true;
      }
      char block[4096];
      const ssize_t n = read(fd_, block, sizeof block);
      if (n <= 0) return false;
      bytes_ += static_cast<std::size_t>(n);
      const seconds now = std::chrono::steady_clock::now() - start_;
      for (const char c : std::string_view(block, static_cast<std::size_t>(n))) {
        partial_ += c;
        if (c != '\n') continue;
        lines.push_back(std::exchange(partial_, ""));
        arrived.push_back(now);
      }
    }
    return true;
  }

  // Everything read, whole lines and any partial one.
  std::string text() const {
    std::string all;
    for (const auto& line : lines) all += line;
    return all + partial_;
  }

  std::vector<std::string> lines;
  std::vector<seconds> arrived;

 private:
  int fd_;
  pid_t writer_;
  rlim_t bound_;
  std::chrono::steady_clock::time_point start_;
  std::string partial_;
  std::size_t bytes_ = 0;
};

// A name server on 127.0.0.2 that takes queries and never answers them.
// A terminal in raw mode whose other side the test holds: once the test
// closes `master`, the next read of `terminal` fails with EIO, as when a
// terminal hangs up.
struct hanging_terminal {
  int master = -1;
  int terminal = -1;
  // False, with a failure reported, when no terminal could be made.
  bool open_raw() {
    master = posix_openpt(O_RDWR | O_NOCTTY);
    // The program must not hold it too, or the other side never goes away.
    if (master < 0 || fcntl(master, F_SETFD, FD_CLOEXEC) != 0 || grantpt(master) != 0 ||
        unlockpt(master) != 0) {
      ADD_FAILURE() << "no pseudo-terminal";
      return false;
    }
    terminal = open(ptsname(master), O_RDWR | O_NOCTTY);
    termios raw{};
    if (terminal < 0 || tcgetattr(terminal, &raw) != 0) {
      ADD_FAILURE() << "no terminal side";
      return false;
    }
    cfmakeraw(&raw);
    return tcsetattr(terminal, TCSANOW, &raw) == 0;
  }
};

// Waits until the file `fd` holds at least `size` bytes, for 10 s at most.
inline void wait_for_output(int fd, std::size_t size) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (file_contents(fd).size() < size && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

class silent_server {
 public:
  silent_server() : fd_(socket(AF_INET, SOCK_DGRAM, 0)) {
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(53);
    where.sin_addr.s_addr = htonl(0x7f000002);
    bound_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&where), sizeof where) == 0;
  }
  ~silent_server() { close(fd_); }
  silent_server(const silent_server&) = delete;
  silent_server& operator=(const silent_server&) = delete;

  bool bound() const { return bound_; }

  // The queries that came since the last call.
  int queries() const {
    int count = 0;
    char datagram[512];
    while (recv(fd_, datagram, sizeof datagram, MSG_DONTWAIT) > 0) ++count;
    return count;
  }

  // Resolver settings that ask only this server, and give up on it after a second.
  static constexpr const char* resolv_conf = "nameserver 127.0.0.2\noptions timeout:1 attempts:1\n";

 private:
  int fd_;
  bool bound_ = false;
};

// A name server on 127.0.0.4 that answers a question whose name ends with
// `suffix` (any question, for "") at once with `rcode`, as a caching resolver
// answers a failure that it keeps, or a resolver past its limit; and passes
// every other question on to the sandbox's name server, and its answer back.
class failing_relay {
 public:
  static constexpr unsigned char servfail = 2;
  static constexpr unsigned char refused = 5;

  failing_relay(std::string suffix, unsigned char rcode)
      : suffix_(std::move(suffix)),
        rcode_(rcode),
        listener_(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)),
        upstream_(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(53);
    where.sin_addr.s_addr = htonl(0x7f000004);
    sockaddr_in server = where;
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bound_ = listener_ >= 0 && upstream_ >= 0 &&
             bind(listener_, reinterpret_cast<sockaddr*>(&where), sizeof where) == 0 &&
             connect(upstream_, reinterpret_cast<sockaddr*>(&server), sizeof server) == 0;
    if (bound_) relay_ = std::thread([this] { run(); });
  }
  ~failing_relay() {
    stopping_ = true;
    if (relay_.joinable()) relay_.join();
    close(listener_);
    close(upstream_);
  }
  failing_relay(const failing_relay&) = delete;
  failing_relay& operator=(const failing_relay&) = delete;

  bool bound() const { return bound_; }
  // The questions it failed so far.
  int failed() const { return failed_; }

  static constexpr const char* resolv_conf = "nameserver 127.0.0.4\n";

 private:
  // The name a query asks about, as dotted text.
  static std::string question_name(const unsigned char* query, std::size_t size) {
    std::string name;
    for (std::size_t at = 12; at < size && query[at] != 0 && query[at] < 64; at += 1 + query[at]) {
      if (!name.empty()) name += '.';
      name.append(reinterpret_cast<const char*>(query) + at + 1,
                  std::min<std::size_t>(query[at], size - at - 1));
    }
    return name;
  }

  void run() {
    // Who asked, by the query's id.
    std::vector<std::pair<std::uint16_t, sockaddr_in>> asked;
    while (!stopping_) {
      pollfd ready[2] = {{listener_, POLLIN, 0}, {upstream_, POLLIN, 0}};
      if (poll(ready, 2, 20) <= 0) continue;
      unsigned char packet[4096];
      if ((ready[0].revents & POLLIN) != 0) {
        sockaddr_in client{};
        socklen_t size = sizeof client;
        const ssize_t n = recvfrom(listener_, packet, sizeof packet, 0,
                                   reinterpret_cast<sockaddr*>(&client), &size);
        if (n < 12) continue;
        const std::string name = question_name(packet, static_cast<std::size_t>(n));
        if (name.size() >= suffix_.size() &&
            name.compare(name.size() - suffix_.size(), suffix_.size(), suffix_) == 0) {
          // An answer of the question alone: the query with QR, RA and the code.
          packet[2] |= 0x80;
          packet[3] = static_cast<unsigned char>(0x80 | rcode_);
          sendto(listener_, packet, static_cast<std::size_t>(n), 0,
                 reinterpret_cast<sockaddr*>(&client), size);
          ++failed_;
          continue;
        }
        asked.emplace_back(static_cast<std::uint16_t>(packet[0] << 8 | packet[1]), client);
        send(upstream_, packet, static_cast<std::size_t>(n), 0);
      }
      if ((ready[1].revents & POLLIN) != 0) {
        const ssize_t n = recv(upstream_, packet, sizeof packet, 0);
        if (n < 12) continue;
        const auto id = static_cast<std::uint16_t>(packet[0] << 8 | packet[1]);
        const auto who = std::find_if(asked.begin(), asked.end(),
                                      [id](const auto& entry) { return entry.first == id; });
        if (who == asked.end()) continue;
        sendto(listener_, packet, static_cast<std::size_t>(n), 0,
               reinterpret_cast<const sockaddr*>(&who->second), sizeof who->second);
        asked.erase(who);
      }
    }
  }

  std::string suffix_;
  unsigned char rcode_;
  int listener_;
  int upstream_;
  bool bound_ = false;
  std::atomic<bool> stopping_{false};
  std::atomic<int> failed_{0};
  std::thread relay_;
};

// Sends one A query for `name` straight to the sandbox's name server, and
// waits a while for its answer.
void ask_name_server(const std::string& name) {
  std::string packet("\x4d\x4b\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 12);
  std::istringstream labels(name);
  for (std::string label; std::getline(labels, label, '.');) {
    packet += static_cast<char>(label.size());
    packet += label;
  }
  packet += std::string("\x00\x00\x01\x00\x01", 5);
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  const timeval wait{2, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(53);
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&server),
                   sizeof server),
            static_cast<ssize_t>(packet.size()));
  char answer[512];
  EXPECT_GT(recv(fd, answer, sizeof answer, 0), 0) << "no answer to " << name;
  close(fd);
}

// The name server's query log, read from where the last call stopped. The
// server takes queries in the order they came, so a marker query sent after a
// run has ended is logged after every query of that run.
class query_log {
 public:
  query_log() : path_(std::getenv("A2N_DNS_LOG") ? std::getenv("A2N_DNS_LOG") : "") {
    if (usable()) take();
  }

  // Queries logged since the last call, as "TYPE NAME".
  std::vector<std::string> take() {
    // Unique within the sandbox's log, across every test of the suite.
    static int markers = 0;
    const std::string marker = "marker-" + std::to_string(++markers) + ".query-log.test";
    const std::string marker_line = "query[A] " + marker + " from";
    ask_name_server(marker);
    std::string fresh;
    std::size_t at = std::string::npos;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while ((at = (fresh = read_from(offset_)).find(marker_line)) == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_NE(at, std::string::npos) << "the name server never logged " << marker;
    if (at == std::string::npos) return parse(fresh);
    const std::size_t line_end = fresh.find('\n', at);
    offset_ += line_end == std::string::npos ? fresh.size() : line_end + 1;
    return parse(fresh.substr(0, at));
  }

  bool usable() const { return !path_.empty(); }

 private:
  std::string read_from(std::size_t offset) const {
    std::ifstream file(path_, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str().substr(std::min(offset, text.str().size()));
  }

  static std::vector<std::string> parse(const std::string& text) {
    static const std::regex query(R"(query\[(\w+)\] (\S+) from)");
    std::vector<std::string> queries;
    for (std::sregex_iterator i(text.begin(), text.end(), query), end; i != end; ++i) {
      queries.push_back((*i)[1].str() + " " + (*i)[2].str());
    }
    return queries;
  }

  std::string path_;
  std::size_t offset_ = 0;
};

class EndToEnd : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(log.usable()) << "run this suite through tests/dns-sandbox";
    // A program that ends early leaves the pipe that feeds it without a reader:
    // a failed write, not the end of this suite. The program gets SIGPIPE back.
    signal(SIGPIPE, SIG_IGN);
  }
  query_log log;
};

// A run on streams that fail, and the status and message it must end with.
struct stream_case {
  const char* what;
  input_kind in;
  output_kind out;
  std::string input;
  int exit_code;
  std::string err;
};

// Runs each case as `base` with the case's streams.
void expect_stream_cases(const run_options& base, std::span<const stream_case> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    run_options options = base;
    options.in = c.in;
    options.out = c.out;
    options.input = c.input;
    const run_result result = run_addr2name(options);
    EXPECT_EQ(result.exit_code, c.exit_code);
    EXPECT_EQ(result.err, c.err);
  }
}

// Feeds `input` to a run of `options` through a pipe that stays open, as
// under tail -f: every line of `expected` must come out meanwhile, and the
// run must end cleanly once the pipe is closed.
void expect_lines_while_input_stays_open(run_options options, const std::string& input,
                                         const std::string& expected) {
  options.in = input_kind::piped;
  options.out = output_kind::piped;
  options.output_limit = 2 * expected.size() + 4096;
  started_run run = start_addr2name(options);
  EXPECT_TRUE(write_everything(run.piped_in, input));
  timed_lines out(run);
  const auto lines = static_cast<std::size_t>(std::count(expected.begin(), expected.end(), '\n'));
  out.read_until(lines, seconds(5));
  EXPECT_TRUE(same_bytes(out.text(), expected));
  close(std::exchange(run.piped_in, -1));
  EXPECT_FALSE(out.read_until(lines + 1, seconds(5)));
  const run_result result = finish(run);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.err, "");
}

// A run of `options` whose reader has gone away ends by SIGPIPE, quietly;
// with SIGPIPE ignored, by the write's own error, in a message that starts
// with `prefix`.
void expect_broken_pipe_handled(run_options options, const std::string& prefix = "") {
  options.out = output_kind::broken_pipe;
  const run_result result = run_addr2name(options);
  EXPECT_EQ(result.signal, SIGPIPE);
  EXPECT_EQ(result.err, "");
  options.sigpipe_ignored = true;
  const run_result ignored = run_addr2name(options);
  EXPECT_EQ(ignored.exit_code, 1);
  EXPECT_EQ(ignored.err, prefix + "Can't write standard output: Broken pipe\n");
}

// The threads of process `pid`; 0 once it has gone.
int threads_of(pid_t pid) {
  DIR* tasks = opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
  if (tasks == nullptr) return 0;
  int count = 0;
  while (const dirent* e = readdir(tasks)) count += e->d_name[0] != '.';
  closedir(tasks);
  return count;
}

// A log of about `size` bytes in lines of 1 to 3,000 bytes, from a fixed
// seed, whose first words are no addresses: a filter writes it as it came,
// and its line ends fall anywhere in a buffer-full.
std::string lines_of_varied_length(std::size_t size) {
  std::mt19937 random(20261218);
  std::uniform_int_distribution<std::size_t> length(1, 3000);
  std::string text;
  text.reserve(size + 3001);
  for (std::size_t k = 0; text.size() < size; ++k) {
    const std::size_t n = length(random);
    const std::size_t start = text.size();
    text.resize(start + n);
    // 'x' starts no address; a blank splits the longer lines into a word and the rest.
    text[start] = 'x';
    for (std::size_t i = 1; i < n; ++i) text[start + i] = static_cast<char>('a' + (k + i) % 26);
    if (n > 16) text[start + 8] = ' ';
    text += '\n';
  }
  return text;
}

// Waits up to `limit` for process `pid` to end, and leaves it to be waited
// for; false when it has not ended.
bool ended_within(pid_t pid, seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == pid) {
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
}

// The most a run may take to end after a signal that ends it: it comes
// between two writes to a file, each of which takes microseconds.
constexpr seconds signal_end_limit{0.5};

// A run of `options` that copies `input` as it is to a file, reading it from a
// pipe that a thread of the test feeds, and is sent `signal` (0 for none) at
// `moment` after its first output. One that the signal does not end is fed
// the whole input, which then ends.
struct interrupted_run {
  run_result result;
  seconds output_time{0};  // from the first output to the end, when no signal ended it
  seconds end_time{0};     // from the signal to the end, when it did
};

interrupted_run interrupt_run(run_options options, const std::string& input, int signal,
                              seconds moment, bool threaded) {
  options.in = input_kind::piped;
  options.out = output_kind::captured;
  options.output_limit = input.size() + 65536;
  const bool ends_by_signal = signal != 0 && !(signal == SIGINT && options.sigint_ignored);
  started_run run = start_addr2name(options);
  // Its write fails once the program has gone: SIGPIPE is ignored in the suite.
  std::thread feeder([&run, &input] { static_cast<void>(write_everything(run.piped_in, input)); });
  interrupted_run outcome;
  const auto output_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  struct stat file {};
  while (fstat(run.out, &file) == 0 && file.st_size == 0 &&
         std::chrono::steady_clock::now() < output_deadline) {
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  const auto first_output = std::chrono::steady_clock::now();
  EXPECT_GT(file.st_size, 0) << "no output after 10 s";
  if (signal != 0) {
    std::this_thread::sleep_for(moment);
    // A process-directed signal goes to any thread that does not block it.
    if (threaded) {
      EXPECT_GT(threads_of(run.pid), 1);
    }
    kill(run.pid, signal);
  }
  const auto sent = std::chrono::steady_clock::now();
  if (ends_by_signal) {
    const bool ended = ended_within(run.pid, std::chrono::seconds(5));
    outcome.end_time = std::chrono::steady_clock::now() - sent;
    EXPECT_TRUE(ended) << "still running 5 s after the signal";
    // Unblocks the feeder, and lets finish() see the end.
    if (!ended) kill(run.pid, SIGKILL);
    feeder.join();
  } else {
    feeder.join();
    close(std::exchange(run.piped_in, -1));
    EXPECT_TRUE(ended_within(run.pid, std::chrono::seconds(20)));
    outcome.output_time = std::chrono::steady_clock::now() - first_output;
  }
  outcome.result = finish(run);
  return outcome;
}

// Interrupts `count` runs of `options`, each copying a long log of lines of
// varied length to a file, with SIGINT, SIGTERM and SIGHUP in turn, at moments
// spread over their output: each must end by its signal, soon after it, with
// only whole lines written. With `threaded`, the program has lookup threads
// when the signal comes: `head` holds lines whose addresses it looks up, and
// which it writes unchanged. A run with SIGINT ignored from its start goes on
// through the signal to the end of its input.
void expect_no_line_cut_by_signals(const run_options& options, const std::string& head, int count,
                                   bool threaded) {
  const std::string input = head + lines_of_varied_length(std::size_t{8} * 1024 * 1024);
  // Left alone, it writes the log as it came; the signals come in the first
  // half of that run's output.
  const interrupted_run whole = interrupt_run(options, input, 0, {}, threaded);
  EXPECT_EQ(whole.result.exit_code, 0);
  EXPECT_TRUE(same_bytes(whole.result.out, input));
  std::mt19937 random(20261218);
  std::uniform_real_distribution<double> moment(0, whole.output_time.count() / 2);
  constexpr int signals[] = {SIGINT, SIGTERM, SIGHUP};
  seconds slowest{0};
  int cut = 0;
  for (int i = 0; i < count; ++i) {
    const int signal = signals[i % 3];
    const seconds at(moment(random));
    SCOPED_TRACE(std::string(strsignal(signal)) + " after " + std::to_string(at.count() * 1000) +
                 " ms of output");
    const interrupted_run run = interrupt_run(options, input, signal, at, threaded);
    EXPECT_EQ(run.result.signal, signal);
    EXPECT_LT(run.end_time.count(), signal_end_limit.count());
    slowest = std::max(slowest, run.end_time);
    const std::string& out = run.result.out;
    const bool whole_lines = out.empty() || out.back() == '\n';
    cut += !whole_lines;
    EXPECT_TRUE(whole_lines) << "the output ends in line "
                             << std::count(out.begin(), out.end(), '\n') + 1 << ", after "
                             << out.size() << " bytes of " << input.size();
    EXPECT_TRUE(same_bytes(out, std::string_view(input).substr(0, out.size())));
  }
  std::printf("%d signals: %d cut a line; the slowest run ended %.2f ms after its signal\n", count,
              cut, slowest.count() * 1000);
  run_options ignoring = options;
  ignoring.sigint_ignored = true;
  const interrupted_run ignored =
      interrupt_run(ignoring, input, SIGINT, whole.output_time / 4, threaded);
  EXPECT_EQ(ignored.result.exit_code, 0);
  EXPECT_TRUE(same_bytes(ignored.result.out, input));
}

// Runs against a name server that never answers, where each lookup waits one
// second and then gives up.
class SilentServer : public EndToEnd {
 protected:
  void SetUp() override {
    EndToEnd::SetUp();
    ASSERT_TRUE(server.bound());
    options.resolv_conf = silent_server::resolv_conf;
  }
  const silent_server server;
  run_options options;
};

}  // namespace
