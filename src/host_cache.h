// SPDX-License-Identifier: MIT
// The host name cache: turns the address text that starts a log line into the
// text to print in its place, asking the resolver at most once per distinct text.
//
// What a caller relies on:
// - first_word_of() is the rule for what a line's first word becomes, in
//   addr2name and addr2name-parallel alike; lookup_host() carries it out at
//   once, asking the resolver about a new address while the caller waits.
//   Both take a line that split() split, which tests its first word as it
//   finds it, as well as the word alone.
// - lookup_host() always returns a text: the trusted host name of the address
//   (resolver.h), or else the word itself.
// - Only address texts are kept: a word that inet_aton() does not read as an
//   address (nor, once take_ipv6() is on, inet_pton(AF_INET6)) is neither
//   asked about nor remembered, so memory grows with the distinct addresses
//   of a log, not with its other first words. Such a word comes back as the
//   view it was given.
// - Every answer for an address, a name found or not, is kept for the rest of
//   the run. Entries are added at the head of `cache` and never moved or
//   released, so the view of an entry's name stays valid until the process
//   ends.
// - Keys match byte for byte: "10.1", "10.0.0.1" and "010.0.0.1" are three
//   entries, and three questions to the resolver.
// - A word that is an address and not in the cache blocks while the resolver
//   answers. The function given to before_asking() runs just before, so that
//   the caller can write out what it has; cache hits and words that are no
//   address never block and never call it.
// - A caller that asks the resolver elsewhere (on threads of its own) finds
//   entries with find(), adds them unanswered with add_pending(), and answers
//   them later with answer().
// - Each new entry of lookup_host() makes one allocation for its record, then
//   one for an address text of more than `short_key` bytes, which the record
//   cannot hold, then one for the name found (no name is printed from the
//   key). add_pending() makes the first two, and answer() the last. A word
//   of 64 bytes or more makes a temporary one before them, for a
//   NUL-terminated copy to hand to inet_aton(). A hash index over the entries
//   finds them in constant time on average, whatever words the log holds: its
//   hash is keyed anew in each run (text_hash.h). It is reallocated as it
//   grows, index_bytes_per_slot bytes a slot, at most half of them in use; a
//   slot holds a key of up to `short_key` bytes itself, beside its entry, so
//   that a hit reads the slot and then the name. All of them come from the
//   allocator given, and the copy is given back to it before the call
//   returns. When an allocation fails, the call does not return: the run ends
//   with "Can't allocate N bytes", N being the size of the request that
//   failed, and status 1 (fatal.h).
// - One thread uses a cache: it has no lock.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

#include "line_split.h"
#include "resolver.h"
#include "slot_key.h"
#include "text_hash.h"

struct cache_entry {
  // The most bytes of an address text that the record holds itself, as
  // every dotted quad has: with its NUL, the record fills 56 bytes on 64-bit
  // platforms, which malloc() serves from a chunk of 64.
  static constexpr std::size_t short_key = 15;

  char* addr;         // the address text as it stood in the line; the key
  char* name;         // the text to print for it; nullptr while unanswered
  cache_entry* next;  // the entry added just before this one
  std::size_t addr_size;
  std::size_t name_size;
  // `addr` for a text of up to short_key bytes, which then takes no
  // allocation of its own.
  char short_addr[short_key + 1];

  std::string_view key() const { return {addr, addr_size}; }
  // Whether it has its final answer, which printed() then gives.
  bool answered() const { return name != nullptr; }
  std::string_view printed() const { return {name, name_size}; }
};

// What a log line's first word becomes, by the one rule of both programs: the
// word as it stands, when it is no address (no candidate, or one that the
// parsers do not read); the cache's entry for it, answered or still waiting;
// or a new address, which the caller asks about.
struct first_word {
  enum class kind { as_it_stands, known, new_address };
  kind is = kind::as_it_stands;
  const cache_entry* entry = nullptr;  // with `known`
  std::uint64_t hash = 0;              // with `new_address`: the word's, for add_pending()
  // With `new_address`; unset otherwise, so that the common cases write
  // nothing into it.
  std::optional<host_address> address;
};

struct cache_allocator {
  void* (*allocate)(std::size_t size);  // nullptr when memory is exhausted
  void (*release)(void* block);
};

// std::malloc and std::free.
cache_allocator system_allocator();

class host_cache {
  static_assert(slot_key::most_bytes == cache_entry::short_key,
                "the slot holds every key that the record holds");
  // A slot of the index: the entry, and beside it, in the same cache line
  // but for one slot in four, its key, so that a hit and most probes that
  // miss are told without reaching for the entry. Empty when `entry` is
  // nullptr.
  struct index_slot {
    slot_key key;
    cache_entry* entry;
  };

 public:
  // Slots of the index when the first entry is made; it doubles from there.
  static constexpr std::size_t initial_index_slots = 1024;
  // The index allocates this much per slot: an entry pointer and its key,
  // 24 bytes on 64-bit platforms.
  static constexpr std::size_t index_bytes_per_slot = sizeof(index_slot);

  host_cache(const resolver& names, const cache_allocator& memory,
             const text_hasher& hasher = keyed_hasher());
  // Entries are never released: they live until the process ends.
  ~host_cache() = default;
  host_cache(const host_cache&) = delete;
  host_cache& operator=(const host_cache&) = delete;

