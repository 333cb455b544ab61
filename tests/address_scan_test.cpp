// SPDX-License-Identifier: MIT
#include "address_scan.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "address_scan_reference.h"

namespace {

using namespace std::string_literals;

// An address's value as inet_ntop() writes it.
std::string value_text(const host_address& address) {
  char text[INET6_ADDRSTRLEN];
  const void* value = address.family == AF_INET ? static_cast<const void*>(&address.v4)
                                                : static_cast<const void*>(&address.v6);
  if (inet_ntop(address.family, value, text, sizeof text) == nullptr) return "?";
  return text;
}

// The names of the fake resolver, by value; the empty text for no name.
std::string fake_name(const host_address& address) {
  static const std::map<std::string, std::string> names = {
      {"192.0.2.7", "good.example"}, {"203.0.113.5", "ssh.example"}, {"2001:db8::7", "v6.example"}};
  const auto found = names.find(value_text(address));
  return found == names.end() ? "" : found->second;
}

// The line as a caller of the scan writes it: each address that has a name
// replaced by the name, or with `keep` by NAME[ADDRESS], and every other byte
// as it stands.
std::string replaced(std::string_view line, bool ipv6, bool keep = false) {
  std::string out;
  address_scan scan(line, ipv6);
  std::size_t copied = 0;
  for (found_address found; scan.next(found); copied = found.end()) {
    if (found.offset < copied || found.size == 0 || found.end() > line.size()) {
      ADD_FAILURE() << "span " << found.offset << "+" << found.size << " after " << copied
                    << " in a line of " << line.size();
      return "(bad span)";
    }
    out.append(line.substr(copied, found.offset - copied));
    const std::string_view text = line.substr(found.offset, found.size);
    const std::string name = fake_name(address_value(text));
    if (name.empty()) {
      out.append(text);
    } else if (keep) {
      out.append(name).append("[").append(text).append("]");
    } else {
      out.append(name);
    }
  }
  found_address after;
  if (scan.next(after)) ADD_FAILURE() << "an address after the scan's end";
  out.append(line.substr(copied));
  return out;
}

TEST(AddressScan, ReplacesEveryAddressInALine) {
  struct scan_case {
    std::string line;
    std::string with_ipv6;                 // the line written, IPv6 texts being addresses
    std::string without_ipv6 = with_ipv6;  // and IPv4 alone
  };
  const scan_case cases[] = {
      // Log shapes whose address is not the first word.
      {"... from 203.0.113.5 port 22 ssh2", "... from ssh.example port 22 ssh2"},
      {"Failed password for root from 203.0.113.5 port 22 ssh2",
       "Failed password for root from ssh.example port 22 ssh2"},
      {"connect from unknown[192.0.2.7]", "connect from unknown[good.example]"},
      {"192.0.2.7:40022 [19/Dec/2026...", "good.example:40022 [19/Dec/2026..."},
      {"203.0.113.5:40022 [19/Dec/2026:10:00:03.120] fe be/srv 0/0/1/2/3 200 512",
       "ssh.example:40022 [19/Dec/2026:10:00:03.120] fe be/srv 0/0/1/2/3 200 512"},
      {"[2001:db8::7]:443 ::ffff:192.0.2.7", "[v6.example]:443 good.example",
       "[2001:db8::7]:443 ::ffff:192.0.2.7"},
      {"Firefox/192.0.2.7 (192.0.2.7) 192.0.2.7.",
       "Firefox/good.example (good.example) good.example."},
      {"\"203.0.113.5, 198.51.100.7\"", "\"ssh.example, 198.51.100.7\""},
      {"{\"client\":\"203.0.113.5\",\"port\":22}", "{\"client\":\"ssh.example\",\"port\":22}"},
      {"MAC=00:16:3e:aa:bb:cc SRC=192.0.2.7", "MAC=00:16:3e:aa:bb:cc SRC=good.example"},
      {"[UFW BLOCK] IN=eth0 MAC=00:16:3e:aa:bb:cc:00:16:3e:dd:ee:ff:08:00 SRC=203.0.113.5 "
       "DST=192.0.2.7 LEN=60",
       "[UFW BLOCK] IN=eth0 MAC=00:16:3e:aa:bb:cc:00:16:3e:dd:ee:ff:08:00 SRC=ssh.example "
       "DST=good.example LEN=60"},
      {"example.org:443 203.0.113.5 - - [19/Dec/2026:10:00:03 +0000] \"GET / HTTP/1.1\" 200",
       "example.org:443 ssh.example - - [19/Dec/2026:10:00:03 +0000] \"GET / HTTP/1.1\" 200"},
      {"http://192.0.2.7/2024/x", "http://good.example/2024/x"},
      // Runs that are no address, or joined to a word.
      {"1.2.3.4.5 v1.2.3.4 a192.0.2.7 192.0.2.7x 192.0.2.7_",
       "1.2.3.4.5 v1.2.3.4 a192.0.2.7 192.0.2.7x 192.0.2.7_"},
      {"10.0.0.0/8 fe80::1%eth0 01.2.3.4 256.1.2.3 12:34:56",
       "10.0.0.0/8 fe80::1%eth0 01.2.3.4 256.1.2.3 12:34:56"},
      {"192.0.2.7.nip.io addr:192.0.2.7", "192.0.2.7.nip.io addr:192.0.2.7"},
      {"  010.0.0.1  x", "  010.0.0.1  x"},
      {"192.0.2.7.7 1.2.3 10 0x7f.1 192.0.2.07 std::string",
       "192.0.2.7.7 1.2.3 10 0x7f.1 192.0.2.07 std::string"},
      // A run at the line's start and end.
      {"192.0.2.7", "good.example"},
      {"192.0.2.7 x", "good.example x"},
      {"x 192.0.2.7", "x good.example"},
      {"2001:db8::7", "v6.example", "2001:db8::7"},
      {"", ""},
      {".", "."},
      {":", ":"},
      // Beside each kind of byte: letters, '_' and the hex letters of a run
      // join it; NUL, high bytes, CR and punctuation do not.
      {"g192.0.2.7 192.0.2.7G Z192.0.2.7", "g192.0.2.7 192.0.2.7G Z192.0.2.7"},
      {"_192.0.2.7 f192.0.2.7 192.0.2.7A 192.0.2.71",
       "_192.0.2.7 f192.0.2.7 192.0.2.7A 192.0.2.71"},
      {"\000192.0.2.7\000"s, "\000good.example\000"s},
      {"\x80"
       "192.0.2.7\xff \xc3\xa9"
       "203.0.113.5\xa0",
       "\x80good.example\xff \xc3\xa9ssh.example\xa0"},
      {"192.0.2.7\r", "good.example\r"},
      {"\t192.0.2.7\v(192.0.2.7)<192.0.2.7>=192.0.2.7;",
       "\tgood.example\v(good.example)<good.example>=good.example;"},
      {"-192.0.2.7- +192.0.2.7+ ,192.0.2.7,", "-good.example- +good.example+ ,good.example,"},
      // The port form: 1 to 5 digits; 6 make no port, nor hex.
      {"192.0.2.7:1 192.0.2.7:65535 192.0.2.7:99999 192.0.2.7:08",
       "good.example:1 good.example:65535 good.example:99999 good.example:08"},
      {"192.0.2.7:123456 192.0.2.7:1a 01.2.3.4:80 192.0.2.7:80:1",
       "192.0.2.7:123456 192.0.2.7:1a 01.2.3.4:80 192.0.2.7:80:1"},
      {"::ffff:192.0.2.7:80", "::ffff:192.0.2.7:80"},
      // A trailing '.' or ':' comes off once, and stays in the line.
      {"from 192.0.2.7.", "from good.example."},
      {"client 192.0.2.7: refused", "client good.example: refused"},
      {"192.0.2.7:80. 192.0.2.7:80:", "good.example:80. good.example:80:"},
      {"192.0.2.7.. 192.0.2.7:: 192.0.2.7.: 192.0.2.7:123456.",
       "192.0.2.7.. 192.0.2.7:: 192.0.2.7.: 192.0.2.7:123456."},
      {"2001:db8::7. 2001:db8::7: ::ffff:192.0.2.7.", "v6.example. v6.example: good.example.",
       "2001:db8::7. 2001:db8::7: ::ffff:192.0.2.7."},
      // A zone, or '/' and 1 to 3 digits (a network), after the run as found.
      {"fe80::1%eth0 192.0.2.7%eth0 2001:db8::7%1 192.0.2.7.%",
       "fe80::1%eth0 192.0.2.7%eth0 2001:db8::7%1 192.0.2.7.%"},
      {"192.0.2.7/24 192.0.2.7/24, 192.0.2.7/128 2001:db8::7/64 192.0.2.7./24 192.0.2.7:/1",
       "192.0.2.7/24 192.0.2.7/24, 192.0.2.7/128 2001:db8::7/64 192.0.2.7./24 192.0.2.7:/1"},
      {"192.0.2.7/8\0 192.0.2.7/8\xff 192.0.2.7/8-"s,
       "192.0.2.7/8\0 192.0.2.7/8\xff 192.0.2.7/8-"s},
      {"192.0.2.7/24", "192.0.2.7/24"},
      {"192.0.2.7/1234 192.0.2.7/24.x 192.0.2.7/24/ 192.0.2.7/24_ 192.0.2.7/24a",
       "good.example/1234 good.example/24.x good.example/24/ good.example/24_ good.example/24a"},
      {"192.0.2.7/x 192.0.2.7/ 192.0.2.7 % 192.0.2.7/",
       "good.example/x good.example/ good.example % "
       "good.example/"},
      // IPv4 mapped into IPv6 is named as its IPv4 address, with IPv6 only.
      {"::ffff:192.0.2.7 ::FFFF:c000:207 0:0:0:0:0:ffff:203.0.113.5",
       "good.example good.example ssh.example",
       "::ffff:192.0.2.7 ::FFFF:c000:207 0:0:0:0:0:ffff:203.0.113.5"},
      // The IPv4-compatible form is an IPv6 address of its own.
      {"::192.0.2.7", "::192.0.2.7"},
      {"2001:DB8:0:0:0:0:0:7 [2001:db8::7]", "v6.example [v6.example]",
       "2001:DB8:0:0:0:0:0:7 [2001:db8::7]"},
  };
  for (const auto& c : cases) {
    // Blanks in front move every byte across the eight-byte steps of the
    // search, and change no rule.
    for (std::size_t blanks = 0; blanks <= 8; ++blanks) {
      const std::string pad(blanks, ' ');
      SCOPED_TRACE(testing::PrintToString(pad + c.line));
      EXPECT_EQ(replaced(pad + c.line, true), pad + c.with_ipv6);
      EXPECT_EQ(replaced(pad + c.line, false), pad + c.without_ipv6);
    }
  }
}

TEST(AddressScan, KeepsTheAddressBesideItsName) {
  struct keep_case {
    std::string line, written;
    bool ipv6 = true;
  };
  const keep_case cases[] = {
      {"192.0.2.7:40022", "good.example[192.0.2.7]:40022"},
      {"unknown[192.0.2.7]", "unknown[good.example[192.0.2.7]]"},
      {"from 203.0.113.5.", "from ssh.example[203.0.113.5]."},
      {"[2001:db8::7]:443", "[v6.example[2001:db8::7]]:443"},
      {"::FFFF:c000:207 x", "good.example[::FFFF:c000:207] x"},
      {"::FFFF:c000:207 x", "::FFFF:c000:207 x", false},
      // No name: as it stood.
      {"198.51.100.7 2001:db8::8", "198.51.100.7 2001:db8::8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(replaced(c.line, c.ipv6, true), c.written);
  }
}

TEST(AddressScan, GivesEachAddressTextAndValue) {
  struct found_text {
    std::size_t offset;
    std::string text, value;  // the value as inet_ntop() writes it
  };
  struct found_case {
    std::string line;
    bool ipv6;
    std::vector<found_text> found;
  };
  const std::string longest = "ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255";
  const std::string longest_mapped = "0000:0000:0000:0000:0000:ffff:255.255.255.255";
  const found_case cases[] = {
      // The unspecified address, and a ':' that comes off it.
      {":: x", true, {{0, "::", "::"}}},
      {":::", true, {{0, "::", "::"}}},
      {":: x", false, {}},
      // Mapped IPv4 as its IPv4 address; the IPv4-compatible form as IPv6.
      {"::ffff:192.0.2.7", true, {{0, "::ffff:192.0.2.7", "192.0.2.7"}}},
      {"a ::FFFF:c000:207", true, {{2, "::FFFF:c000:207", "192.0.2.7"}}},
      {"::192.0.2.7", true, {{0, "::192.0.2.7", "::192.0.2.7"}}},
      // The port form's IPv4 part; a trimmed byte left out.
      {"x 192.0.2.7:40022 y", false, {{2, "192.0.2.7", "192.0.2.7"}}},
      {"a 192.0.2.7, 198.51.100.7.",
       false,
       {{2, "192.0.2.7", "192.0.2.7"}, {13, "198.51.100.7", "198.51.100.7"}}},
      {"0.0.0.0 255.255.255.255",
       false,
       {{0, "0.0.0.0", "0.0.0.0"}, {8, "255.255.255.255", "255.255.255.255"}}},
      // Each '.' or ':' as far from the next as an address has them.
      {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff",
       true,
       {{0, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"}}},
      {"x 255.255.255.255:65535", false, {{2, "255.255.255.255", "255.255.255.255"}}},
      // The longest text that is an address, alone and with a byte to come off.
      {longest, true, {{0, longest, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"}}},
      {longest_mapped, true, {{0, longest_mapped, "255.255.255.255"}}},
      {"(" + longest + ":)", true, {{1, longest, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"}}},
      {longest + ".", true, {{0, longest, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"}}},
      {longest + "..", true, {}},
      {"0" + longest, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line + (c.ipv6 ? " (IPv6 too)" : ""));
    // As "offset text value", so that a failure shows both lists whole.
    const auto shown = [](const found_text& f) {
      return std::to_string(f.offset) + " " + f.text + " " + f.value;
    };
    std::vector<std::string> got, want;
    address_scan scan(c.line, c.ipv6);
    for (found_address found; scan.next(found);) {
      got.push_back(shown(
          {found.offset, c.line.substr(found.offset, found.size),
           value_text(address_value(std::string_view(c.line).substr(found.offset, found.size)))}));
    }
    for (const found_text& f : c.found) want.push_back(shown(f));
    EXPECT_EQ(got, want);
  }
}

TEST(AddressScan, TellsEveryByteBesideAnAddress) {
  // Only an ASCII letter, digit or '_' keeps a run from standing apart;
  // '.' and ':' join the run itself, which before it makes no address, and
  // after it comes off again. '%' after it is a zone.
  const auto is_word = [](int c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
  };
  for (int byte = 0; byte < 256; ++byte) {
    const std::string b(1, static_cast<char>(byte));
    SCOPED_TRACE("byte " + std::to_string(byte));
    const bool named_after = !is_word(byte) && byte != '%';
    const bool named_before = !is_word(byte) && byte != '.' && byte != ':';
    for (const bool ipv6 : {false, true}) {
      EXPECT_EQ(replaced("192.0.2.7" + b, ipv6), (named_after ? "good.example" : "192.0.2.7") + b);
      EXPECT_EQ(replaced(b + "192.0.2.7", ipv6), b + (named_before ? "good.example" : "192.0.2.7"));
      EXPECT_EQ(replaced("2001:db8::7" + b, ipv6),
                (ipv6 && named_after ? "v6.example" : "2001:db8::7") + b);
      EXPECT_EQ(replaced(b + "2001:db8::7", ipv6),
                b + (ipv6 && named_before ? "v6.example" : "2001:db8::7"));
    }
  }
}

TEST(AddressScan, FindsManyAddressesAndLongLines) {
  // 200 addresses on one line, of each form.
  std::string line, written, written_ipv4;
  const char* const forms[][3] = {
      {"192.0.2.7", "good.example", "good.example"},
      {"[2001:db8::7]:443", "[v6.example]:443", "[2001:db8::7]:443"},
      {"203.0.113.5:22", "ssh.example:22", "ssh.example:22"},
      {"::ffff:192.0.2.7.", "good.example.", "::ffff:192.0.2.7."},
  };
  for (int i = 0; i < 200; ++i) {
    const auto& form = forms[i % 4];
    const char* gap = i == 0 ? "" : ", ";
    line.append(gap).append(form[0]);
    written.append(gap).append(form[1]);
    written_ipv4.append(gap).append(form[2]);
  }
  EXPECT_EQ(replaced(line, true), written);
  EXPECT_EQ(replaced(line, false), written_ipv4);

  // Lines of 1 MB with addresses at both ends: words of a log between them,
  // or one run of a megabyte that is no address.
  const std::size_t megabyte = 1 << 20;
  std::string words, run;
  while (words.size() < megabyte) words += "GET /index.html?v=1.2.3 HTTP/1.1 x:y 10:00:01 ";
  while (run.size() < megabyte) run += "0123.4567:89ab.cdef";
  for (const std::string* middle : {&words, &run}) {
    const std::string long_line = "192.0.2.7 " + *middle + " 2001:db8::7";
    EXPECT_EQ(replaced(long_line, true), "good.example " + *middle + " v6.example");
    EXPECT_EQ(replaced(long_line, false), "good.example " + *middle + " 2001:db8::7");
  }
}

TEST(AddressScan, MatchesThePlainScanAtEveryPlace) {
  // Texts with few '.' and ':', which the filters of the scan's 64-byte
  // blocks could drop, with each distance from one to the next, and runs that
  // are none, each at every place of the first bytes of a line and across the
  // end of its first block, after none, one or eight of a kind of byte before
  // the filler that places it, and before each kind of byte that ends a run.
  const std::string texts[] = {"::",
                               "1::",
                               "::1.",
                               "1.2.3.4",
                               "1.2.3.4:5",
                               "a::b:",
                               "2001:db8::7",
                               "255.255.255.255",
                               "10.20.30.40",
                               "198.51.100.7",
                               "198.100.51.7",
                               "1234:5678::9",
                               "1.2",
                               "v1.2.3.4",
                               "ab:cd:ef:01",
                               "::ffff:1.2.3.4",
                               "ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255"};
  // Up to past the end of the first block, with the longest text.
  constexpr std::size_t most_fill = 72;
  const std::string befores[] = {"g", "_", "1", ".", ":", " "};
  const std::string fillers[] = {" ", "1", ".", ":", "-"};
  const std::string afters[] = {"", "g", "_", ".", ":", "%", "/8", "/8.", " x"};
  for (const std::string& text : texts) {
    for (const std::string& before : befores) {
      for (const std::size_t letters : {0, 1, 8}) {
        for (const std::string& filler : fillers) {
          for (std::size_t fill = 0; fill <= most_fill; ++fill) {
            std::string head;
            for (std::size_t k = 0; k < letters; ++k) head += before;
            for (std::size_t k = 0; k < fill; ++k) head += filler;
            for (const std::string& after : afters) {
              const std::string line = head + text + after;
              for (const bool ipv6 : {false, true}) {
                const std::vector<reference::found> want = reference::scan(line, ipv6);
                std::vector<found_address> got;
                address_scan scan(line, ipv6);
                for (found_address found; scan.next(found);) got.push_back(found);
                bool same = got.size() == want.size();
                for (std::size_t k = 0; same && k < got.size(); ++k) {
                  same = reference::same_address(line, got[k], want[k]);
                }
                if (!same) {
                  FAIL() << testing::PrintToString(line) << (ipv6 ? " with" : " without")
                         << " IPv6: " << got.size() << " found, the plain scan " << want.size();
                }
              }
            }
          }
        }
      }
    }
  }
}

// read_ipv4() on `text`: the dotted quad that inet_ntop() writes for the
// address it reads, or "none".
std::string read_by_hand(std::string_view text) {
  in_addr address;
  return read_ipv4(text, address) ? value_text(host_address(address)) : "none";
}

// inet_pton(AF_INET) on `text` likewise. It reads up to a NUL, and a text with
// one in it is no address to read_ipv4(), which reads the whole text.
std::string read_by_inet_pton(const std::string& text) {
  in_addr address;
  if (text.find('\0') != std::string::npos || inet_pton(AF_INET, text.c_str(), &address) != 1) {
    return "none";
  }
  return value_text(host_address(address));
}

TEST(AddressScan, ReadsIPv4AsInetPtonDoes) {
  // The rule's edges: four numbers of 0 to 255, no leading zero, three dots.
  const std::pair<std::string, std::string> cases[] = {
      {"0.0.0.0", "0.0.0.0"},
      {"255.255.255.255", "255.255.255.255"},
      {"192.0.2.7", "192.0.2.7"},
      {"10.200.30.4", "10.200.30.4"},
      {"256.0.0.1", "none"},
      {"1.2.3.256", "none"},
      {"01.2.3.4", "none"},
      {"1.2.3.00", "none"},
      {"1.2.3", "none"},
      {"1.2.3.4.5", "none"},
      {"1.2.3.4.", "none"},
      {".1.2.3.4", "none"},
      {"1..2.3.4", "none"},
      {"1234.1.1.1", "none"},
      {"0x7f.0.0.1", "none"},
      {"1.2.3.4 ", "none"},
      {"1.2.3.4\0"s, "none"},
      {"1.2.3.4:80", "none"},
      {"", "none"},
  };
  for (const auto& [text, value] : cases) {
    SCOPED_TRACE(testing::PrintToString(text));
    EXPECT_EQ(read_by_hand(text), value);
    EXPECT_EQ(read_by_inet_pton(text), value);
  }

  // Every text of one to four of these numbers joined by dots, each of those
  // of four with ".1" after it, and with each of its bytes in turn replaced
  // by another.
  const std::string numbers[] = {"",   "0",   "00",  "01",  "1",   "9",   "10",
                                 "99", "100", "249", "255", "256", "999", "1000"};
  const char others[] = {'\0', ' ', '.', ':', 'a', '0'};
  const auto agree = [](const std::string& text) {
    const std::string by_hand = read_by_hand(text), by_inet_pton = read_by_inet_pton(text);
    EXPECT_EQ(by_hand, by_inet_pton) << testing::PrintToString(text);
    return by_hand == by_inet_pton;
  };
  std::vector<std::string> texts(std::begin(numbers), std::end(numbers));
  for (int parts = 1; parts <= 4; ++parts) {
    std::vector<std::string> longer;
    for (const std::string& text : texts) {
      if (!agree(text)) return;
      if (parts < 4) {
        for (const std::string& number : numbers) longer.push_back(text + "." + number);
        continue;
      }
      if (!agree(text + ".1")) return;
      for (std::size_t i = 0; i < text.size(); ++i) {
        for (const char other : others) {
          std::string changed = text;
          changed[i] = other;
          if (!agree(changed)) return;
        }
      }
    }
    texts = std::move(longer);
  }
}

}  // namespace
