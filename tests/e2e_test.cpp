// SPDX-License-Identifier: MIT
// End-to-end tests of addr2name: the built program on real streams, against
// the system resolver, inside dns-sandbox.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "e2e_harness.h"
#include "stream_helpers.h"

namespace {

using namespace std::string_literals;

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

TEST_F(EndToEnd, SignalCutsNoLineInAFile) {
  expect_no_line_cut_by_signals(run_options{}, "", 30, false);
}

TEST_F(EndToEnd, ReportsFailedStreams) {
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
  expect_stream_cases({}, cases);
}

TEST_F(EndToEnd, EndsQuietlyOnABrokenPipe) {
  run_options options;
  options.input = "x y\n";
  expect_broken_pipe_handled(options);
}

TEST_F(EndToEnd, WritesOutHandledLinesBeforeWaitingForInput) {
  expect_lines_while_input_stays_open({}, "x y\n192.0.2.7 a\n", "x y\ngood.example a\n");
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
  hanging_terminal tty;
  ASSERT_TRUE(tty.open_raw());
  run_options options;
  options.in = input_kind::descriptor;
  options.input_fd = tty.terminal;
  options.errors_with_output = true;
  options.output_limit = 4096;
  started_run run = start_addr2name(options);
  close(tty.terminal);
  // The cut line may be the start of 10.1.2.3: it is neither looked up nor tidied.
  ASSERT_TRUE(write_everything(tty.master, "192.0.2.7 x\n \t10.1  "));
  // Once the whole line is out, the program has read the unfinished one too.
  wait_for_output(run.out, 1);
  close(tty.master);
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
