// SPDX-License-Identifier: MIT
// End-to-end tests of addr2name-parallel: the built program on real streams
// and files, beside addr2name, inside dns-sandbox.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "e2e_harness.h"
#include "stream_helpers.h"

namespace {

using namespace std::string_literals;

run_options parallel(std::vector<std::string> arguments = {}) {
  run_options options;
  options.program = ADDR2NAME_PARALLEL_BINARY;
  options.arguments = std::move(arguments);
  return options;
}

// What one addr2name run writes for `input`.
std::string one_run(const std::string& input) {
  run_options options;
  options.input = input;
  const run_result result = run_addr2name(options);
  EXPECT_EQ(result.exit_code, 0);
  return result.out;
}

// A text whose addresses stand only in odd spellings and odd white space.
std::string hostile_log() {
  std::string text;
  const std::string words[] = {"192.0.2.7",
                               "\v192.0.2.7\f",
                               "\r192.0.2.7\r",
                               "0xc0.0.2.7",
                               "0300.0.2.7",
                               "3221225991",
                               "192.0.519",
                               "192.0.2.10",
                               "192.0.2.61",
                               "198.51.100.9",
                               "999.1.2.3",
                               "1st",
                               "-",
                               "2026-12-18T10:00:01Z",
                               "192.0.2.7\0"s.c_str(),
                               "10.1"};
  const std::string rests[] = {"GET / HTTP/1.1\" 200 5", "0", "", "a\0b\xff"s, "x \t ", "y\r"};
  int n = 0;
  for (int round = 0; round < 3; ++round) {
    for (const std::string& word : words) {
      for (const std::string& rest : rests) {
        text += (n % 3 == 0 ? " \t" : "") + word + (n % 2 == 0 ? " \v " : "\t") + rest +
                (n % 5 == 0 ? "\r\n" : "\n");
        ++n;
      }
    }
  }
  text += "192.0.2.7\0 nul word\n"s;
  text += "192.0.2.7 " + std::string(300000, 'q') + "\n";
  text += std::string(200000, 'w') + " long word\n";
  text += "\v\f192.0.2.7\v\flast line without a newline";
  return text;
}

TEST_F(EndToEnd, ParallelWritesWhatOneRunWrites) {
  const std::string text = hostile_log();
  const std::string expected = one_run(text);
  const std::string file = sandbox_file("hostile.text", text);
  // The same text cut in two files in the middle of a line, as cat joins them.
  const std::size_t cut = text.find("0300.0.2.7") + 4;
  const std::string first = sandbox_file("hostile.1", text.substr(0, cut));
  const std::string second = sandbox_file("hostile.2", text.substr(cut));
  // Read as zcat -f reads them: gzip FILEs, of two members too, beside plain ones.
  const std::string gzipped = sandbox_file("hostile.gz", gzip_member(text));
  const std::string first_gz =
      sandbox_file("hostile.1.gz", gzip_member(text.substr(0, cut / 2)) +
                                       gzip_member(text.substr(cut / 2, cut - cut / 2)));
  struct input_case {
    const char* what;
    std::vector<std::string> arguments;
    input_kind in;
    std::string input = {};  // when not the text itself
  };
  const input_case cases[] = {
      {"a FILE", {file}, input_kind::bytes},
      {"- for standard input", {"-"}, input_kind::bytes},
      {"standard input", {}, input_kind::bytes},
      {"/dev/fd/0 of a pipe", {"/dev/fd/0"}, input_kind::piped},
      {"two files cut mid-line", {first, second}, input_kind::bytes},
      {"options ended by --", {"-j", "3", "--", file}, input_kind::bytes},
      {"options after and between FILEs",
       {first, "-j", "3", second, "--lookups=7"},
       input_kind::bytes},
      {"a gzip FILE", {gzipped}, input_kind::bytes},
      {"gzip standard input", {}, input_kind::bytes, gzip_member(text)},
      {"two gzip members, then a plain FILE, cut mid-line", {first_gz, second}, input_kind::bytes},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    run_options options = parallel(c.arguments);
    options.in = c.in;
    options.input = c.in == input_kind::piped ? "" : c.input.empty() ? text : c.input;
    options.output_limit = 2 * expected.size();
    started_run run = start_addr2name(options);
    if (run.piped_in >= 0) {
      EXPECT_TRUE(write_everything(run.piped_in, text));
      close(std::exchange(run.piped_in, -1));
    }
    const run_result result = finish(run);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_TRUE(same_bytes(result.out, expected));
    EXPECT_EQ(result.err, "");
  }
}

TEST_F(EndToEnd, ParallelNamesIPv6AddressesWithDash6) {
  struct ipv6_case {
    const char* line;
    const char* named;  // with -6
  };
  const ipv6_case cases[] = {
      {"2001:db8::7 a", "six.example a"},
      // Another spelling is another entry, named the same.
      {"2001:DB8:0:0:0:0:0:7 b", "six.example b"},
      // Mapped IPv4 is named as the IPv4 address, confirmed by its A record.
      {"::ffff:192.0.2.7 c", "good.example c"},
      // glibc asks in-addr.arpa for the IPv4-compatible form too, but the name
      // has no AAAA record that holds it.
      {"::192.0.2.7 d", "::192.0.2.7 d"},
      {":: e", ":: e"},
      // No name; and a forged PTR, whose name's AAAA holds another address.
      {"2001:db8::99 f", "2001:db8::99 f"},
      {"2001:db8::a g", "2001:db8::a g"},
      // A zone, brackets or a port: no address.
      {"fe80::1%lo h", "fe80::1%lo h"},
      {"[2001:db8::7] i", "[2001:db8::7] i"},
      {"[2001:db8::7]:80 j", "[2001:db8::7]:80 j"},
      {"192.0.2.7 k", "good.example k"},
  };
  std::string text, named;
  for (const auto& c : cases) {
    text += c.line + "\n"s;
    named += c.named + "\n"s;
  }
  for (const char* option : {"-6", "-6p", "-6pj1"}) {
    SCOPED_TRACE(option);
    run_options options = parallel({option});
    options.input = text;
    const run_result result = run_addr2name(options);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_TRUE(same_bytes(result.out, named));
  }
  // Without -6, the bytes of one run, which names only IPv4.
  run_options options = parallel();
  options.input = text;
  const run_result result = run_addr2name(options);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_TRUE(same_bytes(result.out, one_run(text)));
  EXPECT_NE(result.out, named);
}

// The deprecated IPv4-compatible form (::a.b.c.d): glibc asks in-addr.arpa
// for its IPv4 address, never ip6.arpa, and the name is checked by its AAAA
// records, which must hold the IPv6 address.
TEST_F(EndToEnd, ParallelNamesIPv4CompatibleAddressesFromInAddrArpa) {
  run_options options = parallel({"-6"});
  options.input = "::192.0.2.5 a\n::192.0.2.7 b\n";
  const run_result result = run_addr2name(options);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_TRUE(same_bytes(result.out, "compat.example a\n::192.0.2.7 b\n"));
  std::vector<std::string> queries = log.take();
  std::sort(queries.begin(), queries.end());
  const std::vector<std::string> expected = {"AAAA compat.example", "AAAA good.example",
                                             "PTR 5.2.0.192.in-addr.arpa",
                                             "PTR 7.2.0.192.in-addr.arpa"};
  EXPECT_EQ(queries, expected);
}

// Lines of logs whose addresses are not their first words, and what -a makes
// of them behind the suite's records: 203.0.113.5 is named ssh.example,
// 192.0.2.7 good.example, 192.0.2.99 impostor.example and 2001:db8::7
// six.example; the reverse records of 192.0.2.11 and 2001:db8::a are forged
// (their names' forward records hold another address), that of 192.0.2.10
// has no forward record, and 198.51.100.9 has none at all.
struct anywhere_case {
  const char* what;
  const char* line;
  // With -a and -ak: nullptr in `a` for the line as it stands, in `ak` for
  // what -a writes. With -a6 and -a6k: nullptr for what -a and -ak write.
  const char* a = nullptr;
  const char* ak = nullptr;
  const char* a6 = nullptr;
  const char* a6k = nullptr;

