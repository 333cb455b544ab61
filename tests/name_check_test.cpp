// SPDX-License-Identifier: MIT
#include "name_check.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::string_literals;

TEST(HostName, AcceptsOnlyTheFormOfAHostName) {
  const std::string label63(63, 'a');
  // 4 labels of 63 and a dot after each but the last: 255 bytes; cut to size below.
  const std::string long_name = label63 + "." + label63 + "." + label63 + "." + label63;
  struct name_case {
    std::string name;
    bool accepted;
  };
  const name_case cases[] = {
      // Host names as resolvers give them.
      {"host.example", true},
      {"Mail-01.Example.ORG.", true},
      {"_dmarc.example", true},
      {"_gateway", true},
      {"a", true},
      {"localhost", true},
      {"1.2.3.4.example", true},
      {"x-1.0-9.example", true},
      {"a_.b_", true},
      // Bytes that could forge or garble a log line.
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
      // Texts that read as another address: the last label starts with a digit.
      {"192.0.2.075", false},
      {"010.010.010.010", false},
      {"0300.0.2.50", false},
      {"3221225991", false},
      {"0x7f.1", false},
      {"1.2.3.4.", false},
      {"example.1a", false},
      // No labels, empty labels, and labels with a dash at an end.
      {".", false},
      {"...", false},
      {"a..b", false},
      {".a", false},
      {"a.b..", false},
      {"-", false},
      {"-a.example", false},
      {"a-.example", false},
      {"a.-", false},
      // Lengths: a label of 63 bytes and a name of 253, and one more byte of each.
      {label63 + ".example", true},
      {label63 + "a.example", false},
      {long_name.substr(0, 253), true},
      {long_name.substr(0, 253) + ".", true},
      {long_name.substr(0, 252) + "ab", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_host_name(c.name), c.accepted) << "name: " << testing::PrintToString(c.name);
  }
}

}  // namespace
