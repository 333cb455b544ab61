// SPDX-License-Identifier: MIT
#include "input_decoder.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>
#include <thread>

#include "stream_helpers.h"

namespace {

struct decoded {
  std::string text;
  std::string error;  // the message of a failure, or ""
};

// Everything that `bytes` decode to, written into a pipe `step` bytes at a
// time (0: all at once), as a stream that is still being written comes.
decoded decode(const std::string& bytes, std::size_t step) {
  // A reader that stops at a failure leaves the writer an EPIPE, not a signal.
  const sighandler_t was = signal(SIGPIPE, SIG_IGN);
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  std::thread writer([&] {
    for (std::size_t at = 0; at < bytes.size();) {
      const std::size_t n = step == 0 ? bytes.size() : std::min(step, bytes.size() - at);
      if (!write_everything(fds[1], std::string_view(bytes).substr(at, n))) break;
      at += n;
    }
    close(fds[1]);
  });
  input_decoder decoder;
  decoder.start(fds[0]);
  decoded out;
  char buffer[7];
  for (;;) {
    const ssize_t n = decoder.read(buffer, sizeof buffer);
    if (n > 0) {
      out.text.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0) out.error = errno == EBADMSG ? decoder.message() : "errno";
    break;
  }
  // A reader that stops early still lets the writer end.
  close(fds[0]);
  writer.join();
  signal(SIGPIPE, was);
  return out;
}

TEST(InputDecoder, ReadsAsZcatFReads) {
  const std::string log = "192.0.2.7 GET /\nplain line\nlast line, no newline";
  const std::string member = gzip_member(log);
  struct decode_case {
    const char* what;
    std::string bytes;
    std::string text;
    std::string error;
  };
  const decode_case cases[] = {
      {"a plain log", log, log, ""},
      {"nothing", "", "", ""},
      {"a gzip member", member, log, ""},
      {"two members, one stream", member + member, log + log, ""},
      {"an empty member", gzip_member(""), "", ""},
      {"a member cut short", member.substr(0, member.size() - 5), log.substr(0, 0), "*"},
      {"bytes after the last member", member + "junk\n", log, "bytes after the compressed data"},
      {"one byte after it", member + "\x1f", log, "bytes after the compressed data"},
      {"corrupt data", member.substr(0, 10) + std::string(40, 'x'), "", "*"},
      {"xz",
       std::string("\xfd"
                   "7zXZ\0\0\4",
                   8),
       "", "compressed by xz, which is not read; use xzcat"},
      {"zstd", "\x28\xb5\x2f\xfd\x20\x05", "",
       "compressed by zstd, which is not read; use zstdcat"},
      {"bzip2", "BZh91AY&SY\x01\x02", "", "compressed by bzip2, which is not read; use bzcat"},
      {"bzip2 with no data", "BZh9\x17rE8P\x90\0\0\0\0", "",
       "compressed by bzip2, which is not read; use bzcat"},
      // Texts that start as a magic does, and go on as no compressed data does.
      {"text that starts as bzip2's does", "BZh9 is a word\n", "BZh9 is a word\n", ""},
      {"one byte of gzip's magic", "\x1f", "\x1f", ""},
      {"gzip's first byte, then text",
       "\x1f"
       "abc\n",
       "\x1f"
       "abc\n",
       ""},
      {"a parenthesis", "(", "(", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const std::size_t step : {std::size_t{0}, std::size_t{1}, std::size_t{3}}) {
      SCOPED_TRACE("written " + std::to_string(step) + " bytes at a time");
      const decoded out = decode(c.bytes, step);
      if (c.error == "*") {
        // zlib's own words, or ours for a stream cut short; what came before it stays.
        EXPECT_NE(out.error, "");
        EXPECT_EQ(out.text, std::string_view(log).substr(0, out.text.size()));
      } else {
        EXPECT_EQ(out.error, c.error);
        EXPECT_EQ(out.text, c.text);
      }
    }
  }
}

}  // namespace