  std::string written(bool ipv6, bool keep) const {
    const char* four = keep && ak != nullptr ? ak : a != nullptr ? a : line;
    const char* six = keep ? a6k : a6;
    return ipv6 && six != nullptr ? six : four;
  }
};

const anywhere_case anywhere_cases[] = {
    // sshd in auth.log; a forged name stays an address.
    {"sshd, a failed password",
     "Dec 19 10:00:01 gw sshd[4121]: Failed password for root from 203.0.113.5 port 22 ssh2",
     "Dec 19 10:00:01 gw sshd[4121]: Failed password for root from ssh.example port 22 ssh2",
     "Dec 19 10:00:01 gw sshd[4121]: Failed password for root from ssh.example[203.0.113.5] "
     "port 22 ssh2"},
    {"sshd, a forged name",
     "Dec 19 10:00:02 gw sshd[4122]: Connection closed by authenticating user root 192.0.2.11 "
     "port 50122 [preauth]"},
    {"sshd, an IPv6 client",
     "Dec 19 10:00:03 gw sshd[4123]: Accepted publickey for alice from 2001:db8::7 port 50200 "
     "ssh2: ED25519 SHA256:x",
     nullptr, nullptr,
     "Dec 19 10:00:03 gw sshd[4123]: Accepted publickey for alice from six.example port 50200 "
     "ssh2: ED25519 SHA256:x",
     "Dec 19 10:00:03 gw sshd[4123]: Accepted publickey for alice from six.example[2001:db8::7] "
     "port 50200 ssh2: ED25519 SHA256:x"},
    {"sshd, times of day",
     "Dec 19 10:00:04 gw sshd[4124]: Received disconnect from 192.0.2.7 port 22:11: Bye Bye",
     "Dec 19 10:00:04 gw sshd[4124]: Received disconnect from good.example port 22:11: Bye Bye",
     "Dec 19 10:00:04 gw sshd[4124]: Received disconnect from good.example[192.0.2.7] port "
     "22:11: Bye Bye"},
    // postfix in mail.log: in brackets, before a ':', and a name without an
    // address of its own.
    {"postfix, a client in brackets",
     "Dec 19 10:01:00 mx postfix/smtpd[311]: connect from unknown[192.0.2.7]",
     "Dec 19 10:01:00 mx postfix/smtpd[311]: connect from unknown[good.example]",
     "Dec 19 10:01:00 mx postfix/smtpd[311]: connect from unknown[good.example[192.0.2.7]]"},
    {"postfix, a forged name twice",
     "Dec 19 10:01:01 mx postfix/smtpd[311]: NOQUEUE: reject: RCPT from unknown[192.0.2.11]: "
     "554 5.7.1 Service unavailable; Client host [192.0.2.11] blocked using zen.spamhaus.org; "
     "from=<a@example.org> to=<b@example.net> proto=ESMTP helo=<[192.0.2.11]>"},
    {"postfix, an address before a ':'",
     "Dec 19 10:01:02 mx postfix/smtpd[311]: warning: hostname mail.example.net does not "
     "resolve to address 203.0.113.5: Name or service not known",
     "Dec 19 10:01:02 mx postfix/smtpd[311]: warning: hostname mail.example.net does not "
     "resolve to address ssh.example: Name or service not known",
     "Dec 19 10:01:02 mx postfix/smtpd[311]: warning: hostname mail.example.net does not "
     "resolve to address ssh.example[203.0.113.5]: Name or service not known"},
    {"postfix, a name with no forward record",
     "Dec 19 10:01:03 mx postfix/smtpd[311]: disconnect from mail.example[192.0.2.10] ehlo=1 "
     "mail=1 rcpt=0/1 quit=1 commands=3/4"},
    {"postfix, an IPv6 client",
     "Dec 19 10:01:04 mx postfix/smtpd[312]: connect from unknown[2001:db8::7]", nullptr, nullptr,
     "Dec 19 10:01:04 mx postfix/smtpd[312]: connect from unknown[six.example]",
     "Dec 19 10:01:04 mx postfix/smtpd[312]: connect from unknown[six.example[2001:db8::7]]"},
    // HAProxy: the client with its port.
    {"HAProxy, a client and its port",
     "Dec 19 10:02:00 lb haproxy[77]: 192.0.2.7:40022 [19/Dec/2026:10:02:00.120] www~ be/s1 "
     "0/0/1/2/3 200 512 - - ---- 1/1/0/0/0 0/0 \"GET / HTTP/1.1\"",
     "Dec 19 10:02:00 lb haproxy[77]: good.example:40022 [19/Dec/2026:10:02:00.120] www~ be/s1 "
     "0/0/1/2/3 200 512 - - ---- 1/1/0/0/0 0/0 \"GET / HTTP/1.1\"",
     "Dec 19 10:02:00 lb haproxy[77]: good.example[192.0.2.7]:40022 [19/Dec/2026:10:02:00.120] "
     "www~ be/s1 0/0/1/2/3 200 512 - - ---- 1/1/0/0/0 0/0 \"GET / HTTP/1.1\""},
    {"HAProxy, a forged name and its port",
     "Dec 19 10:02:01 lb haproxy[77]: 192.0.2.11:40023 [19/Dec/2026:10:02:01.004] www~ "
     "be/<NOSRV> -1/-1/-1/-1/0 503 217 - - SC-- 1/1/0/0/0 0/0 \"GET /x HTTP/1.1\""},
    // X-Forwarded-For lists after a combined log line; a version string that
    // is a dotted quad is asked about, and has no name.
    {"X-Forwarded-For, three addresses",
     "192.0.2.99 - - [19/Dec/2026:10:03:00 +0000] \"GET / HTTP/1.1\" 200 5 \"-\" "
     "\"curl/8.5.0\" \"203.0.113.5, 192.0.2.7, 198.51.100.9\"",
     "impostor.example - - [19/Dec/2026:10:03:00 +0000] \"GET / HTTP/1.1\" 200 5 \"-\" "
     "\"curl/8.5.0\" \"ssh.example, good.example, 198.51.100.9\"",
     "impostor.example[192.0.2.99] - - [19/Dec/2026:10:03:00 +0000] \"GET / HTTP/1.1\" 200 5 "
     "\"-\" \"curl/8.5.0\" \"ssh.example[203.0.113.5], good.example[192.0.2.7], 198.51.100.9\""},
    {"X-Forwarded-For, IPv6 and a forged name",
     "198.51.100.9 - - [19/Dec/2026:10:03:01 +0000] \"GET /api HTTP/1.1\" 200 17 \"-\" "
     "\"Mozilla/5.0 (iPhone; CPU iPhone OS 17_1 like Mac OS X) Version/17.1.2.4 Mobile/15E148 "
     "Safari/604.1\" \"2001:db8::7,192.0.2.11\"",
     nullptr, nullptr,
     "198.51.100.9 - - [19/Dec/2026:10:03:01 +0000] \"GET /api HTTP/1.1\" 200 17 \"-\" "
     "\"Mozilla/5.0 (iPhone; CPU iPhone OS 17_1 like Mac OS X) Version/17.1.2.4 Mobile/15E148 "
     "Safari/604.1\" \"six.example,192.0.2.11\"",
     "198.51.100.9 - - [19/Dec/2026:10:03:01 +0000] \"GET /api HTTP/1.1\" 200 17 \"-\" "
     "\"Mozilla/5.0 (iPhone; CPU iPhone OS 17_1 like Mac OS X) Version/17.1.2.4 Mobile/15E148 "
     "Safari/604.1\" \"six.example[2001:db8::7],192.0.2.11\""},
    // JSON: quoted values, and one joined to a word.
    {"JSON, IPv4 values",
     "{\"time\":\"2026-12-19T10:04:00Z\",\"client\":\"203.0.113.5\",\"forwarded\":\"192.0.2.7\","
     "\"agent\":\"curl/8.5.0\",\"status\":200}",
     "{\"time\":\"2026-12-19T10:04:00Z\",\"client\":\"ssh.example\",\"forwarded\":\"good.example\","
     "\"agent\":\"curl/8.5.0\",\"status\":200}",
     "{\"time\":\"2026-12-19T10:04:00Z\",\"client\":\"ssh.example[203.0.113.5]\","
     "\"forwarded\":\"good.example[192.0.2.7]\",\"agent\":\"curl/8.5.0\",\"status\":200}"},
    {"JSON, IPv6 and mapped values",
     "{\"ts\":1797674640.25,\"remote\":\"2001:db8::7\",\"upstream\":\"[2001:db8::a]:8080\","
     "\"peer\":\"::ffff:192.0.2.7\",\"note\":\"addr:192.0.2.7\"}",
     nullptr, nullptr,
     "{\"ts\":1797674640.25,\"remote\":\"six.example\",\"upstream\":\"[2001:db8::a]:8080\","
     "\"peer\":\"good.example\",\"note\":\"addr:192.0.2.7\"}",
     "{\"ts\":1797674640.25,\"remote\":\"six.example[2001:db8::7]\","
     "\"upstream\":\"[2001:db8::a]:8080\",\"peer\":\"good.example[::ffff:192.0.2.7]\","
     "\"note\":\"addr:192.0.2.7\"}"},
    // UFW and iptables: a MAC address, which is no address, and IPv6 as
    // ip6tables spells it.
    {"UFW, IPv4",
     "Dec 19 10:05:00 fw kernel: [UFW BLOCK] IN=eth0 OUT= MAC=00:16:3e:aa:bb:cc:00:16:3e:dd:ee:"
     "ff:08:00 SRC=192.0.2.7 DST=198.51.100.9 LEN=60 TOS=0x00 TTL=52 PROTO=TCP SPT=40022 DPT=22",
     "Dec 19 10:05:00 fw kernel: [UFW BLOCK] IN=eth0 OUT= MAC=00:16:3e:aa:bb:cc:00:16:3e:dd:ee:"
     "ff:08:00 SRC=good.example DST=198.51.100.9 LEN=60 TOS=0x00 TTL=52 PROTO=TCP SPT=40022 "
     "DPT=22",
     "Dec 19 10:05:00 fw kernel: [UFW BLOCK] IN=eth0 OUT= MAC=00:16:3e:aa:bb:cc:00:16:3e:dd:ee:"
     "ff:08:00 SRC=good.example[192.0.2.7] DST=198.51.100.9 LEN=60 TOS=0x00 TTL=52 PROTO=TCP "
     "SPT=40022 DPT=22"},
    {"UFW, IPv6 written out whole",
     "Dec 19 10:05:01 fw kernel: [UFW BLOCK] IN=eth0 OUT= MAC=00:16:3e:aa:bb:cc:00:16:3e:dd:ee:"
     "ff:86:dd SRC=2001:0db8:0000:0000:0000:0000:0000:0007 "
     "DST=2001:0db8:0000:0000:0000:0000:0000:0001 LEN=80 HOPLIMIT=57 PROTO=TCP SPT=40100 DPT=22",
     nullptr, nullptr,
     "Dec 19 10:05:01 fw kernel: [UFW BLOCK] IN=eth0 OUT= MAC=00:16:3e:aa:bb:cc:00:16:3e:dd:ee:"
     "ff:86:dd SRC=six.example DST=2001:0db8:0000:0000:0000:0000:0000:0001 LEN=80 HOPLIMIT=57 "
     "PROTO=TCP SPT=40100 DPT=22",
     "Dec 19 10:05:01 fw kernel: [UFW BLOCK] IN=eth0 OUT= MAC=00:16:3e:aa:bb:cc:00:16:3e:dd:ee:"
     "ff:86:dd SRC=six.example[2001:0db8:0000:0000:0000:0000:0000:0007] "
     "DST=2001:0db8:0000:0000:0000:0000:0000:0001 LEN=80 HOPLIMIT=57 PROTO=TCP SPT=40100 DPT=22"},
    // vhost_combined: the virtual host first, a name that holds an address
    // among them, and an address in a path.
    {"vhost_combined, a host name first",
     "www.example.org:443 203.0.113.5 - - [19/Dec/2026:10:06:00 +0000] \"GET /index.html "
     "HTTP/1.1\" 200 512 \"https://www.example.org/\" \"Mozilla/5.0 (X11; Linux x86_64)\"",
     "www.example.org:443 ssh.example - - [19/Dec/2026:10:06:00 +0000] \"GET /index.html "
     "HTTP/1.1\" 200 512 \"https://www.example.org/\" \"Mozilla/5.0 (X11; Linux x86_64)\"",
     "www.example.org:443 ssh.example[203.0.113.5] - - [19/Dec/2026:10:06:00 +0000] \"GET "
     "/index.html HTTP/1.1\" 200 512 \"https://www.example.org/\" \"Mozilla/5.0 (X11; Linux "
     "x86_64)\""},
    {"vhost_combined, an address in a name and in a path",
     "192.0.2.7.nip.io:80 192.0.2.11 - - [19/Dec/2026:10:06:01 +0000] \"GET / HTTP/1.1\" 200 5 "
     "\"http://192.0.2.7/2024/x\" \"-\"",
     "192.0.2.7.nip.io:80 192.0.2.11 - - [19/Dec/2026:10:06:01 +0000] \"GET / HTTP/1.1\" 200 5 "
     "\"http://good.example/2024/x\" \"-\"",
     "192.0.2.7.nip.io:80 192.0.2.11 - - [19/Dec/2026:10:06:01 +0000] \"GET / HTTP/1.1\" 200 5 "
     "\"http://good.example[192.0.2.7]/2024/x\" \"-\""},
    // IPv6 in brackets, with a port, a forged name and a zone.
    {"IPv6 in brackets, and mapped IPv4",
     "[2001:db8::7]:443 ::ffff:192.0.2.7 - - [19/Dec/2026:10:07:00 +0000] \"GET / HTTP/2.0\" 200 5",
     nullptr, nullptr,
     "[six.example]:443 good.example - - [19/Dec/2026:10:07:00 +0000] \"GET / HTTP/2.0\" 200 5",
     "[six.example[2001:db8::7]]:443 good.example[::ffff:192.0.2.7] - - [19/Dec/2026:10:07:00 "
     "+0000] \"GET / HTTP/2.0\" 200 5"},
    {"IPv6 in brackets, in nginx's error log",
     "2026/12/19 10:07:01 [error] 1201#1201: *5 connect() failed (111: Connection refused), "
     "client: 2001:db8::a, upstream: \"http://[2001:db8::7]:8080/\", host: \"[2001:db8::7%eth0]\"",
     nullptr, nullptr,
     "2026/12/19 10:07:01 [error] 1201#1201: *5 connect() failed (111: Connection refused), "
     "client: 2001:db8::a, upstream: \"http://[six.example]:8080/\", host: \"[2001:db8::7%eth0]\"",
     "2026/12/19 10:07:01 [error] 1201#1201: *5 connect() failed (111: Connection refused), "
     "client: 2001:db8::a, upstream: \"http://[six.example[2001:db8::7]]:8080/\", host: "
     "\"[2001:db8::7%eth0]\""},
    // What is no address, whatever the resolver says of it: joined to a
    // word, a network, a zone, and forms that inet_aton() reads.
    {"no address: joined to words, networks and zones",
     "Dec 19 10:08:00 fw nft: drop 192.0.2.7/32 1.2.3.4.5 v1.2.3.4 a192.0.2.7 192.0.2.7x "
     "192.0.2.7_ 10.0.0.0/8 fe80::1%eth0 01.2.3.4 256.1.2.3 12:34:56 0xc0.0.2.7"},
    // Beside punctuation, at the ends, and among bytes past ASCII and a CR;
    // and no tidying of white space.
    {"a sentence's end, and the line's ends", "192.0.2.7 Firefox/192.0.2.7 (192.0.2.7) 192.0.2.7.",
     "good.example Firefox/good.example (good.example) good.example.",
     "good.example[192.0.2.7] Firefox/good.example[192.0.2.7] (good.example[192.0.2.7]) "
     "good.example[192.0.2.7]."},
    {"white space kept, quotes past ASCII, a CR",
     "  192.0.2.7 \t x \xe2\x80\x9c"
     "203.0.113.5\xe2\x80\x9d \xff"
     "192.0.2.7\xff 203.0.113.5\r",
     "  good.example \t x \xe2\x80\x9cssh.example\xe2\x80\x9d \xffgood.example\xff ssh.example\r",
     "  good.example[192.0.2.7] \t x \xe2\x80\x9cssh.example[203.0.113.5]\xe2\x80\x9d "
     "\xffgood.example[192.0.2.7]\xff ssh.example[203.0.113.5]\r"},
};

// The lines of anywhere_cases, each with its newline.
std::string anywhere_log() {
  std::string text;
  for (const anywhere_case& c : anywhere_cases) text += c.line + "\n"s;
  return text;
}

// Holds `out` to what anywhere_cases say a run with -a writes, with or without
// -6 and -k, line by line.
void expect_anywhere_output(const std::string& out, bool ipv6, bool keep) {
  std::string expected;
  std::size_t at = 0;
  for (const anywhere_case& c : anywhere_cases) {
    SCOPED_TRACE(c.what);
    const std::string line = c.written(ipv6, keep) + "\n";
    expected += line;
    const std::size_t end = out.find('\n', at);
    const std::string got =
        end == std::string::npos ? out.substr(at) : out.substr(at, end + 1 - at);
    EXPECT_TRUE(same_bytes(got, line));
    at = end == std::string::npos ? out.size() : end + 1;
  }
  EXPECT_TRUE(same_bytes(out, expected));
}

TEST_F(EndToEnd, ParallelNamesAddressesAnywhereInALineWithDashA) {
  const std::string text = anywhere_log();
  struct option_case {
    std::vector<std::string> arguments;
    bool ipv6, keep;
  };
  const option_case cases[] = {
      {{"-a"}, false, false},
      {{"-a6"}, true, false},
      {{"-ak"}, false, true},
      {{"-a6k"}, true, true},
      {{"-a", "-j", "1"}, false, false},
      {{"-6", "--keep-address", "-a"}, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.arguments));
    run_options options = parallel(c.arguments);
    options.input = text;
    const run_result result = run_addr2name(options);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.err, "");
    expect_anywhere_output(result.out, c.ipv6, c.keep);
  }
  // Without -a, the bytes of one run, which names first words alone.
  const std::string expected = one_run(text);
  for (const auto& arguments : {std::vector<std::string>{}, std::vector<std::string>{"-6"}}) {
    SCOPED_TRACE(testing::PrintToString(arguments));
    run_options options = parallel(arguments);
    options.input = text;
    const run_result result = run_addr2name(options);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_TRUE(same_bytes(result.out, expected));
  }
}

