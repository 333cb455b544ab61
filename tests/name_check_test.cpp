// SPDX-License-Identifier: MIT
#include "name_check.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::string_literals;

TEST(PlainHostName, AcceptsOnlyLettersDigitsDashUnderscoreDot) {
  struct name_case {
    std::string name;
    bool plain;
  };
  const name_case cases[] = {
      {"host.example", true},
      {"Mail-01.Example.ORG.", true},
      {"_dmarc.example", true},
      {"a", true},
      {"", false},
      {"bad name", false},
      {"bad\nname", false},
      {"bad\x1b[31mname", false},
      {"bad\0name"s, false},
      {"b\xc3\xa4"
       "d.example",
       false},
      {"bad/name", false},
      {"bad:name", false},
      {"bad\tname", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_plain_host_name(c.name), c.plain) << "name: " << testing::PrintToString(c.name);
  }
}

}  // namespace
