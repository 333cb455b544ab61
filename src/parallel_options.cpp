// SPDX-License-Identifier: MIT
#include "parallel_options.h"

#include <string_view>

namespace {

bool parse_lookups(std::string_view text, std::size_t& lookups) {
  if (text.empty()) return false;
  std::size_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::size_t>(c - '0');
    if (value > most_lookups) return false;
  }
  if (value == 0) return false;
  lookups = value;
  return true;
}

}  // namespace

bool parse_command_line(std::span<const char* const> arguments, parallel_options& options) {
  std::size_t i = 0;
  for (; i < arguments.size(); ++i) {
    const std::string_view word = arguments[i];
    if (word == "--") {
      ++i;
      break;
    }
    if (word.size() < 2 || word[0] != '-') break;
    if (word == "--help" || word == "--version") {
      options.asked = word == "--help" ? command::help : command::version;
      return true;
    }
    for (std::size_t at = 1; at < word.size(); ++at) {
      const char letter = word[at];
      if (letter == '6') {
        options.ipv6 = true;
      } else if (letter == 'p') {
        options.progress = true;
      } else if (letter != 'j') {
        return false;
      } else if (at + 1 < word.size()) {
        // -j's number is the rest of its word, or else the next word.
        if (!parse_lookups(word.substr(at + 1), options.lookups)) return false;
        break;
      } else {
        if (++i >= arguments.size() || !parse_lookups(arguments[i], options.lookups)) return false;
        break;
      }
    }
  }
  options.files.assign(arguments.begin() + static_cast<std::ptrdiff_t>(i), arguments.end());
  return true;
}
