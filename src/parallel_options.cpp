// SPDX-License-Identifier: MIT
#include "parallel_options.h"

#include <getopt.h>

#include <algorithm>
#include <cstdint>
#include <string_view>

namespace {

// The options that have no letter: values past any byte's.
enum : int { help_option = 256, version_option, cache_days_option, cache_only_option };

// A ':' first: getopt_long prints nothing, and a missing value gives ':',
// apart from an unknown option's '?'. No '+' or '-': options and operands
// may come in any order.
constexpr char short_options[] = ":6akpj:t:c:";
constexpr option long_options[] = {
    {"ipv6", no_argument, nullptr, '6'},
    {"anywhere", no_argument, nullptr, 'a'},
    {"keep-address", no_argument, nullptr, 'k'},
    {"progress", no_argument, nullptr, 'p'},
    {"lookups", required_argument, nullptr, 'j'},
    {"timeout", required_argument, nullptr, 't'},
    {"cache", required_argument, nullptr, 'c'},
    {"cache-days", required_argument, nullptr, cache_days_option},
    {"cache-only", no_argument, nullptr, cache_only_option},
    {"help", no_argument, nullptr, help_option},
    {"version", no_argument, nullptr, version_option},
    {nullptr, 0, nullptr, 0},
};

// getopt_long takes any start of a long name that no other name starts
// with, and a whole name that others start with ("--cache"). For a start of
// several, such as "--cache-", glibc's words: "option '--cache-' is
// ambiguous; possibilities: '--cache-days' '--cache-only'"; empty when
// `word` is no such start.
std::string ambiguous(std::string_view word) {
  if (!word.starts_with("--")) return {};
  const std::string_view start = word.substr(2, word.find('=') - 2);
  std::string names;
  int matches = 0;
  for (const option* o = long_options; o->name != nullptr; ++o) {
    if (std::string_view(o->name) == start) return {};
    if (std::string_view(o->name).starts_with(start)) {
      names += " '--" + std::string(o->name) + "'";
      ++matches;
    }
  }
  if (matches < 2) return {};
  return "option '--" + std::string(start) + "' is ambiguous; possibilities:" + names;
}

// The long name of the option that getopt_long gives as `value`; nullptr
// for a byte that is no option.
const char* long_name(int value) {
  for (const option* o = long_options; o->name != nullptr; ++o) {
    if (o->val == value) return o->name;
  }
  return nullptr;
}

// The messages are made here rather than by getopt_long, whose own
// go through stdio, are translated by the locale, and start with argv[0],
// which may be any path. These have glibc's words, after the program's name.
command_line_error bad_option(std::string_view what) {
  return {"addr2name-parallel: " + std::string(what) +
          "\nTry 'addr2name-parallel --help' for more information.\n"};
}

command_line_error bad_value(std::string_view what, std::string_view text, std::string_view range) {
  return {"addr2name-parallel: invalid " + std::string(what) + ": '" + std::string(text) + "' (" +
          std::string(range) + ")\n"};
}

std::string quoted_letter(int letter) { return {'\'', static_cast<char>(letter), '\''}; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A whole number of days, 0 to most_cache_days.
bool parse_days(std::string_view text, int& days) {
  if (text.empty()) return false;
  int value = 0;
  for (const char c : text) {
    if (!is_digit(c)) return false;
    value = value * 10 + (c - '0');
    if (value > most_cache_days) return false;
  }
  days = value;
  return true;
}

bool parse_lookups(std::string_view text, std::size_t& lookups) {
  if (text.empty()) return false;
  std::size_t value = 0;
  for (const char c : text) {
    if (!is_digit(c)) return false;
    value = value * 10 + static_cast<std::size_t>(c - '0');
    if (value > most_lookups) return false;
  }
  if (value == 0) return false;
  lookups = value;
  return true;
}

// Decimal seconds, digits with at most one dot among or around them (5, 0.5,
// .5, 5.), read exactly: no sign, exponent or white space.
bool parse_timeout(std::string_view text, std::optional<std::chrono::milliseconds>& timeout) {
  const std::size_t dot = text.find('.');
  const std::string_view whole = text.substr(0, dot);
  const std::string_view fraction = dot == std::string_view::npos ? "" : text.substr(dot + 1);
  if (whole.empty() && fraction.empty()) return false;
  constexpr std::int64_t most_seconds = most_timeout.count() / 1000;
  std::int64_t seconds = 0;
  for (const char c : whole) {
    if (!is_digit(c)) return false;
    seconds = seconds * 10 + (c - '0');
    if (seconds > most_seconds) return false;
  }
  std::int64_t milliseconds = seconds * 1000;
  std::int64_t place = 100;
  bool finer = false;  // a digit past the milliseconds that is not 0
  for (const char c : fraction) {
    if (!is_digit(c)) return false;
    if (place > 0) {
      milliseconds += (c - '0') * place;
      place /= 10;
    } else {
      finer = finer || c != '0';
    }
  }
  if (milliseconds < least_timeout.count() || milliseconds > most_timeout.count() ||
      (milliseconds == most_timeout.count() && finer)) {
    return false;
  }
  timeout = std::chrono::milliseconds(milliseconds);
  return true;
}

// The error of what getopt_long gave as `got` (':' or '?') for `word`, the
// word that it took last.
command_line_error error_of(int got, std::string_view word) {
  if (got == ':') {
    // The word that wanted a value: "--lookups" (or a start of it), or "-j"
    // at the end of a word such as "-6j".
    if (word.starts_with("--")) {
      return bad_option("option '--" + std::string(long_name(optopt)) + "' requires an argument");
    }
    return bad_option("option requires an argument -- " + quoted_letter(optopt));
  }
  // An unknown long option leaves no value, and is that word, with any
  // "=VALUE", as glibc names it.
  if (optopt == 0) {
    if (std::string what = ambiguous(word); !what.empty()) return bad_option(what);
    return bad_option("unrecognized option '" + std::string(word) + "'");
  }
  // One of ours that is given a value is a long one: every letter that is an
  // option takes what it should.
  if (const char* name = long_name(optopt); name != nullptr) {
    return bad_option("option '--" + std::string(name) + "' doesn't allow an argument");
  }
  return bad_option("invalid option -- " + quoted_letter(optopt));
}

}  // namespace

std::optional<command_line_error> parse_command_line(std::span<const char* const> arguments,
                                                     parallel_options& options) {
  // getopt_long moves the pointers of the array that it is given, never the
  // words they point to: a copy, behind a name as argv has one.
  std::vector<char*> argv(arguments.size() + 2);  // ending in nullptr, as argv does
  argv.front() = const_cast<char*>("addr2name-parallel");
  std::transform(arguments.begin(), arguments.end(), argv.begin() + 1,
                 [](const char* word) { return const_cast<char*>(word); });
  const int argc = static_cast<int>(argv.size() - 1);
  optind = 0;  // glibc's way to start afresh, as if on the first call
  for (int got;
       (got = getopt_long(argc, argv.data(), short_options, long_options, nullptr)) != -1;) {
    switch (got) {
      case '6':
        options.ipv6 = true;
        break;
      case 'a':
        options.anywhere = true;
        break;
      case 'k':
        options.keep_address = true;
        break;
      case 'p':
        options.progress = true;
        break;
      case 'j':
        if (!parse_lookups(optarg, options.lookups)) {
          return bad_value("number of lookups", optarg, "1 to 1000");
        }
        break;
      case 't':
        if (!parse_timeout(optarg, options.timeout)) {
          return bad_value("time-out", optarg, "0.001 to 86400 seconds");
        }
        break;
      case 'c':
        options.cache = optarg;
        break;
      case cache_days_option:
        if (!parse_days(optarg, options.cache_days)) {
          return bad_value("number of days", optarg, "0 to 36500");
        }
        break;
      case cache_only_option:
        options.cache_only = true;
        break;
      case help_option:
        options.asked = command::help;
        return std::nullopt;
      case version_option:
        options.asked = command::version;
        return std::nullopt;
      default:
        return error_of(got, argv[optind - 1]);
    }
  }
  options.files.assign(argv.begin() + optind, argv.begin() + argc);
  if (options.cache_only && options.cache == nullptr) {
    return bad_option("option '--cache-only' needs --cache=DB");
  }
  return std::nullopt;
}