TEST_F(EndToEnd, ParallelKeepsTheAddressBesideItsNameWithDashK) {
  // Without -a: the first word alone, the line tidied as addr2name tidies it.
  const std::string text =
      "  192.0.2.7 \t GET / 203.0.113.5\n2001:db8::7 b\n192.0.2.11 c\n198.51.100.9\n192.0.2.99\n";
  const std::string four =
      "good.example[192.0.2.7] GET / 203.0.113.5\n2001:db8::7 b\n192.0.2.11 c\n198.51.100.9\n"
      "impostor.example[192.0.2.99]\n";
  const std::string six =
      "good.example[192.0.2.7] GET / 203.0.113.5\nsix.example[2001:db8::7] b\n192.0.2.11 c\n"
      "198.51.100.9\nimpostor.example[192.0.2.99]\n";
  struct keep_case {
    std::vector<std::string> arguments;
    const std::string& expected;
  };
  const keep_case cases[] = {
      {{"-k"}, four},
      {{"--keep-address", "-j", "1"}, four},
      {{"-6k"}, six},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.arguments));
    run_options options = parallel(c.arguments);
    options.input = text;
    const run_result result = run_addr2name(options);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_TRUE(same_bytes(result.out, c.expected));
  }
}

// A name found in the middle of a line is checked as a first word's is: its
// forward records must hold the address.
TEST_F(EndToEnd, ParallelChecksANameFoundMidLine) {
  run_options options = parallel({"-a6"});
  options.input = "from 192.0.2.11 and [192.0.2.10]:25, (2001:db8::a) to 192.0.2.7\n";
  const run_result result = run_addr2name(options);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_TRUE(same_bytes(result.out,
                         "from 192.0.2.11 and [192.0.2.10]:25, (2001:db8::a) to good.example\n"));
  std::vector<std::string> queries = log.take();
  std::sort(queries.begin(), queries.end());
  const std::vector<std::string> expected = {
      "A forged.example",
      "A good.example",
      "A impostor.example",
      "AAAA six.example",
      "PTR 10.2.0.192.in-addr.arpa",
      "PTR 11.2.0.192.in-addr.arpa",
      "PTR 7.2.0.192.in-addr.arpa",
      "PTR a.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2.ip6.arpa"};
  EXPECT_EQ(queries, expected);
}

// The summary of -p for a run of the hostile log's kind: its counts, and
// any time.
std::string summary_pattern(const char* counts) {
  return "addr2name-parallel: "s + counts + " lookups in [0-9]+\\.[0-9] s\n";
}

TEST_F(EndToEnd, ParallelShowsTheShareReadOfRegularFiles) {
  // Of regular FILEs, plain, the status line gives the share read; of a
  // compressed one, or with a pipe among them, none.
  const std::string text = "192.0.2.7 a\n192.0.2.8 b\nx y\n";
  const std::string file = sandbox_file("share.text", text);
  const std::string gzipped = sandbox_file("share.gz", gzip_member(text));
  struct share_case {
    std::vector<std::string> arguments;
    bool share;
  };
  const share_case cases[] = {{{file, file}, true}, {{gzipped}, false}, {{file, "-"}, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments.front() + (c.arguments.size() > 1 ? " " + c.arguments[1] : ""));
    hanging_terminal terminal;
    ASSERT_TRUE(terminal.open_raw());
    run_options options = parallel(c.arguments);
    options.arguments.insert(options.arguments.begin(), "-p");
    options.in = input_kind::piped;
    options.err_fd = terminal.terminal;
    started_run run = start_addr2name(options);
    close(std::exchange(run.piped_in, -1));
    const run_result result = finish(run);
    EXPECT_EQ(result.exit_code, 0);
    ASSERT_EQ(fcntl(terminal.master, F_SETFL, O_NONBLOCK), 0);
    std::string shown;
    char block[4096];
    for (ssize_t n; (n = read(terminal.master, block, sizeof block)) > 0;) {
      shown.append(block, static_cast<std::size_t>(n));
    }
    // Drawn once something has been read, and not before.
    EXPECT_TRUE(
        std::regex_search(shown, std::regex("\r[0-9]+ s: ([0-9]+%, )?[1-9][0-9]* lines read")))
        << testing::PrintToString(shown);
    EXPECT_FALSE(std::regex_search(shown, std::regex(" 0 lines read")))
        << testing::PrintToString(shown);
    EXPECT_EQ(std::regex_search(shown, std::regex("\r[0-9]+ s: [0-9]+%, ")), c.share)
        << testing::PrintToString(shown);
  }
}

TEST_F(EndToEnd, ParallelShowsProgressAndASummaryWithDashP) {
  const std::string text = "192.0.2.7 a\n192.0.2.8 b\nx y\n192.0.2.7 c\n10.1";
  const std::string file = sandbox_file("progress.text", text);
  const std::string expected = one_run(text);
  // The last line, 10.1, is an address too.
  const std::string summary =
      summary_pattern("5 lines, 3 addresses: 1 named, 2 without a name, 0 given up; 3");
  const std::string missing = "addr2name-parallel: /no/such: No such file or directory\n";
  // No terminal: the summary alone, after any message; the output as without -p.
  struct plain_case {
    std::vector<std::string> arguments;
    int status;
    std::string err;  // a pattern
  };
  const plain_case cases[] = {
      {{"-p"}, 0, summary},
      {{"-p", file, "/no/such"}, 1, missing + summary},
      {{"-6pj2", "/no/such", file}, 1, missing + summary},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.arguments));
    run_options options = parallel(c.arguments);
    options.input = text;
    const run_result result = run_addr2name(options);
    EXPECT_EQ(result.exit_code, c.status);
    EXPECT_TRUE(same_bytes(result.out, expected));
    EXPECT_TRUE(std::regex_match(result.err, std::regex(c.err))) << result.err;
  }
  {
    // After the message of an end of reading, with what was read: the cut
    // line is not looked up.
    run_options options = parallel({"-p", file, "-"});
    options.in = input_kind::directory;
    const run_result result = run_addr2name(options);
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_TRUE(same_bytes(result.out, expected));
    EXPECT_TRUE(std::regex_match(
        result.err,
        std::regex(
            "addr2name-parallel: Can't read standard input: Is a directory\n" +
            summary_pattern("5 lines, 2 addresses: 1 named, 1 without a name, 0 given up; 2"))))
        << result.err;
  }
  {
    // Standard error a broken pipe: the same output and status.
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    close(ends[0]);
    run_options options = parallel({"-p"});
    options.input = text;
    options.err_fd = ends[1];
    const run_result result = run_addr2name(options);
    close(ends[1]);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.signal, 0);
    EXPECT_TRUE(same_bytes(result.out, expected));
  }
  // On a terminal: status lines drawn in place, each cleared before the
  // message and the summary that stay; none over the output on the same one.
  const std::string status = "\r[0-9]+ s: [0-9]+ lines read, [^\r\n]*\x1b\\[K";
  for (const bool output_there : {false, true}) {
    SCOPED_TRACE(output_there ? "the output on the terminal too" : "the output in a file");
    hanging_terminal terminal;
    ASSERT_TRUE(terminal.open_raw());
    // A narrow terminal, on which a whole status line would wrap.
    constexpr std::size_t columns = 40;
    const winsize size{0, columns, 0, 0};
    ASSERT_EQ(ioctl(terminal.terminal, TIOCSWINSZ, &size), 0);
    run_options options = parallel({"-p", file, "/no/such"});
    options.err_fd = terminal.terminal;
    if (output_there) {
      options.out = output_kind::descriptor;
      options.out_fd = terminal.terminal;
    }
    const run_result result = run_addr2name(options);
    EXPECT_EQ(result.exit_code, 1);
    ASSERT_EQ(fcntl(terminal.master, F_SETFL, O_NONBLOCK), 0);
    std::string shown;
    char block[4096];
    for (ssize_t n; (n = read(terminal.master, block, sizeof block)) > 0;) {
      shown.append(block, static_cast<std::size_t>(n));
    }
    if (output_there) {
      // The lines, the message and the summary, with no line control.
      EXPECT_EQ(shown.find_first_of("\r\x1b"), std::string::npos) << testing::PrintToString(shown);
      EXPECT_NE(shown.find(expected), std::string::npos);
      EXPECT_NE(shown.find(missing), std::string::npos);
      EXPECT_TRUE(std::regex_search(shown, std::regex(summary + "$")));
    } else {
      EXPECT_TRUE(same_bytes(result.out, expected));
      EXPECT_TRUE(std::regex_match(shown, std::regex("(" + status + ")+\r\x1b\\[K" + missing + "(" +
                                                     status + ")*\r\x1b\\[K" + summary)))
          << testing::PrintToString(shown);
      // Each status line is cut to leave the last column free.
      for (std::size_t at = shown.find('\r'); at != std::string::npos;
           at = shown.find('\r', at + 1)) {
        const std::size_t erase = shown.find("\x1b[K", at);
        if (erase == at + 1) continue;
        EXPECT_LE(erase - at - 1, columns - 1)
            << testing::PrintToString(shown.substr(at, erase - at));
      }
    }
    close(terminal.master);
    close(terminal.terminal);
  }
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A standard error that takes nothing, as the -p test below meets it: the
// program's end, and the test's other end (a terminal's master side, or the
// pipe's reader).
struct stuck_error {
  int given = -1;
  int other = -1;
  void close_both() {
    for (const int fd : {given, other}) {
      if (fd >= 0) close(fd);
    }
  }
};

