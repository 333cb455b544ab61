// SPDX-License-Identifier: MIT
#include "parallel_options.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

using std::chrono::milliseconds;

// While it lives, POSIXLY_CORRECT is set or not, as asked; then as it was.
class posixly_correct {
 public:
  explicit posixly_correct(bool set) {
    // The value is copied into a string before the environment changes, because setenv() and
    // unsetenv() may invalidate the pointer that getenv() returned. If the variable is not set,
    // saved_ stays without a value, which is distinct from a variable set to the empty string.
    if (const char* value = std::getenv(name)) saved_ = value;
    if (set) {
      setenv(name, "1", 1);
    } else {
      unsetenv(name);
    }
  }
  // Restores by unsetting when nothing was saved, so a variable that was absent does not come back
  // as an empty one. It runs at the end of the test's scope, also when an ASSERT_ macro returns
  // early.
  ~posixly_correct() {
    if (saved_) {
      setenv(name, saved_->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  // Not copyable: each copy would restore the variable in its own destructor, the first of them
  // while the test still relies on the setting.
  posixly_correct(const posixly_correct&) = delete;
  posixly_correct& operator=(const posixly_correct&) = delete;

 private:
  static constexpr const char* name = "POSIXLY_CORRECT";
  std::optional<std::string> saved_;
};

// The settings of a command line that runs, for comparing two of them: the
// letters of the options that are on, in the order 6akp.
struct settings {
  std::size_t lookups;
  std::vector<std::string> files;
  // Compared as text, so two command lines are equal only if the letters come in the fixed order
  // that settings_of() gives them.
  std::string letters;
  // No value means that no -t was given, which differs from every time-out that can be set.
  std::optional<milliseconds> timeout;
  // The defaulted comparison takes in every member, also one added later; PrintTo() and
  // settings_of() have to be extended by hand.
  bool operator==(const settings&) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// settings. Without it a failed comparison would show the bytes of the object rather than its
// values.
void PrintTo(const settings& s, std::ostream* out) {
  *out << "lookups " << s.lookups << ", files " << testing::PrintToString(s.files) << ", letters '"
       << s.letters << "'";
  if (s.timeout) *out << ", -t " << s.timeout->count() << " ms";
}

settings settings_of(const parallel_options& options) {
  // The operands become strings here, so that comparing two settings compares the text of the file
  // names and not pointers into two argument lists.
  settings s{options.lookups, std::vector<std::string>(options.files.begin(), options.files.end()),
             "", options.timeout};
  // The order of this list, not that of the command line, decides the order of the letters: -a6kp
  // gives "6akp", and -k -a gives "ak". Expected values in the tables must be written in this
  // order.
  for (const auto& [on, letter] :
       {std::pair(options.ipv6, '6'), std::pair(options.anywhere, 'a'),
        std::pair(options.keep_address, 'k'), std::pair(options.progress, 'p')}) {
    if (on) s.letters += letter;
  }
  return s;
}

// What `arguments` set; a failure of the test if they are refused, or ask
// for anything but a run.
settings parsed(const std::vector<const char*>& arguments) {
  parallel_options options;
  const auto error = parse_command_line(arguments, options);
  // The message is streamed only when the expectation fails, so error is dereferenced only when it
  // holds something. ASSERT_FALSE cannot stand here, since it returns without a value; after a
  // failure the function goes on and returns what the options hold by then.
  EXPECT_FALSE(error) << error->message;
  EXPECT_EQ(options.asked, command::run);
  return settings_of(options);
}

TEST(CommandLine, TakesOptionsAndOperandsInAnyOrder) {
  // With POSIXLY_CORRECT set in the caller's environment, the rows that have options after an
  // operand would read differently, as the last test shows; so it is unset while this test runs.
  const posixly_correct unset(false);
  struct line_case {
    std::vector<const char*> arguments;
    settings expected;
  };
  constexpr std::size_t d = default_lookups;
  // A letter that takes a value ends its word: in -p6j 50 a, p and 6 are switched on, j has
  // nothing left in its word and takes 50, and a is the only file. In -6pj50 the rest of the word
  // is the value. A repeated option keeps its last value, so -t 0.5 -t 2 gives 2000 ms.
  const line_case cases[] = {
      // arguments, then -j, the files, the letters that are on, and -t
      {{}, {d, {}, "", {}}},
      // Letters that share a word, and -j's number after them.
      {{"-6"}, {d, {}, "6", {}}},
      {{"-p", "a"}, {d, {"a"}, "p", {}}},
      {{"-6p"}, {d, {}, "6p", {}}},
      {{"-p6j", "50", "a"}, {50, {"a"}, "6p", {}}},
      {{"-6pj50"}, {50, {}, "6p", {}}},
      {{"-6", "-p", "-j", "50", "-"}, {50, {"-"}, "6p", {}}},
      {{"-j", "50", "-6"}, {50, {}, "6", {}}},
      {{"-j50", "-p"}, {50, {}, "p", {}}},
      {{"-a6kp"}, {d, {}, "6akp", {}}},
      {{"-k", "-a"}, {d, {}, "ak", {}}},
      {{"-j", "8", "a", "b"}, {8, {"a", "b"}, "", {}}},
      {{"-j8", "a"}, {8, {"a"}, "", {}}},
      {{"-j", "1", "-j", "1000"}, {1000, {}, "", {}}},
      {{"-j", "007"}, {7, {}, "", {}}},
      {{"-t", "0.5", "-t", "2"}, {d, {}, "", milliseconds(2000)}},
      {{"-j9", "-6pt.25"}, {9, {}, "6p", milliseconds(250)}},
      // Options after and between the operands, which keep their order.
      {{"a", "-j", "8"}, {8, {"a"}, "", {}}},
      {{"a", "-p"}, {d, {"a"}, "p", {}}},
      {{"a", "-6", "b", "--lookups=3", "c", "-t1"}, {3, {"a", "b", "c"}, "6", milliseconds(1000)}},
      {{"-", "a", "-"}, {d, {"-", "a", "-"}, "", {}}},
      // -- ends the options, wherever it is, and only the first is taken.
      {{"--", "-6"}, {d, {"-6"}, "", {}}},
      {{"--", "-j"}, {d, {"-j"}, "", {}}},
      {{"-j", "2", "--", "--"}, {2, {"--"}, "", {}}},
      {{"a", "--", "-p", "b"}, {d, {"a", "-p", "b"}, "", {}}},
      {{"a", "-p", "--", "--help"}, {d, {"a", "--help"}, "p", {}}},
  };
  for (const auto& c : cases) {
    // Names the command line in each failure, also in those that parsed() reports from its own
    // body.
    SCOPED_TRACE(testing::PrintToString(c.arguments));
    EXPECT_EQ(parsed(c.arguments), c.expected);
  }
}

TEST(CommandLine, TakesLongNamesAsTheirLetters) {
  const posixly_correct unset(false);
  // Each line: spellings that set the same as the first.
  const std::vector<std::vector<const char*>> same[] = {
      {{"-6"}, {"--ipv6"}, {"--ip"}, {"--i"}},
      {{"-p"}, {"--progress"}, {"--prog"}},
      {{"-a"}, {"--anywhere"}, {"--any"}},
      {{"-k"}, {"--keep-address"}, {"--keep"}},
      {{"-j", "50"}, {"-j50"}, {"--lookups=50"}, {"--lookups", "50"}, {"--look=50"}, {"--l", "50"}},
      {{"-t", "0.5"}, {"-t.5"}, {"--timeout=0.5"}, {"--timeout", ".5"}, {"--time=0.500"}},
      {{"-6akp", "-j", "3", "-t", "9", "f"},
       {"f", "--ipv6", "--anywhere", "--keep-address", "--progress", "--lookups=3", "--timeout=9"},
       {"--t", "9", "--k", "f", "--a", "--l=3", "--p", "--i"}},
  };
  for (const auto& spellings : same) {
    const settings first = parsed(spellings.front());
    // Guards against a group that passes for nothing: if an option were read and ignored, all its
    // spellings would give the defaults and agree with each other.
    EXPECT_NE(first, parsed({})) << testing::PrintToString(spellings.front());
    for (const auto& arguments : spellings) {
      SCOPED_TRACE(testing::PrintToString(arguments));
      EXPECT_EQ(parsed(arguments), first);
    }
  }
}

// POSIXLY_CORRECT is left as it is, because no row has an operand before its option.
TEST(CommandLine, ReadsTimeOutsInSeconds) {
  struct timeout_case {
    const char* text;
    std::optional<milliseconds> read;  // none: refused
  };
  // Both limits depend on the dropped digits. 0.0009 comes to 0 ms, below the least of 1 ms, and
  // is refused; 86400.0001 would come to exactly 86400000 ms, yet is refused because it is over
  // the limit as written. 86400.000000 is not over it and is taken.
  const timeout_case cases[] = {
      {"1", milliseconds(1000)},
      {"0.5", milliseconds(500)},
      {".5", milliseconds(500)},
      {"5.", milliseconds(5000)},
      {"007.25", milliseconds(7250)},
      {"0.001", milliseconds(1)},
      {"86400", milliseconds(86400000)},
      {"86400.000000", milliseconds(86400000)},
      // Digits past the milliseconds are dropped: never a longer wait.
      {"0.0019", milliseconds(1)},
      {"2.9999", milliseconds(2999)},
      // Out of range.
      {"0", std::nullopt},
      {"0.000", std::nullopt},
      {"0.0009", std::nullopt},
      {"86400.0001", std::nullopt},
      {"86401", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      // No decimal number of seconds.
      {"", std::nullopt},
      {".", std::nullopt},
      {"x", std::nullopt},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1e3", std::nullopt},
      {"1.2.3", std::nullopt},
      {"1,5", std::nullopt},
      {"1s", std::nullopt},
      {"0x10", std::nullopt},
      {"inf", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The text is a word of its own, so that the empty string also reaches the parser as a value;
    // joined to -t it would leave an option without one.
    const std::vector<const char*> arguments = {"-t", c.text};
    parallel_options options;
    const auto error = parse_command_line(arguments, options);
    if (c.read) {
      EXPECT_FALSE(error) << error->message;
      EXPECT_EQ(options.timeout, c.read);
    } else {
      // Has to be an ASSERT_, as the next check dereferences error.
      ASSERT_TRUE(error);
      EXPECT_EQ(error->message, "addr2name-parallel: invalid time-out: '" + std::string(c.text) +
                                    "' (0.001 to 86400 seconds)\n");
    }
  }
  // Without -t the option stays empty rather than holding some default number.
  EXPECT_EQ(parsed({}).timeout, std::nullopt);
}

TEST(CommandLine, NamesTheFirstBadWord) {
  const posixly_correct unset(false);
  // The lambda below holds this string by reference, so it must be declared first and outlive it.
  // Errors about an option end with this hint; errors about a value give the permitted range
  // instead.
  const std::string try_help = "\nTry 'addr2name-parallel --help' for more information.\n";
  const auto option = [&try_help](const std::string& what) {
    return "addr2name-parallel: " + what + try_help;
  };
  const auto lookups = [](const std::string& text) {
    return "addr2name-parallel: invalid number of lookups: '" + text + "' (1 to 1000)\n";
  };
  const auto timeout = [](const std::string& text) {
    return "addr2name-parallel: invalid time-out: '" + text + "' (0.001 to 86400 seconds)\n";
  };
  struct bad_case {
    std::vector<const char*> arguments;
    std::string message;
  };
  // Letters are read byte by byte and the first unknown one is named: -6-p takes 6 and stops at
  // the dash, -help stops at h, and a two-byte UTF-8 letter is reported by its first byte. In -j8p
  // everything after j is the value, so 8p is refused instead of being read as -j 8 -p. An unknown
  // long name is quoted as typed, but a shortened known one by its full name: --look is reported
  // as --lookups.
  const bad_case cases[] = {
      // Unknown options, alone, in a word of letters, and after a FILE.
      {{"-x"}, option("invalid option -- 'x'")},
      {{"-6x"}, option("invalid option -- 'x'")},
      {{"-x6p"}, option("invalid option -- 'x'")},
      {{"-6-p"}, option("invalid option -- '-'")},
      {{"-S", "host"}, option("invalid option -- 'S'")},
      {{"-help"}, option("invalid option -- 'h'")},
      {{"-\xc3\xa9"}, option("invalid option -- '\xc3'")},
      {{"a", "-x"}, option("invalid option -- 'x'")},
      {{"--tag"}, option("unrecognized option '--tag'")},
      {{"--jobz"}, option("unrecognized option '--jobz'")},
      {{"--jobs=5"}, option("unrecognized option '--jobs=5'")},
      {{"---"}, option("unrecognized option '---'")},
      {{"--ipv6x"}, option("unrecognized option '--ipv6x'")},
      {{"a", "--jobz", "b"}, option("unrecognized option '--jobz'")},
      // An option without its value, and one with a value that it does not take.
      {{"-j"}, option("option requires an argument -- 'j'")},
      {{"-6j"}, option("option requires an argument -- 'j'")},
      {{"-t"}, option("option requires an argument -- 't'")},
      {{"a", "-p", "-t"}, option("option requires an argument -- 't'")},
      {{"--lookups"}, option("option '--lookups' requires an argument")},
      {{"--look"}, option("option '--lookups' requires an argument")},
      {{"--timeout"}, option("option '--timeout' requires an argument")},
      {{"--ipv6=yes"}, option("option '--ipv6' doesn't allow an argument")},
      {{"--prog="}, option("option '--progress' doesn't allow an argument")},
      {{"--help=x"}, option("option '--help' doesn't allow an argument")},
      // A -j that is no whole number from 1 to the most.
      {{"-j", "0"}, lookups("0")},
      {{"-j", "1001"}, lookups("1001")},
      {{"-j", "99999999999999999999999"}, lookups("99999999999999999999999")},
      {{"-j", "-1"}, lookups("-1")},
      {{"-j", "+1"}, lookups("+1")},
      {{"-j", "1.5"}, lookups("1.5")},
      {{"-j", " 8"}, lookups(" 8")},
      {{"-j", ""}, lookups("")},
      {{"-j", "abc"}, lookups("abc")},
      {{"-j8x"}, lookups("8x")},
      {{"-j8p"}, lookups("8p")},
      {{"--lookups=0"}, lookups("0")},
      {{"--lookups="}, lookups("")},
      {{"a", "-j", "b"}, lookups("b")},
      // A value is the next word, whatever it looks like.
      {{"-j", "--"}, lookups("--")},
      {{"-j", "-p", "a"}, lookups("-p")},
      // A -t that is no number of seconds in range.
      {{"-t", "x"}, timeout("x")},
      {{"-tx"}, timeout("x")},
      {{"--timeout=0"}, timeout("0")},
      {{"--time", "86401"}, timeout("86401")},
      // The first bad word decides.
      {{"-x", "-j", "0"}, option("invalid option -- 'x'")},
      {{"-j", "0", "-x"}, lookups("0")},
      {{"-j", "5", "-j", "0"}, lookups("0")},
      {{"-t", "x", "--jobz"}, timeout("x")},
      {{"-x", "--help"}, option("invalid option -- 'x'")},
      // The name cache's options.
      {{"-c"}, option("option requires an argument -- 'c'")},
      {{"--cache-"},
       option("option '--cache-' is ambiguous; possibilities: '--cache-days' "
              "'--cache-only'")},
      {{"--cache-=1"},
       option("option '--cache-' is ambiguous; possibilities: '--cache-days' "
              "'--cache-only'")},
      {{"--cache-only"}, option("option '--cache-only' needs --cache=DB")},
      {{"-c", "db", "--cache-only=yes"}, option("option '--cache-only' doesn't allow an argument")},
      {{"--cache-days=x"}, "addr2name-parallel: invalid number of days: 'x' (0 to 36500)\n"},
      {{"--cache-days", "-1"}, "addr2name-parallel: invalid number of days: '-1' (0 to 36500)\n"},
      {{"--cache-days=36501"},
       "addr2name-parallel: invalid number of days: '36501' (0 to 36500)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.arguments));
    // Fresh options for each row, so that nothing set by an earlier command line carries over.
    parallel_options options;
    const auto error = parse_command_line(c.arguments, options);
    // Stops the test at a row that is wrongly accepted, since there is no message to compare; a
    // wrong message alone lets the other rows run.
    ASSERT_TRUE(error);
    EXPECT_EQ(error->message, c.message);
    EXPECT_EQ(error->status, 2);
  }
}

TEST(CommandLine, TakesTheCacheOptions) {
  const posixly_correct unset(false);
  struct cache_case {
    std::vector<const char*> arguments;
    std::string cache;
    int days;
    bool only;
  };
  // Rows without --cache-days expect 7. --cache is taken although two longer names begin with it,
  // since it matches a name in full. --cache-only may come before -c, so whether a cache was named
  // can be judged only once the whole line is read.
  const cache_case cases[] = {
      {{}, "", 7, false},
      {{"-c", "names.db"}, "names.db", 7, false},
      {{"-cnames.db", "f"}, "names.db", 7, false},
      {{"--cache=names.db"}, "names.db", 7, false},
      {{"--cache", "names.db"}, "names.db", 7, false},
      {{"f", "-c", "a.db", "--cache-days=0"}, "a.db", 0, false},
      {{"--cache-d", "30", "-c", "a.db", "--cache-o"}, "a.db", 30, true},
      {{"--cache-only", "-c", "a.db"}, "a.db", 7, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.arguments));
    parallel_options options;
    ASSERT_FALSE(parse_command_line(c.arguments, options));
    // A null options.cache counts as the empty string, because comparing a null pointer with a
    // std::string is undefined behaviour.
    EXPECT_EQ(options.cache != nullptr ? options.cache : "", c.cache);
    EXPECT_EQ(options.cache_days, c.days);
    EXPECT_EQ(options.cache_only, c.only);
  }
}

TEST(CommandLine, TakesHelpAndVersionAsOptions) {
  const posixly_correct unset(false);
  struct asked_case {
    std::vector<const char*> arguments;
    command asked;
  };
  // Reading stops at the first of these two options: --h -j 0 asks for help although 0 is out of
  // range for -j. A bad word before it still wins, as the row with -x and --help in the table of
  // bad words expects.
  const asked_case cases[] = {
      {{"--help"}, command::help},
      {{"--version"}, command::version},
      {{"--hel"}, command::help},
      {{"--vers"}, command::version},
      {{"-j", "8", "--help", "a"}, command::help},
      // The first decides, and what follows it is not read.
      {{"--version", "--help"}, command::version},
      {{"--help", "-x"}, command::help},
      {{"--h", "-j", "0"}, command::help},
      // After an operand too; after --, it is a FILE.
      {{"a", "--help"}, command::help},
      {{"--", "--version"}, command::run},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.arguments));
    parallel_options options;
    const auto error = parse_command_line(c.arguments, options);
    EXPECT_FALSE(error) << error->message;
    EXPECT_EQ(options.asked, c.asked);
  }
}

TEST(CommandLine, EndsTheOptionsAtTheFirstOperandWithPosixlyCorrect) {
  const posixly_correct set(true);
  // Only -p comes before the operand a, so only it is an option. All that follows is a file, even
  // the --, which is dropped after an operand when the variable is unset. The parentheses around
  // the expected settings keep the commas in its braces from splitting the macro's arguments.
  EXPECT_EQ(parsed({"-p", "a", "-6", "--", "b"}),
            (settings{default_lookups, {"a", "-6", "--", "b"}, "p", {}}));
}

}  // namespace
