#include "host_cache.h"

#include <cstdlib>
#include <cstring>
#include <functional>

#include "fatal.h"

namespace {

std::size_t hash_text(std::string_view text) { return std::hash<std::string_view>{}(text); }

// Runs `use` on a NUL-terminated copy of `word`, on the stack when it is short.
template <typename Use>
auto with_terminated_copy(std::string_view word, Use use) {
  char small[64];
  char* copy = small;
  if (word.size() >= sizeof small) {
    copy = static_cast<char*>(std::malloc(word.size() + 1));
    if (copy == nullptr) die_out_of_memory(word.size() + 1);
  }
  std::memcpy(copy, word.data(), word.size());
  copy[word.size()] = '\0';
  auto result = use(copy);
  if (copy != small) std::free(copy);
  return result;
}

}  // namespace

cache_allocator system_allocator() { return {std::malloc, std::free}; }

host_cache::host_cache(const resolver& names, const cache_allocator& memory)
    : names_(names), memory_(memory) {}

std::string_view host_cache::lookup_host(std::string_view word) {
  const std::size_t hash = hash_text(word);
  if (slots_ != nullptr) {
    for (std::size_t i = hash & slot_mask_; slots_[i] != nullptr; i = (i + 1) & slot_mask_) {
      if (std::string_view(slots_[i]->addr) == word) return slots_[i]->name;
    }
  }
  // The resolver's text is copied into the entry before anyone can ask again.
  cache_entry* entry = with_terminated_copy(word, [&](const char* text) {
    const std::string_view name = trusted_host_name(names_, text);
    return add_entry(word, name.empty() ? word : name);
  });
  index_entry(entry, hash);
  return entry->name;
}

cache_entry* host_cache::add_entry(std::string_view word, std::string_view name) {
  auto* entry = static_cast<cache_entry*>(allocate(sizeof(cache_entry)));
  entry->name = static_cast<char*>(allocate(name.size() + 1));
  entry->addr = static_cast<char*>(allocate(word.size() + 1));
  std::memcpy(entry->name, name.data(), name.size());
  entry->name[name.size()] = '\0';
  std::memcpy(entry->addr, word.data(), word.size());
  entry->addr[word.size()] = '\0';
  entry->next = cache;
  cache = entry;
  return entry;
}

void host_cache::index_entry(cache_entry* entry, std::size_t hash) {
  // At most half the slots are used, which keeps probe runs short.
  if ((entries_ + 1) * 2 > slot_mask_ + 1) grow_index();
  std::size_t i = hash & slot_mask_;
  while (slots_[i] != nullptr) i = (i + 1) & slot_mask_;
  slots_[i] = entry;
  ++entries_;
}

void host_cache::grow_index() {
  const std::size_t old_count = slots_ == nullptr ? 0 : slot_mask_ + 1;
  const std::size_t count = old_count == 0 ? initial_index_slots : old_count * 2;
  auto** grown = static_cast<cache_entry**>(allocate(count * sizeof(cache_entry*)));
  std::memset(grown, 0, count * sizeof(cache_entry*));
  const std::size_t mask = count - 1;
  for (std::size_t old = 0; old < old_count; ++old) {
    if (slots_[old] == nullptr) continue;
    std::size_t i = hash_text(slots_[old]->addr) & mask;
    while (grown[i] != nullptr) i = (i + 1) & mask;
    grown[i] = slots_[old];
  }
  if (slots_ != nullptr) memory_.release(slots_);
  slots_ = grown;
  slot_mask_ = mask;
}

void* host_cache::allocate(std::size_t size) {
  void* block = memory_.allocate(size);
  if (block == nullptr) die_out_of_memory(size);
  return block;
}