// Writes to the stream of `fd` through a descriptor of the test's own until
// it takes no more, and again after a pause, as a terminal moves what it
// holds on a thread of the kernel's, until it takes nothing.
void fill_stream(int fd) {
  const int filler =
      open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY);
  ASSERT_GE(filler, 0);
  const std::string block(4096, 'f');
  for (bool took = true; took;) {
    took = false;
    while (write(filler, block.data(), block.size()) > 0) took = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  close(filler);
}

stuck_error terminal_error(bool stopped) {
  hanging_terminal terminal;
  EXPECT_TRUE(terminal.open_raw());
  // Output stops on the terminal's side, as Ctrl-S stops it: the master's
  // own tcflow() would stop what goes the other way.
  if (stopped) {
    EXPECT_EQ(tcflow(terminal.terminal, TCOOFF), 0);
  } else {
    fill_stream(terminal.terminal);
  }
  return {terminal.terminal, terminal.master};
}

stuck_error stopped_terminal() { return terminal_error(true); }
stuck_error full_terminal() { return terminal_error(false); }

stuck_error full_pipe() {
  int ends[2] = {-1, -1};
  EXPECT_EQ(pipe(ends), 0);
  fill_stream(ends[1]);
  return {ends[1], ends[0]};
}

void start_output(const stuck_error& err) { EXPECT_EQ(tcflow(err.given, TCOON), 0); }
void read_some(const stuck_error& err) {
  pollfd ready{err.other, POLLIN, 0};
  char block[65536];
  if (poll(&ready, 1, 0) > 0) {
    EXPECT_GT(read(err.other, block, sizeof block), 0);
  }
}

// Whether process `pid` ends by `deadline`; it is left to be waited for.
bool ends_by(pid_t pid, std::chrono::steady_clock::time_point deadline) {
  do {
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == pid) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

// -p costs a run whose standard error takes nothing a second at most: a
// terminal whose output is stopped, one that nobody reads, a pipe that nobody
// reads. The output and the exit status stay those of a run without it.
TEST_F(EndToEnd, ParallelIsNotHeldUpByAStandardErrorThatTakesNothing) {
  // A log that grows for a few seconds, as tail -f gives it, each line
  // changing the counts that the status line shows.
  std::vector<std::string> lines;
  for (int k = 0; k < 25; ++k) {
    lines.push_back((k % 5 == 0 ? "192.0.2.7" : "198.18.1." + std::to_string(k)) + " line " +
                    std::to_string(k) + "\n");
  }
  // A run held up past any fair time is set free by `release`, so that it
  // ends and shows how long it was held.
  constexpr seconds held_up{10};
  const auto run_growing_log = [&lines](run_options options, const stuck_error* err,
                                        void (*release)(const stuck_error&), seconds limit) {
    options.in = input_kind::piped;
    if (err != nullptr) options.err_fd = err->given;
    const auto start = std::chrono::steady_clock::now();
    started_run run = start_addr2name(options);
    for (const std::string& line : lines) {
      EXPECT_TRUE(write_everything(run.piped_in, line));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    close(std::exchange(run.piped_in, -1));
    bool ended =
        ends_by(run.pid, start + std::chrono::duration_cast<std::chrono::milliseconds>(limit));
    const double took = seconds_since(start);
    // Set free again and again, as a terminal may take a while to wake the
    // writer that waits for it.
    for (int tries = 0; !ended && err != nullptr && tries < 100; ++tries) {
      release(*err);
      ended = ends_by(run.pid, std::chrono::steady_clock::now() + std::chrono::milliseconds(100));
    }
    return std::pair(finish(run), took);
  };
  const auto [plain, plain_took] = run_growing_log(parallel(), nullptr, nullptr, seconds(30));
  EXPECT_EQ(plain.exit_code, 0);
  struct stuck_case {
    const char* what;
    stuck_error (*open)();
    void (*release)(const stuck_error&);
  };
  const stuck_case cases[] = {
      {"a terminal whose output is stopped", stopped_terminal, start_output},
      {"a terminal that nobody reads, full", full_terminal, read_some},
      // No status line there: the summary alone.
      {"a pipe that nobody reads, full", full_pipe, read_some},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    stuck_error err = c.open();
    const auto [result, took] =
        run_growing_log(parallel({"-p"}), &err, c.release, seconds(plain_took) + held_up);
    EXPECT_EQ(result.exit_code, plain.exit_code);
    EXPECT_EQ(result.signal, 0);
    EXPECT_TRUE(same_bytes(result.out, plain.out));
    // A second for the summary, and room for a busy machine.
    EXPECT_LT(took, plain_took + 3.0) << "without -p, " << plain_took << " s";
    err.close_both();
  }
}

// The message of the first bad word, and status 2, before anything is read.
TEST_F(EndToEnd, ParallelRefusesBadCommandLines) {
  const std::string try_help = "Try 'addr2name-parallel --help' for more information.\n";
  struct bad_case {
    std::vector<std::string> arguments;
    std::string err;
  };
  const bad_case cases[] = {
      {{"-x"}, "addr2name-parallel: invalid option -- 'x'\n" + try_help},
      {{"--jobz"}, "addr2name-parallel: unrecognized option '--jobz'\n" + try_help},
      {{"-j"}, "addr2name-parallel: option requires an argument -- 'j'\n" + try_help},
      {{"-j", "0"}, "addr2name-parallel: invalid number of lookups: '0' (1 to 1000)\n"},
      {{"--lookups=1001"}, "addr2name-parallel: invalid number of lookups: '1001' (1 to 1000)\n"},
      {{"-t", "x"}, "addr2name-parallel: invalid time-out: 'x' (0.001 to 86400 seconds)\n"},
      // After a FILE too, which is not read.
      {{"/no/such", "-p", "-S", "host"}, "addr2name-parallel: invalid option -- 'S'\n" + try_help},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.arguments));
    run_options options = parallel(c.arguments);
    options.input = "192.0.2.7 a\n";
    const run_result result = run_addr2name(options);
    EXPECT_EQ(result.exit_code, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, c.err);
  }
  // The largest -j starts, and reads no settings of other tools.
  run_options options = parallel({"-j", "1000"});
  options.input = "192.0.2.7 a\nx y\n";
  const run_result result = run_addr2name(options);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.out, "good.example a\nx y\n");
}

TEST_F(EndToEnd, ParallelPrintsItsHelpAndVersion) {
  struct asked_case {
    std::vector<std::string> arguments;
    const char* starts;  // what standard output starts with
  };
  const asked_case cases[] = {
      {{"--help"}, "usage: addr2name-parallel [-6akp] [-c DB] [-j N] [-t SECONDS] [FILE...]\n"},
      {{"-j", "8", "--help"},
       "usage: addr2name-parallel [-6akp] [-c DB] [-j N] [-t SECONDS] [FILE...]\n"},
      {{"a", "--hel"}, "usage: addr2name-parallel [-6akp] [-c DB] [-j N] [-t SECONDS] [FILE...]\n"},
      {{"--version"}, "addr2name-parallel "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.arguments));
    run_options options = parallel(c.arguments);
    options.input = "192.0.2.7 a\n";
    const run_result result = run_addr2name(options);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out.rfind(c.starts, 0), 0U) << result.out;
    if (c.arguments[0] == "--version") {
      EXPECT_TRUE(
          std::regex_match(result.out, std::regex("addr2name-parallel [0-9]+\\.[0-9]+\\.[0-9]+\n")))
          << result.out;
    } else {
      // One line for each option.
      for (const char* option :
           {"  -6, --ipv6 ", "  -a, --anywhere ", "  -k, --keep-address ", "  -p, --progress ",
            "  -j, --lookups=N ", "  -t, --timeout=SECONDS\n", "      --help ",
            "      --version "}) {
        EXPECT_NE(result.out.find(option), std::string::npos) << option;
      }
    }
  }
  // Help that cannot be written is an error, as any output is.
  run_options options = parallel({"--help"});
  options.out = output_kind::dev_full;
  const run_result result = run_addr2name(options);
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.err,
            "addr2name-parallel: Can't write standard output: No space left on device\n");
}

TEST_F(EndToEnd, ParallelReportsFilesItCannotReadAndGoesOn) {
  // A file that cannot be opened gives no bytes, so the next one continues the
  // line, as cat joins them; a read error ends the line as it was read, with
  // no lookup, since it may be the start of another address.
  const std::string good1 = sandbox_file("good.1", "192.0.2.7 a\nhalf ");
  const std::string good2 = sandbox_file("good.2", "line\n198.51.100.9 b\n192.0.2.7");
  const std::string good3 = sandbox_file("good.3", ".7 c\n");
  const std::string missing = sandbox_file("missing", "") + ".not-there";
  const std::string directory = std::getenv("A2N_SANDBOX_DIR");
  // A name near PATH_MAX: its message is whole all the same.
  std::string long_name = directory;
  while (long_name.size() < 4080) long_name += "/" + std::string(200, 'd');
  long_name.resize(4080);
  run_options options = parallel({good1, missing, good2, directory, long_name, good3});
  const run_result result = run_addr2name(options);
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_TRUE(
      same_bytes(result.out, "good.example a\nhalf line\n198.51.100.9 b\n192.0.2.7\n.7 c\n"));
  EXPECT_TRUE(same_bytes(result.err,
                         "addr2name-parallel: " + missing + ": No such file or directory\n" +
                             "addr2name-parallel: " + directory + ": Is a directory\n" +
                             "addr2name-parallel: " + long_name + ": No such file or directory\n"));
}

TEST_F(EndToEnd, ParallelReportsCompressedDataItCannotRead) {
  // What was decoded before the fault goes out, its last line as it was read,
  // with no lookup; then the message, and the next FILE is read.
  const std::string lines = "192.0.2.7 a\n192.0.2.7 b\n";
  const std::string member = gzip_member(lines + "192.0.2.7 c\n");
  const std::string cut = sandbox_file("cut.gz", member.substr(0, member.size() - 12));
  const std::string junk = sandbox_file("junk.gz", member + "junk\n");
  const std::string xz = sandbox_file("log.xz", std::string("\xfd"
                                                            "7zXZ\0\0\4",
                                                            8));
  const std::string plain = sandbox_file("plain", "192.0.2.7 d\n");
  const run_result result = run_addr2name(parallel({cut, junk, xz, plain}));
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_TRUE(result.out.starts_with("good.example a\n")) << result.out;
  EXPECT_TRUE(
      result.out.ends_with("good.example a\ngood.example b\ngood.example c\n"
                           "good.example d\n"))
      << result.out;
  EXPECT_TRUE(std::regex_match(
      result.err, std::regex("addr2name-parallel: " + cut + ": [^\n]+\n" + "addr2name-parallel: " +
                             junk + ": bytes after the compressed data\n" + "addr2name-parallel: " +
                             xz + ": compressed by xz, which is not read; use xzcat\n")))
      << result.err;
  // On standard input the fault ends the reading, as a read error does.
  run_options from_stdin = parallel();
  from_stdin.input = member.substr(0, member.size() - 12);
  const run_result piped = run_addr2name(from_stdin);
  EXPECT_EQ(piped.exit_code, 1);
  EXPECT_TRUE(piped.out.starts_with("good.example a\n")) << piped.out;
  EXPECT_TRUE(piped.err.starts_with("addr2name-parallel: Can't read standard input: "))
      << piped.err;
}

