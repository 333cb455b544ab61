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
  while (i < arguments.size()) {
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
    if (word[1] != 'j') return false;
    if (word.size() > 2) {
      if (!parse_lookups(word.substr(2), options.lookups)) return false;
      ++i;
    } else {
      if (i + 1 >= arguments.size() || !parse_lookups(arguments[i + 1], options.lookups)) {
        return false;
      }
      i += 2;
    }
  }
  options.files.assign(arguments.begin() + static_cast<std::ptrdiff_t>(i), arguments.end());
  return true;
}
