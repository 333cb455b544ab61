// SPDX-License-Identifier: MIT
#include "parallel_options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(CommandLine, TakesOptionsBeforeOperands) {
  struct line_case {
    std::vector<const char*> arguments;
    bool good;
    std::size_t lookups;
    std::vector<std::string> files;
    bool ipv6 = false, progress = false;
  };
  const line_case cases[] = {
      {{}, true, default_lookups, {}},
      // Letters that share a word, and -j's number after them.
      {{"-6"}, true, default_lookups, {}, true},
      {{"-p", "a"}, true, default_lookups, {"a"}, false, true},
      {{"-6p"}, true, default_lookups, {}, true, true},
      {{"-p6j", "50", "a"}, true, 50, {"a"}, true, true},
      {{"-6pj50"}, true, 50, {}, true, true},
      {{"-6", "-p", "-j", "50", "-"}, true, 50, {"-"}, true, true},
      {{"-j", "50", "-6"}, true, 50, {}, true},
      {{"-j50", "-p"}, true, 50, {}, false, true},
      {{"--", "-6"}, true, default_lookups, {"-6"}},
      {{"-6x"}, false, 0, {}},
      {{"-j8p"}, false, 0, {}},
      {{"-6j"}, false, 0, {}},
      {{"-6-p"}, false, 0, {}},
      {{"-j", "8", "a", "b"}, true, 8, {"a", "b"}},
      {{"-j8", "a"}, true, 8, {"a"}},
      {{"-j", "1000"}, true, 1000, {}},
      {{"-j", "007"}, true, 7, {}},
      // The first operand ends the options; -- and - are what cat takes them for.
      {{"a", "-j", "8"}, true, default_lookups, {"a", "-j", "8"}},
      {{"--", "-j"}, true, default_lookups, {"-j"}},
      {{"-", "a"}, true, default_lookups, {"-", "a"}},
      {{"-j", "2", "--", "--"}, true, 2, {"--"}},
      // Bad: unknown options, and a -j that is no whole number from 1 to the most.
      {{"-x"}, false, 0, {}},
      {{"-S", "host"}, false, 0, {}},
      {{"--tag"}, false, 0, {}},
      {{"-j"}, false, 0, {}},
      {{"-j", "0"}, false, 0, {}},
      {{"-j", "1001"}, false, 0, {}},
      {{"-j", "99999999999999999999999"}, false, 0, {}},
      {{"-j", "-1"}, false, 0, {}},
      {{"-j", "+1"}, false, 0, {}},
      {{"-j", "1.5"}, false, 0, {}},
      {{"-j", " 8"}, false, 0, {}},
      {{"-j", ""}, false, 0, {}},
      {{"-j8x"}, false, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.arguments));
    parallel_options options;
    ASSERT_EQ(parse_command_line(c.arguments, options), c.good);
    if (!c.good) continue;
    EXPECT_EQ(options.asked, command::run);
    EXPECT_EQ(options.lookups, c.lookups);
    EXPECT_EQ(options.ipv6, c.ipv6);
    EXPECT_EQ(options.progress, c.progress);
    EXPECT_EQ(std::vector<std::string>(options.files.begin(), options.files.end()), c.files);
  }
}

TEST(CommandLine, TakesHelpAndVersionAsOptions) {
  struct asked_case {
    std::vector<const char*> arguments;
    bool good;
    command asked;
  };
  const asked_case cases[] = {
      {{"--help"}, true, command::help},
      {{"--version"}, true, command::version},
      {{"-j", "8", "--help", "a"}, true, command::help},
      // The first decides, and what follows it is not read.
      {{"--version", "--help"}, true, command::version},
      {{"--help", "-x"}, true, command::help},
      // After an operand or --, it is a FILE; before, a bad option stays bad.
      {{"a", "--help"}, true, command::run},
      {{"--", "--version"}, true, command::run},
      {{"-x", "--help"}, false, command::run},
      {{"--hel"}, false, command::run},
      {{"-help"}, false, command::run},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.arguments));
    parallel_options options;
    ASSERT_EQ(parse_command_line(c.arguments, options), c.good);
    if (c.good) {
      EXPECT_EQ(options.asked, c.asked);
    }
  }
}

}  // namespace
