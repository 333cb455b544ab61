// SPDX-License-Identifier: MIT
// End-to-end tests: the built program on real streams, against the system
// resolver. They run inside dns-sandbox, so every query goes to the dnsmasq on
// the namespace's own 127.0.0.1 and nowhere else.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "stream_helpers.h"

namespace {

using namespace std::string_literals;

// `piped` hands the parent the other end of a pipe: the write end of input, to
// feed it as the test goes, and the read end of output, to watch it as it comes.
enum class input_kind { bytes, directory, piped, descriptor };
enum class output_kind { captured, dev_full, closed, broken_pipe, piped };

struct run_options {
  std::string input;
  input_kind in = input_kind::bytes;
  int input_fd = -1;  // with input_kind::descriptor: the program's input, which the parent keeps
  output_kind out = output_kind::captured;
  bool errors_with_output = false;         // standard error into the same file as the output
  bool nonblocking = false;                // O_NONBLOCK on the program's ends of the pipes
  bool sigpipe_ignored = false;            // as the parent of a service may leave it
  std::optional<std::string> resolv_conf;  // replaces /etc/resolv.conf for this run
  std::optional<std::string> etc_hosts;    // replaces /etc/hosts for this run
  std::optional<std::string> nsswitch;     // replaces /etc/nsswitch.conf for this run
  rlim_t address_space = 0;                // RLIMIT_AS in bytes; 0 for none
  // The most the program may write: near what the case can produce, so that
  // a program that writes without end fails its case at once. 0 for twice the
  // input and 64 KiB.
  rlim_t output_limit = 0;
  std::vector<std::string> arguments;