// With -a too, a line that a read error cut off is written as it was read,
// and none of its addresses is asked about.
TEST_F(EndToEnd, ParallelWritesACutLineAsItWasReadWithDashA) {
  const std::string first = sandbox_file("cut.1", "from 192.0.2.7 a\nhalf ");
  const std::string second = sandbox_file("cut.2", "line 203.0.113.5\n  to 192.0.2.99 ");
  const std::string third = sandbox_file("cut.3", ".7 c\n");
  const std::string directory = std::getenv("A2N_SANDBOX_DIR");
  struct cut_case {
    const char* option;
    const char* expected;
  };
  const cut_case cases[] = {
      {"-a", "from good.example a\nhalf line ssh.example\n  to 192.0.2.99 \n.7 c\n"},
      {"-ak",
       "from good.example[192.0.2.7] a\nhalf line ssh.example[203.0.113.5]\n  to 192.0.2.99 \n"
       ".7 c\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.option);
    run_options options = parallel({c.option, first, second, directory, third});
    const run_result result = run_addr2name(options);
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_TRUE(same_bytes(result.out, c.expected));
    EXPECT_EQ(result.err, "addr2name-parallel: " + directory + ": Is a directory\n");
    const std::vector<std::string> queries = log.take();
    EXPECT_NE(std::find(queries.begin(), queries.end(), "PTR 5.113.0.203.in-addr.arpa"),
              queries.end());
    EXPECT_EQ(std::find(queries.begin(), queries.end(), "PTR 99.2.0.192.in-addr.arpa"),
              queries.end());
  }
}

TEST_F(EndToEnd, ParallelWaitsForAFifosWriterInItsPoll) {
  // The lines of the first FILE go out while the FIFO after it has no writer.
  const std::string first = sandbox_file("before-fifo", "192.0.2.7 a\nx y\n");
  const std::string fifo = sandbox_file("fifo-name", "") + ".fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  run_options options = parallel({first, fifo});
  options.out = output_kind::piped;
  started_run run = start_addr2name(options);
  timed_lines out(run);
  out.read_until(2, seconds(5));
  // Its writer comes later, and its lines go out too. Opened without waiting
  // for the program's end, which fails (ENXIO) until that is open.
  int writer = -1;
  const auto deadline = std::chrono::steady_clock::now() + seconds(5);
  while ((writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GE(writer, 0) << "the program never opened the FIFO";
  ASSERT_TRUE(write_everything(writer, "z w\n"));
  close(writer);
  EXPECT_FALSE(out.read_until(4, seconds(10)));
  const run_result result = finish(run);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_TRUE(same_bytes(out.text(), "good.example a\nx y\nz w\n"));
  unlink(fifo.c_str());
}

TEST_F(EndToEnd, ParallelReadsNoDescriptorOfItsOwn) {
  // Standard input closed at start is filled with /dev/null, the lookup
  // event takes the first descriptor free, and -p's standard error opened
  // again the next: none is an operand's to read.
  struct own_case {
    const char* path;
    input_kind in;
    int exit_code;
    const char* err;
    rlim_t descriptors = 0;  // with a limit, the harness passes no descriptor of its own
    bool progress = false;   // -p, with standard error a pipe, which is opened again
  };
  const own_case cases[] = {
      {"/dev/stdin", input_kind::closed, 1,
       "addr2name-parallel: /dev/stdin: No such file or directory\n"},
      {"/dev/fd/0", input_kind::closed, 1,
       "addr2name-parallel: /dev/fd/0: No such file or directory\n"},
      {"/proc/self/fd/0", input_kind::closed, 1,
       "addr2name-parallel: /proc/self/fd/0: No such file or directory\n"},
      {"/dev/fd/3", input_kind::bytes, 1,
       "addr2name-parallel: /dev/fd/3: No such file or directory\n", 64},
      {"/dev/fd/4", input_kind::bytes, 1,
       "addr2name-parallel: /dev/fd/4: No such file or directory\n", 64, true},
      // The same file by another name is read.
      {"/dev/null", input_kind::closed, 0, ""},
      {"/dev/stdin", input_kind::bytes, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + std::string(c.in == input_kind::closed ? ", standard input closed" : ""));
    run_options options = parallel({c.path});
    options.in = c.in;
    options.descriptors = c.descriptors;
    options.input = c.in == input_kind::bytes ? "192.0.2.7 a\n" : "";
    int err_ends[2] = {-1, -1};
    if (c.progress) {
      ASSERT_EQ(pipe(err_ends), 0);
      options.arguments.insert(options.arguments.begin(), "-p");
      options.err_fd = err_ends[1];
    }
    const run_result result = run_addr2name(options);
    EXPECT_EQ(result.exit_code, c.exit_code);
    if (c.progress) {
      close(err_ends[1]);
      char block[4096];
      const ssize_t n = read(err_ends[0], block, sizeof block);
      close(err_ends[0]);
      // The message, then the summary of a run that read nothing.
      EXPECT_TRUE(
          std::regex_match(std::string(block, static_cast<std::size_t>(std::max<ssize_t>(n, 0))),
                           std::regex(c.err + summary_pattern("0 lines, .*; 0"))));
    } else {
      EXPECT_EQ(result.err, c.err);
    }
    EXPECT_EQ(result.out, c.exit_code == 0 && c.in == input_kind::bytes ? "good.example a\n" : "");
  }
}

TEST_F(EndToEnd, ParallelHoldsLinesOfNothing) {
  // A line of one address, then an empty line, which waits for it.
  const std::string text = "192.0.2.7\n\n\n198.51.100.9\n\n";
  run_options options = parallel();
  options.input = text;
  const run_result result = run_addr2name(options);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_TRUE(same_bytes(result.out, one_run(text)));
}

// addr2name's messages, each after the program's name.
TEST_F(EndToEnd, ParallelReportsFailedStreams) {
  const stream_case cases[] = {
      {"output to a full device", input_kind::bytes, output_kind::dev_full, "x y\n", 1,
       "addr2name-parallel: Can't write standard output: No space left on device\n"},
      {"input that is a directory", input_kind::directory, output_kind::captured, "", 1,
       "addr2name-parallel: Can't read standard input: Is a directory\n"},
      {"closed input", input_kind::closed, output_kind::captured, "", 1,
       "addr2name-parallel: Can't read standard input: Bad file descriptor\n"},
      {"closed output, at start", input_kind::bytes, output_kind::closed, "", 1,
       "addr2name-parallel: Can't write standard output: Bad file descriptor\n"},
  };
  expect_stream_cases(parallel(), cases);
  run_options options = parallel();
  options.input = "x y\n192.0.2.7 a\n";
  expect_broken_pipe_handled(options, "addr2name-parallel: ");
}

TEST_F(EndToEnd, ParallelWritesEachLineOnceItsAnswerComes) {
  expect_lines_while_input_stays_open(parallel(), "x y\n192.0.2.7 a\n198.51.100.9 b\n",
                                      "x y\ngood.example a\n198.51.100.9 b\n");
}

// A log of `count` distinct addresses that have no records, behind lines of
// one that has a name.
std::string many_addresses(int count) {
  std::string text = "192.0.2.7 first\n";
  for (int k = 1; k <= count; ++k) {
    text += "198.18." + std::to_string(k / 256) + "." + std::to_string(k % 256) + " x\n";
  }
  return text + "192.0.2.7 last\n";
}

// The machine's failures are not a slow server's: with no name server, each
// address is left at once, as one run leaves it, and asked no more. A server
// is absent where nothing listens, IPv4 or IPv6, or where no route leads;
// there is no server only when every one is absent.
TEST_F(EndToEnd, ParallelEndsAtOnceWithNoNameServer) {
  const std::string text = many_addresses(300);
  const std::string named = one_run(text);
  struct server_case {
    const char* resolv_conf;
    bool none;
  };
  // Nothing listens on 127.0.0.3 or ::1, and 127.0.0.9 has no route; glibc's
  // own time-outs, 5 s twice.
  const server_case cases[] = {
      {"nameserver 127.0.0.3\n", true},
      {"nameserver ::1\n", true},
      {"nameserver 127.0.0.9\n", true},
      {"nameserver ::1\nnameserver 127.0.0.9\nnameserver 127.0.0.3\n", true},
      {"nameserver ::1\nnameserver 127.0.0.1\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.resolv_conf);
    run_options options = parallel();
    options.resolv_conf = c.resolv_conf;
    options.input = text;
    const auto start = std::chrono::steady_clock::now();
    const run_result result = run_addr2name(options);
    const double took = seconds_since(start);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_TRUE(same_bytes(result.out, c.none ? text : named));
    // Asked again as a slow server's, it took 20 s to 30 s.
    EXPECT_LT(took, 3.0);
  }
}

// A name that the resolver fails at once, while it answers every other (a
// SERVFAIL that a caching resolver keeps from another client's question, or a
// zone that refuses), is the address's own failure: its line goes out within
// a few seconds, as one run's would, and holds up nothing after the input ends.
TEST_F(EndToEnd, ParallelLeavesANameThatFailsAtOnce) {
  std::string input = "192.0.2.66 first\n";
  for (int i = 0; i < 12; ++i) {
    input += (i % 2 == 0 ? "192.0.2.7 " : "plain ") + std::to_string(i) + "\n";
  }
  for (const unsigned char rcode : {failing_relay::servfail, failing_relay::refused}) {
    SCOPED_TRACE(rcode == failing_relay::servfail ? "SERVFAIL" : "REFUSED");
    const failing_relay relay("66.2.0.192.in-addr.arpa", rcode);
    ASSERT_TRUE(relay.bound());
    run_options options = parallel();
    options.resolv_conf = failing_relay::resolv_conf;
    const std::string expected = [&] {
      run_options one;
      one.resolv_conf = failing_relay::resolv_conf;
      one.input = input;
      return run_addr2name(one).out;
    }();
    EXPECT_TRUE(expected.starts_with("192.0.2.66 first\ngood.example 0\n"));
    const int one_run_failed = relay.failed();
    options.in = input_kind::piped;
    options.out = output_kind::piped;
    options.output_limit = 2 * expected.size() + 4096;
    started_run run = start_addr2name(options);
    timed_lines out(run);
    // A line every quarter of a second, as from a busy server's log.
    std::size_t at = 0;
    const auto start = std::chrono::steady_clock::now();
    while (at < input.size()) {
      const std::size_t end = input.find('\n', at) + 1;
      EXPECT_TRUE(write_everything(run.piped_in, input.substr(at, end - at)));
      at = end;
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    close(std::exchange(run.piped_in, -1));
    const double input_ended = seconds_since(start);
    EXPECT_FALSE(out.read_until(14, seconds(20)));
    const run_result result = finish(run);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_TRUE(same_bytes(out.text(), expected));
    ASSERT_EQ(out.arrived.size(), 13U);
    // Asked once more a second later, it is given up then.
    EXPECT_LT(out.arrived.front().count(), 4.0);
    EXPECT_LT(out.arrived.back().count(), input_ended + 2.0);
    // Asked twice, each as one run asks.
    EXPECT_EQ(relay.failed(), 3 * one_run_failed);
  }
}

// One lookup takes one descriptor: the threads fit what RLIMIT_NOFILE leaves.
// With none to spare for a thread beside its own, it asks one at a time, as
// addr2name does.
TEST_F(EndToEnd, ParallelNamesWithinItsDescriptorLimit) {
  const std::string text = hostile_log();
  const std::string expected = one_run(text);
  const std::string file = sandbox_file("limited.text", text);
  struct limit_case {
    rlim_t descriptors;
    bool from_file;
    bool progress = false;
  };
  const limit_case cases[] = {{4, false}, {4, false, true}, {5, true}, {5, false}, {6, true},
                              {6, false}, {7, true, true},  {8, true}, {8, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.descriptors) +
                 (c.from_file ? " descriptors, FILE" : " descriptors, stdin") +
                 (c.progress ? ", -p" : ""));
    run_options options =
        parallel(c.progress ? std::vector<std::string>{"-p"} : std::vector<std::string>{});
    options.descriptors = c.descriptors;
    if (c.from_file) {
      options.arguments.push_back(file);
    } else {
      options.input = text;
    }
    options.output_limit = 2 * text.size() + 65536;
    // With -p, standard error a pipe, which the meter would open again.
    int err_ends[2] = {-1, -1};
    if (c.progress) {
      ASSERT_EQ(pipe(err_ends), 0);
      options.err_fd = err_ends[1];
    }
    const auto start = std::chrono::steady_clock::now();
    const run_result result = run_addr2name(options);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_TRUE(same_bytes(result.out, expected));
    EXPECT_LT(seconds_since(start), 10.0);
    if (c.progress) {
      close(err_ends[1]);
      char block[4096];
      const ssize_t n = read(err_ends[0], block, sizeof block);
      close(err_ends[0]);
      EXPECT_TRUE(std::string(block, static_cast<std::size_t>(std::max<ssize_t>(n, 0)))
                      .starts_with("addr2name-parallel: "));
    }
  }
  // A FILE that takes the last descriptor leaves none for its lookups: it is
  // not read, and the message says which limit to raise.
  run_options options = parallel({file});
  options.descriptors = 4;
  const run_result result = run_addr2name(options);
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "addr2name-parallel: " + file +
                            ": Too many open files; no descriptor is left to look up its "
                            "addresses: raise the open files limit (ulimit -n)\n");
}

#ifndef ADDR2NAME_SANITIZED
// The sanitizers reserve far more address space than any limit here.
TEST_F(EndToEnd, ParallelRunsInAGigabyteOfAddressSpace) {
  // A long line once the lookup threads run: its buffer is allocated from
  // what their arenas and stacks leave.
  const std::string text = many_addresses(1500) + "192.0.2.7 " + std::string(8 << 20, 'q') + "\n";
  const std::string expected = one_run(text);
  for (const char* lookups : {"150", "1000"}) {
    SCOPED_TRACE(lookups);
    run_options options = parallel({"-j", lookups});
    // ulimit -v 1000000
    options.address_space = rlim_t{1000000} * 1024;
    options.input = text;
    for (int round = 0; round < 3; ++round) {
      const run_result result = run_addr2name(options);
      EXPECT_EQ(result.exit_code, 0) << result.err;
      EXPECT_TRUE(same_bytes(result.out, expected));
    }
  }
}
#endif

// Both ends of a TCP connection on loopback; reset() closes the client's
// end so that the server's end reads ECONNRESET next.
struct tcp_pair {
  int client = -1, server = -1;
  bool open() {
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof where;
    const bool made = listener >= 0 &&
                      bind(listener, reinterpret_cast<sockaddr*>(&where), sizeof where) == 0 &&
                      listen(listener, 1) == 0 &&
                      getsockname(listener, reinterpret_cast<sockaddr*>(&where), &size) == 0 &&
                      (client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) >= 0 &&
                      connect(client, reinterpret_cast<sockaddr*>(&where), sizeof where) == 0 &&
                      (server = accept(listener, nullptr, nullptr)) >= 0;
    if (listener >= 0) close(listener);
    return made;
  }
  void reset() {
    const linger at_once{1, 0};
    setsockopt(client, SOL_SOCKET, SO_LINGER, &at_once, sizeof at_once);
    close(std::exchange(client, -1));
  }
  ~tcp_pair() {
    if (client >= 0) close(client);
    if (server >= 0) close(server);
  }
};

TEST_F(EndToEnd, ParallelSignalCutsNoLineInAFile) {
  // Addresses without a name, asked on lookup threads that are still there
  // when the signal comes.
  std::string head;
  for (int i = 1; i <= 20; ++i) head += "198.51.100." + std::to_string(i) + " x\n";
  expect_no_line_cut_by_signals(parallel(), head, 30, true);
  // The name cache's writing thread takes no signal from the owner either.
  const std::string database = sandbox_file("signals.db", "");
  expect_no_line_cut_by_signals(parallel({"-c", database}), head, 30, true);
}

TEST_F(SilentServer, ParallelDiesOfItsSignalAtOnce) {
  std::string handled;
  for (int i = 0; i < 100; ++i) handled += "plain-" + std::to_string(i) + " GET /\n";
  struct signal_case {
    int signal;
    bool ignored;
  };
  const signal_case cases[] = {{SIGINT, false}, {SIGTERM, false}, {SIGHUP, false}, {SIGINT, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(strsignal(c.signal) + std::string(c.ignored ? ", ignored at start" : ""));
    options.arguments = {"-j", "40"};
    options.program = ADDR2NAME_PARALLEL_BINARY;
    options.sigint_ignored = c.ignored;
    options.input = handled;
    for (int i = 1; i <= 40; ++i) options.input += "198.51.100." + std::to_string(i) + " x\n";
    options.out = output_kind::piped;
    started_run run = start_addr2name(options);
    timed_lines out(run);
    out.read_until(100, seconds(10));
    // The lookups are under way on their threads, which the server never answers.
    EXPECT_GT(threads_of(run.pid), 1);
    kill(run.pid, c.signal);
    if (c.ignored) {
      // It goes on, and ends once the lookups have given up.
      EXPECT_FALSE(out.read_until(141, seconds(25)));
      const run_result result = finish(run);
      EXPECT_EQ(result.exit_code, 0);
      EXPECT_EQ(out.lines.size(), 140U);
      continue;
    }
    const auto sent = std::chrono::steady_clock::now();
    EXPECT_FALSE(out.read_until(101, seconds(10)));
    const run_result result = finish(run);
    EXPECT_LT(seconds(std::chrono::steady_clock::now() - sent).count(), 0.5);
    EXPECT_EQ(result.signal, c.signal);
    EXPECT_EQ(threads_of(run.pid), 0);
    // Nothing after the lines that were out: the pipe ended with it.
    EXPECT_TRUE(same_bytes(out.text(), handled));
  }
}

// A resolver that fails or refuses every question, at once: every run ends
// with one run's bytes, within the schedule's deadline.
TEST_F(SilentServer, ParallelTimeOutBoundsTheWaitForAName) {
  // The server never answers, and the stub waits 1 s for it: -t gives the
  // address up first, and the run ends without waiting for the lookup that
  // still holds its thread.
  const std::string text = "a b\n198.51.100.7 x\nc d\n";
  struct timeout_case {
    const char* option;
    double ends_within;
  };
  const timeout_case cases[] = {{"-t0.3", 0.9}, {"--timeout=1", 2.0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.option);
    options.program = ADDR2NAME_PARALLEL_BINARY;
    options.arguments = {c.option, "-p"};
    options.input = text;
    const auto start = std::chrono::steady_clock::now();
    const run_result result = run_addr2name(options);
    EXPECT_LT(seconds_since(start), c.ends_within);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_TRUE(same_bytes(result.out, text));
    EXPECT_NE(result.err.find("1 given up"), std::string::npos) << result.err;
  }
}

TEST_F(SilentServer, ParallelEndsBehindAResolverThatFailsEverything) {
  const std::string text = many_addresses(40);
  for (const unsigned char rcode : {failing_relay::servfail, failing_relay::refused}) {
    SCOPED_TRACE(rcode == failing_relay::servfail ? "SERVFAIL" : "REFUSED");
    const failing_relay relay("", rcode);
    ASSERT_TRUE(relay.bound());
    options.program = ADDR2NAME_PARALLEL_BINARY;
    options.resolv_conf = failing_relay::resolv_conf;
    options.input = text;
    options.time_limit_seconds = 60;
    const auto start = std::chrono::steady_clock::now();
    const run_result result = run_addr2name(options);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_TRUE(same_bytes(result.out, text));
    EXPECT_LT(seconds_since(start), 35.0);
  }
}

TEST_F(SilentServer, ParallelKeepsWhatWasReadWhenItsInputFails) {
  // 192.0.2.8 is still being asked when standard input fails: its line and
  // those after it go out once its lookups give up, then the message.
  const std::string file = sandbox_file("before-stdin", "192.0.2.8 a\nx y\n");
  struct failing_case {
    input_kind in;
    const char* message;
  };
  const failing_case cases[] = {
      {input_kind::directory, "addr2name-parallel: Can't read standard input: Is a directory\n"},
      {input_kind::closed, "addr2name-parallel: Can't read standard input: Bad file descriptor\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    options.program = ADDR2NAME_PARALLEL_BINARY;
    options.arguments = {file, "-"};
    options.in = c.in;
    options.errors_with_output = true;
    const run_result result = run_addr2name(options);
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_TRUE(same_bytes(result.out, "192.0.2.8 a\nx y\n"s + c.message));
    // It waited for the lookups in its poll, not by asking again and again.
    EXPECT_LT(result.cpu_seconds, 1.0);
  }
  // A connection reset while an address is asked, after a cut line: the
  // next read fails with ECONNRESET. (A terminal that hangs up reads as the
  // end of input once the program waits for it in poll().)
  tcp_pair connection;
  ASSERT_TRUE(connection.open());
  options.arguments = {};
  options.in = input_kind::descriptor;
  options.input_fd = connection.server;
  options.output_limit = 4096;
  started_run run = start_addr2name(options);
  close(std::exchange(connection.server, -1));
  // The cut line may be the start of 10.1.2.3: it is neither looked up nor tidied.
  ASSERT_TRUE(write_everything(connection.client, "x y\n192.0.2.8 b\nz w\n \t10.1  "));
  wait_for_output(run.out, 4);
  connection.reset();
  const run_result result = finish(run);
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_TRUE(
      same_bytes(result.out,
                 "x y\n192.0.2.8 b\nz w\n \t10.1  \n"
                 "addr2name-parallel: Can't read standard input: Connection reset by peer\n"));
}

TEST_F(SilentServer, ParallelHoldsNoMoreThanItsCap) {
  // 150 MB behind an address that is never answered: the lines after it wait,
  // and reading stops at the cap of 64 MiB.
  std::string text = "198.51.100.1 first\n";
  const std::string line = "203.0.113.9 " + std::string(200, 'r') + "\n";
  while (text.size() < 150 * 1000 * 1000) text += line;
  options.program = ADDR2NAME_PARALLEL_BINARY;
  options.input = text;
  const run_result result = run_addr2name(options);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_TRUE(same_bytes(result.out, text));
#ifndef ADDR2NAME_SANITIZED
  // The sanitizers hold freed memory for a while, and shadow all of it.
  EXPECT_LT(result.peak_kib, 100 * 1024) << "peak " << result.peak_kib << " KiB";
#endif
  // Each unanswered address was asked twice: no front keeps its failures.
  EXPECT_EQ(server.queries(), 4);
}

TEST_F(SilentServer, ParallelCountsWaitingAddressesInItsCap) {
  // A million distinct addresses, none of which is ever answered: each costs
  // its record and cache entry beside its line, and the cap counts them.
  std::string text;
  for (int k = 0; k < 1000000; ++k) {
    text += "10." + std::to_string(k >> 16) + "." + std::to_string((k >> 8) & 255) + "." +
            std::to_string(k & 255) + "\n";
  }
  options.program = ADDR2NAME_PARALLEL_BINARY;
  options.input = text;
  started_run run = start_addr2name(options);
  // Reading has long stopped at the cap by then; the run itself would take
  // hours behind this server.
  std::this_thread::sleep_for(seconds(4));
  const long peak = memory_peak_kib(run.pid, run.program);
  kill(run.pid, SIGKILL);
  finish(run);
  // It was still running when it was measured.
  EXPECT_GT(peak, 0);
#ifndef ADDR2NAME_SANITIZED
  EXPECT_LT(peak, 100 * 1024) << "peak " << peak << " KiB";
#endif
}

// Runs behind a name server whose every answer comes 30 ms late, through a
// caching dnsmasq in front of it (dns-sandbox --delay 30 --cache), whose
// cache each run empties first.
class DelayedServer : public EndToEnd {
 protected:
  void SetUp() override {
    EndToEnd::SetUp();
    const char* front = std::getenv("A2N_CACHE_PID");
    ASSERT_NE(front, nullptr) << "run these through dns-sandbox --delay 30 --cache";
    front_ = static_cast<pid_t>(std::atol(front));
    // A question that the front has not seen waits for the far server.
    static int probes = 0;
    const auto start = std::chrono::steady_clock::now();
    ask_name_server("probe-" + std::to_string(++probes) + ".delay.test");
    ASSERT_GE(seconds_since(start), 0.025) << "the name server answers at once";
  }
  // A run of `options` from an empty cache.
  run_result cold_run(const run_options& options) const {
    EXPECT_EQ(kill(front_, SIGHUP), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return run_addr2name(options);
  }

 private:
  pid_t front_ = -1;
};

TEST_F(DelayedServer, ParallelNamesAddressesAnywhereTheSameOnTwoRuns) {
  struct option_case {
    const char* option;
    bool ipv6, keep;
  };
  const option_case cases[] = {{"-a6k", true, true}, {"-a", false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.option);
    run_options options = parallel({c.option});
    options.input = anywhere_log();
    const run_result first = cold_run(options);
    const run_result second = cold_run(options);
    EXPECT_EQ(first.exit_code, 0);
    EXPECT_EQ(second.exit_code, 0);
    expect_anywhere_output(first.out, c.ipv6, c.keep);
    EXPECT_TRUE(same_bytes(second.out, first.out));
  }
}

// A line of several addresses goes out once the last of them is answered, and
// the lines after it wait for it, those without an address too; each line
// goes out while the input stays open.
TEST_F(DelayedServer, ParallelHoldsALineUntilEachOfItsAddressesIsAnswered) {
  expect_lines_while_input_stays_open(
      parallel({"-a6"}),
      "plain first\n"
      "from 192.0.2.99 to 203.0.113.5 via 198.51.100.9 and 192.0.2.7 at 2001:db8::7\n"
      "no address here\n"
      "192.0.2.7 again, then 192.0.2.10 and [2001:db8::7]:22\n"
      "last\n",
      "plain first\n"
      "from impostor.example to ssh.example via 198.51.100.9 and good.example at six.example\n"
      "no address here\n"
      "good.example again, then 192.0.2.10 and [six.example]:22\n"
      "last\n");
}

// The names kept between runs (-c DB): a run's answers taken by the next run
// instead of questions, and a database that stays whole through what a run
// meets: another run beside it, SIGKILL, a full disk.

// A name server on 127.0.0.5 that passes each question on to the sandbox's
// name server at once, and holds each answer `delay` before it goes back, as
// a server across a network would: a run behind it is still asking seconds
// after it started.
class delaying_relay {
 public:
  explicit delaying_relay(std::chrono::milliseconds delay)
      : delay_(delay),
        listener_(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)),
        upstream_(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(53);
    where.sin_addr.s_addr = htonl(0x7f000005);
    sockaddr_in server = where;
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bound_ = listener_ >= 0 && upstream_ >= 0 &&
             bind(listener_, reinterpret_cast<sockaddr*>(&where), sizeof where) == 0 &&
             connect(upstream_, reinterpret_cast<sockaddr*>(&server), sizeof server) == 0;
    if (bound_) relay_ = std::thread([this] { run(); });
  }
  ~delaying_relay() {
    stopping_ = true;
    if (relay_.joinable()) relay_.join();
    close(listener_);
    close(upstream_);
  }
  delaying_relay(const delaying_relay&) = delete;
  delaying_relay& operator=(const delaying_relay&) = delete;

  bool bound() const { return bound_; }

  static constexpr const char* resolv_conf = "nameserver 127.0.0.5\n";

 private:
  struct question {
    std::uint16_t id = 0;  // the asker's
    sockaddr_in asker{};
  };
  struct held_answer {
    std::chrono::steady_clock::time_point due;
    std::string packet;
    sockaddr_in asker;
  };

  static std::uint16_t id_of(const unsigned char* packet) {
    return static_cast<std::uint16_t>(packet[0] << 8 | packet[1]);
  }
  static void set_id(unsigned char* packet, std::uint16_t id) {
    packet[0] = static_cast<unsigned char>(id >> 8);
    packet[1] = static_cast<unsigned char>(id & 0xff);
  }

  void run() {
    // Each question goes on with an id of the relay's own, as two runs at
    // once may ask with the same id; the answer gets the asker's back.
    std::vector<question> asked(65536);
    std::uint16_t next_id = 0;
    // In the order they came, so each is due no sooner than the one before.
    std::vector<held_answer> held;
    while (!stopping_) {
      const auto now = std::chrono::steady_clock::now();
      std::size_t sent = 0;
      for (; sent < held.size() && held[sent].due <= now; ++sent) {
        sendto(listener_, held[sent].packet.data(), held[sent].packet.size(), 0,
               reinterpret_cast<const sockaddr*>(&held[sent].asker), sizeof held[sent].asker);
      }
      held.erase(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(sent));
      // Awake now and then to see the stop.
      int timeout = 20;
      if (!held.empty()) {
        timeout = std::min<int>(
            timeout,
            static_cast<int>(
                std::chrono::ceil<std::chrono::milliseconds>(held.front().due - now).count()));
      }
      pollfd ready[2] = {{listener_, POLLIN, 0}, {upstream_, POLLIN, 0}};
      if (poll(ready, 2, std::max(timeout, 0)) <= 0) continue;
      unsigned char packet[4096];
      if ((ready[0].revents & POLLIN) != 0) {
        sockaddr_in asker{};
        socklen_t size = sizeof asker;
        const ssize_t n = recvfrom(listener_, packet, sizeof packet, 0,
                                   reinterpret_cast<sockaddr*>(&asker), &size);
        if (n >= 12) {
          asked[next_id] = {id_of(packet), asker};
          set_id(packet, next_id++);
          send(upstream_, packet, static_cast<std::size_t>(n), 0);
        }
      }
      if ((ready[1].revents & POLLIN) != 0) {
        const ssize_t n = recv(upstream_, packet, sizeof packet, 0);
        if (n < 12) continue;
        const question& who = asked[id_of(packet)];
        set_id(packet, who.id);
        held.push_back(
            {std::chrono::steady_clock::now() + delay_,
             std::string(reinterpret_cast<const char*>(packet), static_cast<std::size_t>(n)),
             who.asker});
      }
    }
  }

  std::chrono::milliseconds delay_;
  int listener_;
  int upstream_;
  bool bound_ = false;
  std::atomic<bool> stopping_{false};
  std::thread relay_;
};

// The first column of each row that `sql` gives on the database at `path`,
// as text, through a connection of the test's own, as sqlite3 would read it;
// one row "failed: <why>" where it cannot be read.
std::vector<std::string> database_texts(const std::string& path, const char* sql) {
  sqlite3* db = nullptr;
  std::vector<std::string> texts;
  sqlite3_stmt* query = nullptr;
  int code = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
  if (code == SQLITE_OK) {
    sqlite3_busy_timeout(db, 10000);
    code = sqlite3_prepare_v2(db, sql, -1, &query, nullptr);
  }
  while (code == SQLITE_OK && (code = sqlite3_step(query)) == SQLITE_ROW) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(query, 0));
    texts.emplace_back(text != nullptr ? text : "NULL");
    code = SQLITE_OK;
  }
  if (code != SQLITE_DONE) texts = {"failed: " + std::string(sqlite3_errmsg(db))};
  sqlite3_finalize(query);
  sqlite3_close(db);
  return texts;
}

// Every row as "address|name|outcome", in the order of the key.
std::vector<std::string> database_rows(const std::string& path) {
  return database_texts(path,
                        "SELECT address || '|' || coalesce(name, '') || '|' || outcome"
                        " FROM names ORDER BY address");
}

const std::vector<std::string> integrity_ok = {"ok"};

// The bytes of the file at `path`; "" where there is none.
std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A path in the sandbox's folder where no database is yet.
std::string new_database(const std::string& name) {
  const std::string path = sandbox_file(name, "");
  for (const char* suffix : {"", "-wal", "-shm"}) unlink((path + suffix).c_str());
  return path;
}

// addr2name-parallel with `arguments`, then -c and `database`. Its files may
// grow as far as a database of the tests' few thousand rows takes.
run_options cached(const std::string& database, std::vector<std::string> arguments = {}) {
  run_options options = parallel(std::move(arguments));
  options.arguments.insert(options.arguments.end(), {"-c", database});
  options.output_limit = rlim_t{16} << 20;
  return options;
}

// Waits until the system clock is past the second of `after`: a row found
// in one second answers only runs that start after it.
void wait_past_second(std::chrono::system_clock::time_point after) {
  std::this_thread::sleep_until(std::chrono::floor<std::chrono::seconds>(after) +
                                std::chrono::milliseconds(1050));
}

// Lines of each of the addresses 198.18.`third`.`first` to `last`, which have
// no name, after a line of 192.0.2.7, which has one.
std::string no_name_lines(int third, int first, int last) {
  std::string text = "192.0.2.7 first\n";
  for (int k = first; k <= last; ++k) {
    text += "198.18." + std::to_string(third) + "." + std::to_string(k) + " line " +
            std::to_string(k) + "\n";
  }
  return text;
}

// The -p summary's counts: addresses, answers from the cache, lookups.
struct summary_counts {
  int addresses = -1, from_cache = -1, lookups = -1;
};
summary_counts counts_of(const std::string& err) {
  static const std::regex summary(
      "addr2name-parallel: [0-9]+ lines, ([0-9]+) addresses: [^;]*; ([0-9]+) from the cache; "
      "([0-9]+) lookups in [0-9]+\\.[0-9] s\n$");
  std::smatch found;
  if (!std::regex_search(err, found, summary)) return {};
  return {std::stoi(found[1]), std::stoi(found[2]), std::stoi(found[3])};
}

TEST_F(EndToEnd, CacheOptionsAreInTheHelp) {
  const run_result result = run_addr2name(parallel({"--help"}));
  EXPECT_EQ(result.exit_code, 0);
  for (const char* option : {"  -c, --cache=DB ", "      --cache-days=N ", "      --cache-only "}) {
    EXPECT_NE(result.out.find(option), std::string::npos) << option;
  }
}

TEST_F(EndToEnd, CacheAnswersASecondRunWithoutAQuestion) {
  struct log_case {
    const char* what;
    std::vector<std::string> options;
    std::string text;
    std::vector<std::string> rows;  // one per address, whatever its spellings
  };
  const log_case cases[] = {
      {"the hostile log",
       {},
       hostile_log(),
       {"10.0.0.1||no name", "192.0.2.10||no name", "192.0.2.61||no name",
        "192.0.2.7|good.example|named", "198.51.100.9||no name"}},
      {"IPv6, with -6",
       {"-6"},
       "2001:db8::7 a\n2001:DB8:0:0:0:0:0:7 b\n::ffff:192.0.2.7 c\n2001:db8::99 d\n"
       "2001:db8::a e\n0300.0.2.7 f\n::192.0.2.5 g\n",
       {"192.0.2.7|good.example|named", "2001:db8::7|six.example|named", "2001:db8::99||no name",
        "2001:db8::a||no name", "::192.0.2.5|compat.example|named"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string database = new_database("second-run.db");
    run_options without = parallel(c.options);
    without.input = c.text;
    const std::string expected = run_addr2name(without).out;
    log.take();
    run_options options = cached(database, c.options);
    options.arguments.push_back("-p");
    options.input = c.text;
    const run_result first = run_addr2name(options);
    const auto first_ended = std::chrono::system_clock::now();
    EXPECT_EQ(first.exit_code, 0) << first.err;
    EXPECT_TRUE(same_bytes(first.out, expected));
    EXPECT_FALSE(log.take().empty());
    EXPECT_EQ(database_rows(database), c.rows);
    const summary_counts asked = counts_of(first.err);
    EXPECT_EQ(asked.from_cache, 0) << first.err;
    EXPECT_GT(asked.lookups, 0) << first.err;

    wait_past_second(first_ended);
    const run_result second = run_addr2name(options);
    EXPECT_EQ(second.exit_code, 0) << second.err;
    EXPECT_TRUE(same_bytes(second.out, first.out));
    EXPECT_EQ(log.take(), std::vector<std::string>{});
    // Every address text of the run from the cache, and no lookup.
    const summary_counts kept = counts_of(second.err);
    EXPECT_EQ(kept.addresses, asked.addresses) << second.err;
    EXPECT_EQ(kept.from_cache, asked.addresses) << second.err;
    EXPECT_EQ(kept.lookups, 0) << second.err;
    EXPECT_EQ(database_rows(database), c.rows);
  }
}

TEST_F(EndToEnd, CacheOnlyNamesFromTheDatabaseAndAsksNothing) {
  const std::string database = new_database("cache-only.db");
  run_options filling = cached(database);
  filling.input = "192.0.2.7 x\n198.51.100.9 y\n";
  const run_result filled = run_addr2name(filling);
  const auto filled_at = std::chrono::system_clock::now();
  ASSERT_EQ(filled.exit_code, 0) << filled.err;
  const std::vector<std::string> rows = database_rows(database);
  ASSERT_EQ(rows.size(), 2U);
  log.take();
  wait_past_second(filled_at);
  // A server that never answers, where each question would wait a second,
  // and one that cannot be reached.
  const silent_server server;
  ASSERT_TRUE(server.bound());
  for (const char* resolv_conf : {silent_server::resolv_conf, "nameserver 127.0.0.9\n"}) {
    SCOPED_TRACE(resolv_conf);
    run_options options = cached(database, {"--cache-only", "-p"});
    options.resolv_conf = resolv_conf;
    options.input = "192.0.2.7 a\n198.51.100.9 b\n192.0.2.8 c\n0300.0.2.7 d\n203.0.113.5 e\n";
    const auto start = std::chrono::steady_clock::now();
    const run_result result = run_addr2name(options);
    EXPECT_LT(seconds_since(start), 3.0);
    EXPECT_EQ(result.exit_code, 0);
    // The addresses without a row stand for themselves, as given up.
    EXPECT_TRUE(
        same_bytes(result.out,
                   "good.example a\n198.51.100.9 b\n192.0.2.8 c\ngood.example d\n203.0.113.5 e\n"));
    EXPECT_TRUE(std::regex_match(
        result.err, std::regex("addr2name-parallel: 5 lines, 5 addresses: 2 named, 1 without a "
                               "name, 2 given up; 3 from the cache; 0 lookups in [0-9.]+ s\n")))
        << result.err;
    EXPECT_EQ(server.queries(), 0);
    EXPECT_EQ(database_rows(database), rows);
  }
  EXPECT_EQ(log.take(), std::vector<std::string>{});
}

TEST_F(EndToEnd, CacheRefusesADatabaseItCannotUse) {
  const std::string folder = std::getenv("A2N_SANDBOX_DIR");
  std::mt19937 random(20261219);
  std::string noise(65536, '\0');
  for (char& byte : noise) byte = static_cast<char>(random());
  const std::string noisy = sandbox_file("random.db", noise);
  // Databases of this program's, whose modes then let others write them.
  const auto made = [](const std::string& name, mode_t mode) {
    const std::string path = new_database(name);
    run_options options = cached(path);
    EXPECT_EQ(run_addr2name(options).exit_code, 0);
    EXPECT_EQ(chmod(path.c_str(), mode), 0);
    return path;
  };
  const std::string group = made("group.db", 0660);
  const std::string others = made("others.db", 0602);
  const std::string version = made("version.db", 0600);
  EXPECT_EQ(database_texts(version, "PRAGMA user_version = 2"), std::vector<std::string>{});
  const std::string missing = new_database("missing.db");
  struct refusal_case {
    const char* what;
    std::string path;
    std::vector<std::string> options;
    std::string message;  // after the path
  };
  const refusal_case cases[] = {
      {"random bytes", noisy, {}, "file is not a database"},
      {"a missing folder", folder + "/no-such-folder/names.db", {}, "No such file or directory"},
      {"group may write it", group, {}, "group or others may write it"},
      {"others may write it", others, {}, "group or others may write it"},
      {"another schema version", version, {}, "schema version 2, not 1 as this program's"},
      {"missing, with --cache-only", missing, {"--cache-only"}, "No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string before = file_bytes(c.path);
    run_options options = cached(c.path, c.options);
    options.input = "192.0.2.7 a\n";
    const run_result result = run_addr2name(options);
    EXPECT_EQ(result.exit_code, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "addr2name-parallel: " + c.path + ": " + c.message + "\n");
    // Left as it was, and nothing asked.
    EXPECT_TRUE(same_bytes(file_bytes(c.path), before));
    EXPECT_EQ(log.take(), std::vector<std::string>{});
  }
  EXPECT_NE(access(missing.c_str(), F_OK), 0);
}

TEST_F(EndToEnd, CacheTakesTwoRunsAtOnce) {
  // Behind a server 100 ms away, four lookups at a time: each run commits a
  // batch a second for some four seconds, as the other does.
  const delaying_relay relay(std::chrono::milliseconds(100));
  ASSERT_TRUE(relay.bound());
  const std::string database = new_database("two-at-once.db");
  const std::string texts[] = {no_name_lines(3, 1, 150), no_name_lines(3, 76, 225)};
  std::vector<started_run> runs;
  std::vector<std::string> expected;
  for (const std::string& text : texts) expected.push_back(one_run(text));
  for (const std::string& text : texts) {
    run_options options = cached(database, {"-j", "4"});
    options.resolv_conf = delaying_relay::resolv_conf;
    options.input = text;
    runs.push_back(start_addr2name(options));
  }
  for (std::size_t i = 0; i < runs.size(); ++i) {
    SCOPED_TRACE("run " + std::to_string(i + 1));
    const run_result result = finish(runs[i]);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(same_bytes(result.out, expected[i]));
  }
  EXPECT_EQ(database_texts(database, "PRAGMA integrity_check"), integrity_ok);
  // Both runs' answers: 198.18.3.1 to .225 and 192.0.2.7.
  const std::vector<std::string> rows = database_rows(database);
  EXPECT_EQ(rows.size(), 226U);
  EXPECT_EQ(std::count(rows.begin(), rows.end(), "192.0.2.7|good.example|named"), 1);
  EXPECT_EQ(std::count_if(rows.begin(), rows.end(),
                          [](const std::string& row) { return row.ends_with("||no name"); }),
            225);
}

// Runs that start at once on a database that is not there yet: one makes
// it, and each of them takes it as this program's, in rounds enough to meet
// one run's schema made between another's looks at it.
TEST_F(EndToEnd, CacheMakesOneDatabaseForRunsThatStartAtOnce) {
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE("round " + std::to_string(round + 1));
    const std::string database = new_database("at-once.db");
    std::vector<started_run> runs;
    for (int i = 0; i < 8; ++i) runs.push_back(start_addr2name(cached(database)));
    for (started_run& run : runs) {
      const run_result result = finish(run);
      EXPECT_EQ(result.exit_code, 0);
      EXPECT_EQ(result.err, "");
    }
    EXPECT_EQ(database_texts(database, "PRAGMA user_version"), std::vector<std::string>{"1"});
  }
}

TEST_F(EndToEnd, CacheKeepsTheBatchesCommittedBeforeASigkill) {
  // Two lookups at a time behind a server 250 ms away: the log takes some
  // 15 s, and is killed some 7 s in.
  const delaying_relay relay(std::chrono::milliseconds(250));
  ASSERT_TRUE(relay.bound());
  const std::string database = new_database("killed.db");
  const std::string text = no_name_lines(4, 1, 120);
  const std::string expected = one_run(text);
  run_options options = cached(database, {"-j", "2"});
  options.resolv_conf = delaying_relay::resolv_conf;
  options.input = text;
  options.out = output_kind::piped;
  started_run run = start_addr2name(options);
  timed_lines out(run);
  constexpr std::size_t out_before = 25;
  out.read_until(out_before, seconds(20));
  // Their answers were recorded before their lines went out, and are
  // committed within a second: here within four, on a busy machine.
  std::this_thread::sleep_for(std::chrono::milliseconds(4000));
  kill(run.pid, SIGKILL);
  const run_result killed = finish(run);
  EXPECT_EQ(killed.signal, SIGKILL);
  const auto killed_at = std::chrono::system_clock::now();

  EXPECT_EQ(database_texts(database, "PRAGMA integrity_check"), integrity_ok);
  const std::vector<std::string> rows = database_rows(database);
  EXPECT_LT(rows.size(), 121U) << "the run was not killed mid-run";
  std::istringstream lines(text);
  std::string line;
  for (std::size_t k = 0; k < out_before && std::getline(lines, line); ++k) {
    const std::string address = line.substr(0, line.find(' '));
    const std::string row =
        address + (address == "192.0.2.7" ? "|good.example|named" : "||no name");
    EXPECT_NE(std::find(rows.begin(), rows.end(), row), rows.end()) << row;
  }
  for (const std::string& row : rows) {
    EXPECT_TRUE(row == "192.0.2.7|good.example|named" ||
                (row.starts_with("198.18.4.") && row.ends_with("||no name")))
        << row;
  }

  // Run again, behind the sandbox's server: one run's bytes, and questions
  // only about what the database does not hold.
  log.take();
  wait_past_second(killed_at);
  run_options again = cached(database);
  again.input = text;
  const run_result result = run_addr2name(again);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_TRUE(same_bytes(result.out, expected));
  const std::vector<std::string> asked = log.take();
  const auto reverse = std::count_if(asked.begin(), asked.end(),
                                     [](const std::string& q) { return q.starts_with("PTR "); });
  EXPECT_EQ(static_cast<std::size_t>(reverse), 121 - rows.size());
  EXPECT_EQ(database_texts(database, "PRAGMA integrity_check"), integrity_ok);
  EXPECT_EQ(database_rows(database).size(), 121U);
}

// A tmpfs of `size` mounted on a folder of the sandbox's while it lives, in
// the sandbox's own mount namespace, which no other process sees.
class small_disk {
 public:
  explicit small_disk(const char* size)
      : folder_(std::string(std::getenv("A2N_SANDBOX_DIR")) + "/small-disk") {
    mkdir(folder_.c_str(), 0700);
    mounted_ = mount("a2n-small-disk", folder_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
                     ("size=" + std::string(size) + ",mode=0700").c_str()) == 0;
  }
  ~small_disk() {
    if (mounted_) umount2(folder_.c_str(), MNT_DETACH);
    rmdir(folder_.c_str());
  }
  small_disk(const small_disk&) = delete;
  small_disk& operator=(const small_disk&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& folder() const { return folder_; }

 private:
  std::string folder_;
  bool mounted_ = false;
};

TEST_F(EndToEnd, CacheOnAFullDiskLosesNoLine) {
  const small_disk disk("256k");
  ASSERT_TRUE(disk.mounted()) << strerror(errno);
  const std::string database = disk.folder() + "/names.db";
  // 16,000 addresses, whose rows take more than the disk holds: the first
  // half's batch fails while the run goes on to the second half.
  std::string halves[2];
  for (int k = 0; k < 16000; ++k) {
    halves[k / 8000] += "198.18." + std::to_string(k / 256) + "." + std::to_string(k % 256) +
                        (k % 100 == 0 ? " x\n192.0.2.7 named\n" : " x\n");
  }
  const std::string expected = one_run(halves[0] + halves[1]);
  // What the first half gives: as many lines of the whole.
  std::size_t first_half_out = 0;
  for (auto lines = std::count(halves[0].begin(), halves[0].end(), '\n'); lines > 0; --lines) {
    first_half_out = expected.find('\n', first_half_out) + 1;
  }
  run_options options = cached(database);
  options.in = input_kind::piped;
  started_run run = start_addr2name(options);
  ASSERT_TRUE(write_everything(run.piped_in, halves[0]));
  // Watched by its size: a read of the file would move the program's offset.
  const auto deadline = std::chrono::steady_clock::now() + seconds(20);
  struct stat out {};
  while (fstat(run.out, &out) == 0 && static_cast<std::size_t>(out.st_size) < first_half_out &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(static_cast<std::size_t>(out.st_size), first_half_out);
  std::this_thread::sleep_for(std::chrono::milliseconds(2000));
  ASSERT_TRUE(write_everything(run.piped_in, halves[1]));
  close(std::exchange(run.piped_in, -1));
  const run_result result = finish(run);
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_TRUE(same_bytes(result.out, expected));
  // In SQLite's words: it keeps no errno for ENOSPC.
  EXPECT_EQ(result.err, "addr2name-parallel: " + database +
                            ": database or disk is full: the run goes on without it\n");
  EXPECT_EQ(database_texts(database, "PRAGMA integrity_check"), integrity_ok);
}

}  // namespace
