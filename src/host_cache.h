// SPDX-License-Identifier: MIT
// The host name cache: turns the address text that starts a log line into the
// text to print in its place, asking the resolver at most once per distinct text.
//
// What a caller relies on:
// - lookup_host() always returns a text: the trusted host name of the address
//   (resolver.h), or else the word itself.
// - Every answer, a name found or not, is kept for the rest of the run.
//   Entries are added at the head of `cache` and never moved, replaced or
//   released, so a returned view stays valid until the process ends.
// - Keys match byte for byte: "10.1", "10.0.0.1" and "010.0.0.1" are three
//   entries, and three questions to the resolver.
// - A word that is an address and not in the cache blocks while the resolver
//   answers. The function given to before_asking() runs just before, so that
//   the caller can write out what it has; cache hits and words that are no
//   address never block and never call it.
// - Each new entry makes three allocations, in this order: the record, its name
//   and its address text. A word of 64 bytes or more makes a fourth, temporary
//   one before them, for a NUL-terminated copy to hand to inet_aton(). A hash
//   index over the entries finds them in constant time on average, whatever
//   words the log holds: its hash is keyed anew in each run (text_hash.h). It
//   is reallocated as it grows. All of them come from the allocator given, and
//   the copy is given back to it before the call returns. When an allocation
//   fails, the call does not return: the run ends with "Can't allocate N
//   bytes", N being the size of the request that failed, and status 1
//   (fatal.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "resolver.h"
#include "text_hash.h"

struct cache_entry {
  char* addr;         // the address text as it stood in the line; the key
  char* name;         // the text to print for it
  cache_entry* next;  // the entry added just before this one
};

struct cache_allocator {
  void* (*allocate)(std::size_t size);  // nullptr when memory is exhausted
  void (*release)(void* block);
};

// std::malloc and std::free.
cache_allocator system_allocator();

class host_cache {
 public:
  // Slots of the index when the first entry is made; it doubles from there.
  static constexpr std::size_t initial_index_slots = 1024;
  // The index allocates this much per slot: an entry pointer and a tag byte.
  static constexpr std::size_t index_bytes_per_slot = sizeof(void*) + 1;

  host_cache(const resolver& names, const cache_allocator& memory,
             const text_hasher& hasher = keyed_hasher());
  // Entries are never released: they live until the process ends.
  ~host_cache() = default;
  host_cache(const host_cache&) = delete;
  host_cache& operator=(const host_cache&) = delete;

  // The text to print for `word`, an address text that holds no NUL.
  std::string_view lookup_host(std::string_view word);

  // Runs `call(context)` before each question to the resolver from now on;
  // nullptr for nothing.
  void before_asking(void (*call)(void* context), void* context);

  // The newest entry; the others follow through `next`.
  const cache_entry* newest() const { return cache; }

 private:
  // A word met for the first time: ask, store and index. Kept out of line so
  // that a cache hit does not pay for its stack buffer.
  [[gnu::noinline]] std::string_view remember(std::string_view word, std::uint64_t hash);
  cache_entry* add_entry(std::string_view word, std::string_view name);
  void index_entry(cache_entry* entry, std::uint64_t hash);
  void grow_index();
  static void place(cache_entry** slots, std::uint8_t* tags, std::size_t mask, cache_entry* entry,
                    std::uint64_t hash);
  void* allocate(std::size_t size) const;
  std::uint64_t hash_of(std::string_view text) const { return hasher_.hash(hasher_.key, text); }

  resolver names_;
  cache_allocator memory_;
  text_hasher hasher_;
  void (*before_asking_)(void* context) = nullptr;
  void* before_asking_context_ = nullptr;
  // The head of the list of every answer, newest first. It is the cache
  // itself, the one thing that outlives each lookup; the slots below are only
  // a way into it, rebuilt from it as they grow. Hence its plain name, with no
  // trailing underscore.
  cache_entry* cache = nullptr;
  // Open addressing with linear probing over the entries. A slot is empty
  // when its tag is 0; a used one's tag holds seven bits of its key's hash,
  // and a low bit of 1.
  cache_entry** slots_ = nullptr;
  std::uint8_t* tags_;
  std::size_t slot_mask_ = 0;  // slot count - 1; the count is a power of two
  std::size_t entries_ = 0;
};