  rlim_t output_bound() const {
    return output_limit != 0 ? output_limit : 2 * input.size() + 65536;
  }
};

struct run_result {
  int exit_code = -1;  // -1 when killed by a signal
  int signal = 0;
  std::string out, err;
  double cpu_seconds = 0;  // user and system time of the program
};

// How long a run may take before it is killed and its test fails.
constexpr int run_time_limit_seconds = 30;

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
    signal(SIGINT, SIG_DFL);
    dup2(run.in, STDIN_FILENO);
    if (run.piped_in >= 0) close(run.piped_in);
    switch (options.out) {
      case output_kind::captured:
        dup2(run.out, STDOUT_FILENO);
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
    dup2(options.errors_with_output ? run.out : run.err, STDERR_FILENO);
    std::vector<char*> argv{const_cast<char*>(ADDR2NAME_BINARY)};
    for (const auto& a : options.arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(ADDR2NAME_BINARY, argv.data());
    child_fail("execv");
  }
  // Only the child holds its ends, so that the other side sees the pipe end with it.
  if (pipe_ends[1] >= 0) close(std::exchange(pipe_ends[1], -1));
  if (run.piped_in >= 0) close(std::exchange(run.in, -1));
  run.piped_out = pipe_ends[0];
  return run;
}

// Waits for the program to end; one that is still running after the time
// limit is killed, and the test fails.
run_result finish(started_run& run) {
  int status = 0;
  rusage usage{};
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(run_time_limit_seconds);
  pid_t ended = 0;
  // What is left in its output pipe is read, so that the program is not held
  // up by it, and counted, so that one that writes without end is stopped.
  rlim_t drained = 0;
  while ((ended = wait4(run.pid, &status, WNOHANG, &usage)) == 0 &&
         std::chrono::steady_clock::now() < deadline && drained <= run.output_bound) {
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
                                                 : std::to_string(run_time_limit_seconds) + " s")
                  << ", and was killed";
    kill(run.pid, SIGKILL);
    ended = wait4(run.pid, &status, 0, &usage);
  }
  EXPECT_EQ(ended, run.pid);
  run_result result;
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

TEST_F(EndToEnd, ResolvesOnlyConfirmedPlainNamesAndAsksOnce) {
  struct resolve_case {
    const char* what;
    std::string input, output;
    std::vector<std::string> queries;
    std::optional<std::string> etc_hosts = std::nullopt;
  };
  const resolve_case cases[] = {
      {"a name found and confirmed",
       "192.0.2.7 - - [18/Dec/2026:10:00:00 +0000] \"GET / HTTP/1.1\" 200 5\n192.0.2.7 again\n",
       "good.example - - [18/Dec/2026:10:00:00 +0000] \"GET / HTTP/1.1\" 200 5\ngood.example "
       "again\n",
       {"PTR 7.2.0.192.in-addr.arpa", "A good.example"}},
      {"no name, asked once",
       "198.51.100.9 a\n198.51.100.9 b\n198.51.100.9 c\n",
       "198.51.100.9 a\n198.51.100.9 b\n198.51.100.9 c\n",
       {"PTR 9.100.51.198.in-addr.arpa"}},
      {"a PTR with no forward record",
       "192.0.2.10 a\n192.0.2.10 b\n",
       "192.0.2.10 a\n192.0.2.10 b\n",
       {"PTR 10.2.0.192.in-addr.arpa", "A forged.example"}},
      {"a PTR whose name maps elsewhere",
       "192.0.2.11 a\n",
       "192.0.2.11 a\n",
       {"PTR 11.2.0.192.in-addr.arpa", "A impostor.example"}},
      {"spellings are keys of their own",
       "192.0.2.7 a\n3221225991 b\n192.0.2.7 c\n",
       "good.example a\ngood.example b\ngood.example c\n",
       {"PTR 7.2.0.192.in-addr.arpa", "A good.example", "PTR 7.2.0.192.in-addr.arpa",
        "A good.example"}},
      // Its name spells 192.0.2.075, which getaddrinfo() reads as 192.0.2.61
      // without asking anyone: it would confirm itself.
      {"a PTR whose name spells an address",
       "192.0.2.61 a\n",
       "192.0.2.61 a\n",
       {"PTR 61.2.0.192.in-addr.arpa"}},
      {"not an address: no query", "999.1.2.3 a\n1st b\n", "999.1.2.3 a\n1st b\n", {}},
      {"a name from the hosts file, confirmed there",
       "203.0.113.5 a\n",
       "files.example a\n",
       {},
       "127.0.0.1 localhost\n203.0.113.5 files.example\n"},
      {"names from the hosts file that are no host names",
       "203.0.113.66 a\n203.0.113.67 b\n192.0.2.50 c\n203.0.113.68 d\n",
       "203.0.113.66 a\n203.0.113.67 b\n192.0.2.50 c\n203.0.113.68 d\n",
       {},
       "127.0.0.1 localhost\n203.0.113.66 evil\x1b[2J\x1b]0;pwned\x07name\n"
       "203.0.113.67 a\xc3\xa9.example\n192.0.2.50 0300.0.2.50\n203.0.113.68 -\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    run_options options;
    options.input = c.input;
    options.etc_hosts = c.etc_hosts;
    const run_result result = run_addr2name(options);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_TRUE(same_bytes(result.out, c.output));
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(log.take(), c.queries);
  }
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

TEST_F(SilentServer, LeavesTheAddress) {
  options.input = "192.0.2.7 a\n192.0.2.7 b\n";
  const run_result result = run_addr2name(options);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_TRUE(same_bytes(result.out, "192.0.2.7 a\n192.0.2.7 b\n"));
  EXPECT_EQ(result.err, "");
  // One question for both lines; the failed answer is cached too.
  EXPECT_EQ(server.queries(), 1);
}

TEST_F(SilentServer, LinesComeOutAsTheirLookupsFinish) {
  options.input = "a plain line\n198.51.100.1 a\n198.51.100.2 b\n198.51.100.3 c\n";
  options.out = output_kind::piped;
  started_run run = start_addr2name(options);
  timed_lines out(run);
  EXPECT_FALSE(out.read_until(5, seconds(20)));
  const run_result result = finish(run);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_TRUE(same_bytes(out.text(), options.input));
  ASSERT_EQ(out.arrived.size(), 4U);
  // The plain line before the first lookup ends; the first address's line
  // after it, and well before the last of the three.
  EXPECT_LT(out.arrived[0].count(), 0.8);
  EXPECT_GT(out.arrived[1].count(), 0.8);
  EXPECT_LT(out.arrived[1].count(), out.arrived[3].count() - 0.8);
  EXPECT_EQ(server.queries(), 3);
}

TEST_F(SilentServer, InterruptedRunKeepsTheLinesItHandled) {
  std::string handled;
  for (int i = 0; i < 200; ++i) handled += "plain-" + std::to_string(i) + " GET / HTTP/1.1\n";
  handled += "198.51.100.1 a\n198.51.100.2 b\n";
  options.input = handled + "198.51.100.3 c\n198.51.100.4 d\n";
  options.out = output_kind::piped;
  started_run run = start_addr2name(options);
  timed_lines out(run);
  // The first two lookups are over once their lines are out; then the third is under way.
  out.read_until(202, seconds(10));
  kill(run.pid, SIGINT);
  out.read_until(205, seconds(20));
  const run_result result = finish(run);
  EXPECT_EQ(result.signal, SIGINT);
  EXPECT_TRUE(same_bytes(out.text(), handled)) << "in " << out.lines.size() << " lines";
}

TEST_F(EndToEnd, ReportsFailedStreams) {
  struct stream_case {
    const char* what;
    input_kind in;
    output_kind out;
    std::string input;
    int exit_code;
    std::string err;
  };
  const stream_case cases[] = {
      {"output to a full device", input_kind::bytes, output_kind::dev_full, "x y\n", 1,
       "Can't write standard output: No space left on device\n"},
      {"input that is a directory", input_kind::directory, output_kind::captured, "", 1,
       "Can't read standard input: Is a directory\n"},
      {"closed output, nothing to write", input_kind::bytes, output_kind::closed, "", 0, ""},
      {"closed output", input_kind::bytes, output_kind::closed, "x y\n", 1,
       "Can't write standard output: Bad file descriptor\n"},
      // The resolver opens and closes its own socket meanwhile.
      {"closed output, after a lookup", input_kind::bytes, output_kind::closed, "192.0.2.7 y\n", 1,
       "Can't write standard output: Bad file descriptor\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    run_options options;
    options.in = c.in;
    options.out = c.out;
    options.input = c.input;
    const run_result result = run_addr2name(options);
    EXPECT_EQ(result.exit_code, c.exit_code);
    EXPECT_EQ(result.err, c.err);
  }
}

TEST_F(EndToEnd, EndsQuietlyOnABrokenPipe) {
  run_options options;
  options.input = "x y\n";
  options.out = output_kind::broken_pipe;
  const run_result result = run_addr2name(options);
  EXPECT_EQ(result.signal, SIGPIPE);
  EXPECT_EQ(result.err, "");
  // With SIGPIPE ignored, the write fails as any other.
  options.sigpipe_ignored = true;
  const run_result ignored = run_addr2name(options);
  EXPECT_EQ(ignored.exit_code, 1);
  EXPECT_EQ(ignored.err, "Can't write standard output: Broken pipe\n");
}

TEST_F(EndToEnd, WritesOutHandledLinesBeforeWaitingForInput) {
  run_options options;
  options.in = input_kind::piped;
  options.out = output_kind::piped;
  options.output_limit = 4096;
  started_run run = start_addr2name(options);
  EXPECT_TRUE(write_everything(run.piped_in, "x y\n192.0.2.7 a\n"));
  timed_lines out(run);
  // The input stays open meanwhile, as under tail -f.
  out.read_until(2, seconds(5));
  EXPECT_TRUE(same_bytes(out.text(), "x y\ngood.example a\n"));
  close(std::exchange(run.piped_in, -1));
  EXPECT_FALSE(out.read_until(3, seconds(5)));
  const run_result result = finish(run);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.err, "");
}

TEST_F(EndToEnd, NonBlockingPipesLoseNothing) {
  // Several times what a pipe holds, each way.
  std::string input, expected;
  for (int i = 0; i < 20000; ++i) {
    const std::string rest = " - - [18/Dec/2026] \"GET /" + std::to_string(i) + " HTTP/1.1\" 200\n";
    input += (i % 2 == 0 ? "192.0.2.7" : "198.51.100.9") + rest;
    expected += (i % 2 == 0 ? "good.example" : "198.51.100.9") + rest;
  }
  run_options options;
  options.in = input_kind::piped;
  options.out = output_kind::piped;
  options.nonblocking = true;
  options.output_limit = 2 * expected.size();
  started_run run = start_addr2name(options);
  // Input comes late and output is read late, so that the program finds its
  // input empty and its output full, for about a second in all.
  // The feeder owns its end of the pipe: it goes on until the program has
  // read everything, or has ended.
  std::thread feeder([feed = std::exchange(run.piped_in, -1), &input] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_TRUE(write_everything(feed, input)) << "the program stopped reading";
    close(feed);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  timed_lines out(run);
  EXPECT_FALSE(out.read_until(20001, seconds(30)));
  const run_result result = finish(run);
  feeder.join();
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(out.lines.size(), 20000U);
  EXPECT_TRUE(same_bytes(out.text(), expected));
  // It waited for its descriptors, rather than asking them again and again.
  EXPECT_LT(result.cpu_seconds, 0.4);
}

TEST_F(EndToEnd, ReadErrorKeepsTheUnfinishedLine) {
  // Input from a terminal whose other side goes away: the next read fails
  // with EIO, after an unfinished line has been read.
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  // The program must not hold it too, or the other side never goes away.
  ASSERT_EQ(fcntl(master, F_SETFD, FD_CLOEXEC), 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const int terminal = open(ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(terminal, 0);
  termios raw{};
  ASSERT_EQ(tcgetattr(terminal, &raw), 0);
  cfmakeraw(&raw);
  ASSERT_EQ(tcsetattr(terminal, TCSANOW, &raw), 0);
  run_options options;
  options.in = input_kind::descriptor;
  options.input_fd = terminal;
  options.errors_with_output = true;
  options.output_limit = 4096;
  started_run run = start_addr2name(options);
  close(terminal);
  // The cut line may be the start of 10.1.2.3: it is neither looked up nor tidied.
  ASSERT_TRUE(write_everything(master, "192.0.2.7 x\n \t10.1  "));
  // Once the whole line is out, the program has read the unfinished one too.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (file_contents(run.out).empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  close(master);
  const run_result result = finish(run);
  EXPECT_EQ(result.exit_code, 1);
  // Standard error shares the file: the message comes after every line.
  EXPECT_TRUE(same_bytes(
      result.out, "good.example x\n \t10.1  \nCan't read standard input: Input/output error\n"));
  EXPECT_EQ(log.take(), (std::vector<std::string>{"PTR 7.2.0.192.in-addr.arpa", "A good.example"}));
}

TEST_F(EndToEnd, KeepsLinesWholeAndBytesExact) {
  const std::string big(6 * 1024 * 1024, 'q');
  struct bytes_case {
    const char* what;
    std::string input, output;
  };
  const bytes_case cases[] = {
      {"empty input", "", ""},
      {"a line of several megabytes", "192.0.2.7 GET /?" + big + " end\n",
       "good.example GET /?" + big + " end\n"},
      {"CRLF endings, no newline at the end", "192.0.2.7 a\r\n198.51.100.9 b\r\nc d",
       "good.example a\r\n198.51.100.9 b\r\nc d\n"},
      {"NUL and high bytes", "192.0.2.7 \0\xff\x80\n\xc3\xa9 \0\n"s,
       "good.example \0\xff\x80\n\xc3\xa9 \0\n"s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    run_options options;
    options.input = c.input;
    options.arguments = {"--ignored", "arguments"};
    const run_result result = run_addr2name(options);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_TRUE(same_bytes(result.out, c.output));
    EXPECT_EQ(result.err, "");
  }
}

// A run under 64 MiB of address space. The names come from a hosts file that
// has none of them, through nsswitch.conf, which answers at once.
run_options limited_memory(const std::string& input) {
  run_options options;
  options.input = input;
  options.address_space = 64 * 1024 * 1024;
  options.errors_with_output = true;
  options.nsswitch = "hosts: files\n";
  return options;
}

TEST_F(EndToEnd, RunningOutOfMemoryWritesOutHandledLines) {
#ifdef ADDR2NAME_SANITIZED
  GTEST_SKIP() << "skipped under the sanitizers: they reserve more address space than the limit";
#endif
  // Addresses spelt with 200 zeros: each entry keeps some 450 bytes.
  std::string distinct_addresses;
  for (int i = 0; i < 300000; ++i) {
    char word[16];
    std::snprintf(word, sizeof word, "%06x", i);
    distinct_addresses += "0x" + std::string(200, '0') + word + " GET /\n";
  }
  const std::string huge_line = "x y\n" + std::string(200 * 1024 * 1024, 'z') + "\n";
  struct memory_case {
    const char* what;
    const std::string& input;
  };
  const memory_case cases[] = {
      {"a stream of distinct addresses", distinct_addresses},
      {"a line larger than memory", huge_line},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const run_result result = run_addr2name(limited_memory(c.input));
    EXPECT_EQ(result.exit_code, 1);
    // Standard error shares the file: the lines handled, then the message.
    const std::size_t at = result.out.rfind("Can't allocate ");
    ASSERT_NE(at, std::string::npos) << "no message";
    EXPECT_TRUE(
        std::regex_match(result.out.substr(at), std::regex("Can't allocate [0-9]+ bytes\n")))
        << testing::PrintToString(result.out.substr(at, 60));
    const std::string lines = result.out.substr(0, at);
    // What came out is whole lines, each as it went in, and there is some of it.
    EXPECT_FALSE(lines.empty());
    EXPECT_TRUE(lines.empty() || lines.back() == '\n');
    EXPECT_TRUE(same_bytes(lines, std::string_view(c.input).substr(0, lines.size())));
  }
}

TEST_F(EndToEnd, MemoryGrowsOnlyWithAddresses) {
#ifdef ADDR2NAME_SANITIZED
  GTEST_SKIP() << "skipped under the sanitizers: they reserve more address space than the limit";
#endif
  // A syslog-style log: a million distinct first words that start with a
  // digit and are no addresses. Keeping them would take far more than 64 MiB.
  std::string timestamps;
  for (int i = 0; i < 1000000; ++i) {
    char line[48];
    std::snprintf(line, sizeof line, "2026-12-18T10:%02d:%02d.%06dZ h\n", i / 60000 % 60,
                  i / 1000 % 60, i);
    timestamps += line;
  }
  const run_result result = run_addr2name(limited_memory(timestamps));
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_TRUE(same_bytes(result.out, timestamps));
}

}  // namespace