  // What the first word `word`, which holds no NUL, becomes. Only a word
  // that is_address_candidate() takes is hashed, and only one that the
  // cache does not know is parsed.
  first_word first_word_of(std::string_view word) const {
    return is_address_candidate(word, ipv6_) ? first_word_of_candidate(word) : first_word{};
  }
  // The same for the first word of a line that split() split, which it has
  // tested already.
  first_word first_word_of(const tested_line& line) const {
    return line.candidate ? first_word_of_candidate(line.fields.word) : first_word{};
  }
  // The same for a word that is_address_candidate() takes, as this cache
  // takes IPv6 or not.
  first_word first_word_of_candidate(std::string_view word) const {
    first_word found;
    found.hash = hash_of(word);
    if ((found.entry = find(word, found.hash)) != nullptr) {
      found.is = first_word::kind::known;
    } else if (host_address address; to_address(word, address)) {
      found.is = first_word::kind::new_address;
      found.address = address;
    }
    return found;
  }
  // `line` split, and its first word tested, in one pass (split_and_test()),
  // as this cache takes IPv6 or not.
  tested_line split(std::string_view line) const { return split_and_test(line, ipv6_); }

  // The text to print for the first word `word`, which holds no NUL: what
  // first_word_of() finds, a new address being asked about at once.
  std::string_view lookup_host(std::string_view word) {
    return is_address_candidate(word, ipv6_) ? lookup_candidate(word) : word;
  }
  // The same for the first word of a line that split() split.
  std::string_view lookup_host(const tested_line& line) {
    return line.candidate ? lookup_candidate(line.fields.word) : line.fields.word;
  }

  // Runs `call(context)` before each question to the resolver from now on;
  // nullptr for nothing.
  void before_asking(void (*call)(void* context), void* context);

  // The hash that find() and add_pending() take for `word`.
  std::uint64_t hash_of(std::string_view text) const {
    // The run's own hasher called directly, so that it is inlined here.
    return hasher_.hash == &siphash_1_3 ? siphash_1_3(hasher_.key, text)
                                        : hasher_.hash(hasher_.key, text);
  }
  // The entry for `word`, answered or not; nullptr when there is none.
  const cache_entry* find(std::string_view word, std::uint64_t hash) const {
    const slot_key key = key_of(word, hash);
    for (std::size_t i = slot_of(hash, slot_mask_); slots_[i].entry != nullptr;
         i = (i + 1) & slot_mask_) {
      const index_slot& slot = slots_[i];
      if (slot.key.is_of(key, slot.entry->addr, word)) return slot.entry;
    }
    return nullptr;
  }
  // Whether `word`, which holds no NUL, is an address: IPv4 as inet_aton()
  // reads it, or, once IPv6 is taken, IPv6 as inet_pton(AF_INET6) reads it.
  // An IPv4 address mapped into IPv6 (::ffff:a.b.c.d) is its IPv4 address.
  bool to_address(std::string_view word, host_address& address) const;
  // Whether IPv6 texts are addresses too; at first they are not.
  void take_ipv6(bool on) { ipv6_ = on; }
  bool takes_ipv6() const { return ipv6_; }
  // A new entry for `word`, an address text that find() does not know, with
  // no answer yet.
  cache_entry* add_pending(std::string_view word, std::uint64_t hash);
  // Gives the pending `entry` its answer: `name`, or the address text itself
  // when `name` is empty, which then allocates nothing.
  void answer(cache_entry* entry, std::string_view name);

  // The newest entry; the others follow through `next`.
  const cache_entry* newest() const { return cache; }

 private:
  // The index before its first allocation: one slot, empty.
  static index_slot no_slots[1];

  // The first slot to probe for `hash` in an index of `mask` + 1 slots.
  static std::size_t slot_of(std::uint64_t hash, std::size_t mask) {
    return static_cast<std::size_t>(hash) & mask;
  }
  // lookup_host() of a word that is_address_candidate() takes.
  std::string_view lookup_candidate(std::string_view word) {
    const first_word found = first_word_of_candidate(word);
    if (found.is == first_word::kind::new_address) return remember(word, found);
    // The entry is there exactly when it is known.
    return found.entry != nullptr ? found.entry->printed() : word;
  }
  // A new address: ask, store and index. Kept out of line so that a cache
  // hit does not pay for its stack buffers.
  [[gnu::noinline]] std::string_view remember(std::string_view word, const first_word& found);
  char* copy_of(std::string_view text);
  // A new record for the address text `word`, at the head of the list.
  cache_entry* new_entry(std::string_view word);
  void index_entry(cache_entry* entry, std::uint64_t hash);
  void grow_index();
  static void place(index_slot* slots, std::size_t mask, cache_entry* entry, std::uint64_t hash);
  void* allocate(std::size_t size) const;

  resolver names_;
  cache_allocator memory_;
  text_hasher hasher_;
  bool ipv6_ = false;
  void (*before_asking_)(void* context) = nullptr;
  void* before_asking_context_ = nullptr;
  // The head of the list of every answer, newest first. It is the cache
  // itself, the one thing that outlives each lookup; the slots below are only
  // a way into it, rebuilt from it as they grow. Hence its plain name, with no
  // trailing underscore.
  cache_entry* cache = nullptr;
  // Open addressing with linear probing over the entries.
  index_slot* slots_ = no_slots;
  std::size_t slot_mask_ = 0;  // slot count - 1; the count is a power of two
  std::size_t entries_ = 0;
};
