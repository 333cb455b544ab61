// SPDX-License-Identifier: MIT
#include "host_cache.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "fakes.h"

namespace {

class HostCache : public testing::Test {
 protected:
  void SetUp() override { load_records(); }
  void TearDown() override { reset_fakes(); }

  static void load_records() {
    reset_fakes();
    dns().reverse = {{"192.0.2.7", "host.example"},       // confirmed below
                     {"192.0.2.10", "forged.example"},    // no forward record
                     {"192.0.2.11", "impostor.example"},  // forward record elsewhere
                     {"192.0.2.12", "bad\x1b[2Jname"},    // bytes a log must not get
                     {"192.0.2.13", ""},
                     {"192.0.2.14", "late.example"},
                     {"10.0.0.1", "ten.example"},
                     {"8.0.0.1", "eight.example"}};
    dns().forward = {{"host.example", "192.0.2.7"},    {"impostor.example", "192.0.2.99"},
                     {"bad\x1b[2Jname", "192.0.2.12"}, {"ten.example", "10.0.0.1"},
                     {"eight.example", "8.0.0.1"},     {"late.example", "192.0.2.14"}};
    dns().unanswered = {"192.0.2.15", "late.example"};
  }

  host_cache hosts{fake_resolver(), fake_allocator()};
};

std::vector<std::string> entry_keys(const host_cache& hosts) {
  std::vector<std::string> keys;
  for (const cache_entry* e = hosts.newest(); e != nullptr; e = e->next) keys.emplace_back(e->addr);
  return keys;
}

TEST_F(HostCache, AnswersAndAsksOncePerWord) {
  struct lookup_case {
    std::string word, printed;
    std::vector<std::string> reverse_asked, forward_asked;
    bool kept = true;  // whether the cache keeps an entry for the word
  };
  const lookup_case cases[] = {
      // A name that maps back to the address.
      {"192.0.2.7", "host.example", {"192.0.2.7"}, {"host.example"}},
      // No name at all.
      {"192.0.2.8", "192.0.2.8", {"192.0.2.8"}, {}},
      // Names that do not map back.
      {"192.0.2.10", "192.0.2.10", {"192.0.2.10"}, {"forged.example"}},
      {"192.0.2.11", "192.0.2.11", {"192.0.2.11"}, {"impostor.example"}},
      // Names that are never printed, so never asked about either.
      {"192.0.2.12", "192.0.2.12", {"192.0.2.12"}, {}},
      {"192.0.2.13", "192.0.2.13", {"192.0.2.13"}, {}},
      // No answer for now, to either question: for a run that asks once, no name.
      {"192.0.2.15", "192.0.2.15", {"192.0.2.15"}, {}},
      {"192.0.2.14", "192.0.2.14", {"192.0.2.14"}, {"late.example"}},
      // Not an address: the resolver is not asked, and nothing is kept.
      {"999.1.2.3", "999.1.2.3", {}, {}, false},
      {"1st", "1st", {}, {}, false},
      {"2001:db8::1", "2001:db8::1", {}, {}, false},
      {"10.0.0.1x", "10.0.0.1x", {}, {}, false},
      {"2026-12-18T10:00:01.123456Z", "2026-12-18T10:00:01.123456Z", {}, {}, false},
      {std::string(70, '1') + "x", std::string(70, '1') + "x", {}, {}, false},
      // Around the size of the stack copy for inet_aton(): octal 010 is 8.
      {std::string(55, '0') + "10.0.0.1", "eight.example", {"8.0.0.1"}, {"eight.example"}},
      {std::string(56, '0') + "10.0.0.1", "eight.example", {"8.0.0.1"}, {"eight.example"}},
      {std::string(57, '0') + "10.0.0.1", "eight.example", {"8.0.0.1"}, {"eight.example"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    load_records();
    host_cache fresh(fake_resolver(), fake_allocator());
    const std::string_view first = fresh.lookup_host(c.word);
    EXPECT_EQ(first, c.printed);
    // The second time comes from the cache: the same text, no new question.
    const std::string_view second = fresh.lookup_host(c.word);
    EXPECT_EQ(second, first);
    if (c.kept) {
      EXPECT_EQ(second.data(), first.data());
    }
    EXPECT_EQ(dns().reverse_asked, c.reverse_asked);
    EXPECT_EQ(dns().forward_asked, c.forward_asked);
    EXPECT_EQ(entry_keys(fresh),
              c.kept ? std::vector<std::string>{c.word} : std::vector<std::string>{});
    // The record, a name found or a text too long for the record, and the
    // index: a long word's copy is given back.
    const std::size_t texts = (c.printed != c.word) + (c.word.size() > cache_entry::short_key);
    EXPECT_EQ(memory().blocks.size(), c.kept ? 2 + texts : 0U);
  }
}

TEST_F(HostCache, TakesIPv6TextsWhenAsked) {
  dns().reverse.insert({{"2001:db8::7", "six.example"}, {"::192.0.2.7", "host.example"}});
  dns().forward.insert({"six.example", "2001:db8::7"});
  struct ipv6_case {
    std::string word, printed;
    std::vector<std::string> reverse_asked;  // as the resolver gets the address
  };
  const ipv6_case cases[] = {
      {"2001:db8::7", "six.example", {"2001:db8::7"}},
      // Each spelling is its own entry, and its own question.
      {"2001:DB8:0:0:0:0:0:7", "six.example", {"2001:db8::7"}},
      // Mapped IPv4 is asked about as IPv4, and confirmed by A records.
      {"::ffff:192.0.2.7", "host.example", {"192.0.2.7"}},
      // The IPv4-compatible form stays IPv6: host.example has no AAAA for it.
      {"::192.0.2.7", "::192.0.2.7", {"::192.0.2.7"}},
      {"2001:db8::8", "2001:db8::8", {"2001:db8::8"}},
      // A zone, brackets or a port: no address.
      {"fe80::1%eth0", "fe80::1%eth0", {}},
      {"[2001:db8::7]", "[2001:db8::7]", {}},
      {"[2001:db8::7]:80", "[2001:db8::7]:80", {}},
      {"2001:db8::7:80:1:2:3:4", "2001:db8::7:80:1:2:3:4", {}},
      {"192.0.2.7", "host.example", {"192.0.2.7"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    dns().reverse_asked.clear();
    host_cache fresh(fake_resolver(), fake_allocator());
    fresh.take_ipv6(true);
    // The word alone, then as a line's first word that split() tested.
    const std::string line = " " + c.word + "\tGET /";
    EXPECT_EQ(fresh.lookup_host(c.word), c.printed);
    EXPECT_EQ(fresh.lookup_host(fresh.split(line)), c.printed);
    EXPECT_EQ(dns().reverse_asked, c.reverse_asked);
    // Without IPv6, only IPv4 texts are addresses.
    dns().reverse_asked.clear();
    host_cache ipv4_only(fake_resolver(), fake_allocator());
    const bool ipv4 = c.word.find(':') == std::string::npos;
    EXPECT_EQ(ipv4_only.lookup_host(ipv4_only.split(line)), ipv4 ? c.printed : c.word);
    EXPECT_EQ(ipv4_only.lookup_host(c.word), ipv4 ? c.printed : c.word);
    EXPECT_EQ(dns().reverse_asked.size(), ipv4 ? 1U : 0U);
    EXPECT_EQ(ipv4_only.first_word_of(ipv4_only.split(line)).entry,
              ipv4_only.first_word_of(c.word).entry);
  }
}

TEST_F(HostCache, KeysMatchByteForByte) {
  // Three spellings of nearly the same address are three entries, three questions.
  const std::string long_octal = std::string(70, '0') + "10.0.0.1";
  EXPECT_EQ(hosts.lookup_host("10.1"), "ten.example");
  EXPECT_EQ(hosts.lookup_host("10.0.0.1"), "ten.example");
  EXPECT_EQ(hosts.lookup_host("010.0.0.1"), "eight.example");
  EXPECT_EQ(hosts.lookup_host(long_octal), "eight.example");
  EXPECT_EQ(hosts.lookup_host("10.1"), "ten.example");
  EXPECT_EQ(hosts.lookup_host("010.0.0.1"), "eight.example");
  EXPECT_EQ(dns().reverse_asked,
            (std::vector<std::string>{"10.0.0.1", "10.0.0.1", "8.0.0.1", "8.0.0.1"}));
  EXPECT_EQ(entry_keys(hosts),
            (std::vector<std::string>{long_octal, "010.0.0.1", "10.0.0.1", "10.1"}));
}

// The i-th of many distinct texts.
std::string numbered(const char* format, int i) {
  char text[32];
  std::snprintf(text, sizeof text, format, i / 256, i % 256);
  return text;
}

TEST_F(HostCache, FindsEveryEntryAsTheIndexGrows) {
  // Enough words to double the index several times.
  constexpr int count = 20 * static_cast<int>(host_cache::initial_index_slots);
  for (int i = 0; i < count; ++i) {
    dns().reverse[numbered("10.0.%d.%d", i)] = numbered("h%d-%d", i);
    dns().forward[numbered("h%d-%d", i)] = numbered("10.0.%d.%d", i);
  }
  // Named addresses, unnamed ones, and words that are no address between them.
  for (int i = 0; i < count; ++i) {
    ASSERT_EQ(hosts.lookup_host(numbered("10.1.%d.%d", i)), numbered("10.1.%d.%d", i));
    ASSERT_EQ(hosts.lookup_host(numbered("999.%d.%d", i)), numbered("999.%d.%d", i));
    ASSERT_EQ(hosts.lookup_host(numbered("10.0.%d.%d", i)), numbered("h%d-%d", i));
  }
  for (int i = count - 1; i >= 0; --i) {
    ASSERT_EQ(hosts.lookup_host(numbered("10.0.%d.%d", i)), numbered("h%d-%d", i));
    ASSERT_EQ(hosts.lookup_host(numbered("999.%d.%d", i)), numbered("999.%d.%d", i));
    ASSERT_EQ(hosts.lookup_host(numbered("10.1.%d.%d", i)), numbered("10.1.%d.%d", i));
  }
  EXPECT_EQ(dns().reverse_asked.size(), static_cast<std::size_t>(2 * count));
  EXPECT_EQ(entry_keys(hosts).size(), static_cast<std::size_t>(2 * count));
}

int one_hash_calls = 0;
int one_hash_other_keys = 0;
constexpr hash_key one_hash_key{0x0123456789abcdef, 0xfedcba9876543210};

std::uint64_t one_hash(const hash_key& key, std::string_view /*text*/) {
  ++one_hash_calls;
  if (key.k0 != one_hash_key.k0 || key.k1 != one_hash_key.k1) ++one_hash_other_keys;
  return 0x5a5a5a5a5a5a5a5a;
}

TEST_F(HostCache, FindsItsOwnEntryWhenEveryWordSharesOneHash) {
  one_hash_calls = one_hash_other_keys = 0;
  host_cache colliding(fake_resolver(), fake_allocator(), {one_hash, one_hash_key});
  // Words are prefixes of others ("192.0.2.1", "192.0.2.10", "192.0.2.100"),
  // and spell the same address in other ways. The longest of each group comes
  // first, so that a word's search meets longer words before its own entry;
  // past 512 entries the index grows, and is laid down again from the list,
  // newest first.
  struct word_case {
    std::string word, printed;
  };
  std::vector<word_case> words;
  for (int i = 0; i < 180; ++i) {
    const std::string number = std::to_string(i);
    const std::string address = "198.51.100." + number;
    const std::string name = "h" + number + ".example";
    dns().reverse[address] = name;
    dns().forward[name] = address;
    // 0.0.0.i, which has no name, in hexadecimal after 70 zeros.
    char hex[8];
    std::snprintf(hex, sizeof hex, "%x", i);
    const std::string long_word = "0x" + std::string(70, '0') + hex;
    words.push_back({long_word, long_word});
    // 198.51.100.i in octal.
    const std::string octal = "0306.063.0144." + number;
    words.push_back({octal, name});
    words.push_back({address, name});
  }
  for (const auto& w : words) ASSERT_EQ(colliding.lookup_host(w.word), w.printed);
  for (const auto& w : words) ASSERT_EQ(colliding.lookup_host(w.word), w.printed);
  EXPECT_EQ(dns().reverse_asked.size(), words.size());
  EXPECT_EQ(entry_keys(colliding).size(), words.size());
  // The index hashed with the function and the key it was given, once for each
  // lookup at least.
  EXPECT_GE(one_hash_calls, static_cast<int>(2 * words.size()));
  EXPECT_EQ(one_hash_other_keys, 0);
}

TEST_F(HostCache, TellsKeysApartByEveryByteAndTheirSize) {
  // Every word on one hash, so that only the keys in the slots tell them
  // apart: words of 1 to 20 bytes, around the 8 that the first half of a key
  // holds and the 15 of a whole one, each a prefix of the next, and each
  // with one byte changed at each place, in its low bit, its high bit, or to
  // NUL, which a zero past a short key's end must not stand for.
  host_cache colliding(fake_resolver(), fake_allocator(), {one_hash, one_hash_key});
  const std::uint64_t hash = one_hash(one_hash_key, {});
  const std::string letters = "0123456789abcdefghij";
  std::vector<std::string> added;
  std::vector<std::string> not_added;
  for (std::size_t size = 1; size <= letters.size(); ++size) {
    const std::string word = letters.substr(0, size);
    added.push_back(word);
    for (std::size_t at = 0; at < size; ++at) {
      for (const char changed : {static_cast<char>(word[at] ^ 1), '\xb1', '\0'}) {
        std::string other = word;
        other[at] = changed;
        // The last byte changed to NUL is left out, and looked for after.
        (at + 1 == size && changed == '\0' ? not_added : added).push_back(other);
      }
    }
  }
  for (const std::string& word : added) {
    ASSERT_EQ(colliding.find(word, hash), nullptr) << testing::PrintToString(word);
    colliding.add_pending(word, hash);
  }
  for (const std::string& word : added) {
    const cache_entry* entry = colliding.find(word, hash);
    ASSERT_NE(entry, nullptr) << testing::PrintToString(word);
    EXPECT_EQ(entry->key(), word);
  }
  for (const std::string& word : not_added) {
    EXPECT_EQ(colliding.find(word, hash), nullptr) << testing::PrintToString(word);
  }
}

using HostCacheDeathTest = HostCache;

TEST_F(HostCacheDeathTest, ReportsTheRequestThatFailed) {
  const std::string long_word = std::string(70, '0') + "10.0.0.1";
  struct failure_case {
    std::string word;
    std::size_t fail_at;
    std::size_t size;
    const char* what;
  };
  const failure_case cases[] = {
      {"192.0.2.7", 1, sizeof(cache_entry), "record"},
      {"192.0.2.7", 2, sizeof "host.example", "name"},
      {"192.0.2.7", 3, host_cache::initial_index_slots * host_cache::index_bytes_per_slot, "index"},
      {"192.0.2.8", 2, host_cache::initial_index_slots * host_cache::index_bytes_per_slot,
       "index after no name"},
      // Octal parts: 192.0.2.7 again, one byte longer than the record holds.
      {"192.000.002.0007", 2, sizeof "192.000.002.0007", "address text"},
      {"192.000.002.0007", 3, sizeof "host.example", "name after the text"},
      {long_word, 1, long_word.size() + 1, "copy of a long word for inet_aton()"},
      {std::string(55, '0') + "10.0.0.1", 1, sizeof(cache_entry), "63 bytes: copied on the stack"},
      {std::string(56, '0') + "10.0.0.1", 1, 65, "64 bytes: too long for the stack copy"},
      {long_word, 2, sizeof(cache_entry), "record after a long word's copy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string message = "^Can't allocate " + std::to_string(c.size) + " bytes\n$";
    EXPECT_EXIT(
        {
          memory().fail_at = c.fail_at;
          hosts.lookup_host(c.word);
        },
        testing::ExitedWithCode(1), message);
  }
}

TEST_F(HostCacheDeathTest, ReportsTheIndexGrowing) {
  // Fill the first index to half, then fail the request that doubles it.
  const std::size_t words = host_cache::initial_index_slots / 2;
  for (std::size_t i = 0; i < words; ++i) hosts.lookup_host("10.1." + std::to_string(i));
  const std::string message =
      "^Can't allocate " +
      std::to_string(2 * host_cache::initial_index_slots * host_cache::index_bytes_per_slot) +
      " bytes\n$";
  EXPECT_EXIT(
      {
        memory().fail_at = memory().requests + 2;
        hosts.lookup_host("10.2.0.1");
      },
      testing::ExitedWithCode(1), message);
}

}  // namespace
