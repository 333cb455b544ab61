// SPDX-License-Identifier: MIT
// An allocator for the standard containers that ends the run as the cache
// does when memory runs out: "Can't allocate N bytes", N being the size of
// the request that failed, and status 1 (fatal.h). No exception is thrown.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <limits>

#include "fatal.h"

template <typename T>
struct checked_allocator {
  using value_type = T;
  checked_allocator() = default;
  template <typename U>
  explicit checked_allocator(const checked_allocator<U>& /*other*/) {}

  // The size of one element, which may itself be a pointer.
  static constexpr std::size_t element_size = sizeof(T);  // NOLINT(bugprone-sizeof-expression)

  T* allocate(std::size_t n) {
    // A count too large to size asks for all of memory, which fails as such.
    constexpr std::size_t most = std::numeric_limits<std::size_t>::max();
    const std::size_t size = n > most / element_size ? most : n * element_size;
    return static_cast<T*>(checked(std::malloc(size), size));
  }
  void deallocate(T* block, std::size_t /*n*/) { std::free(block); }

  template <typename U>
  bool operator==(const checked_allocator<U>& /*other*/) const {
    return true;
  }
};
