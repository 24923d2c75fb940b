// Memory for the many small objects of one size that the caches hold (cached records: a large
// transaction keeps every record it writes until its commit).
//
// Objects of up to PoolMaxBytes are taken from chunks of 2 MB that are mapped from the system
// and hold slots of one size each (the size rounded up to 16 bytes). Slots are given out from
// a chunk's list of freed slots, else from its untouched end, so a chunk's memory is touched
// only as far as it is used. The first chunk of a size uses only its first 256 KB, in small
// system pages; later chunks of the same size are asked to be backed by large pages, where
// the system offers them: a load of many records then takes one page fault per 2 MB instead of
// one per 4 KB, which on a virtual machine costs several microseconds each. Larger objects
// come from operator new.
//
// A chunk whose last slot is freed goes back to the system, except one empty chunk per size,
// kept so that a size in steady use does not map and unmap a chunk over and over.
//
// Builds with AddressSanitizer mark free slots and the untouched ends of chunks as poisoned,
// so that a use of a freed record is still reported.
//
// Thread safety: PoolAllocate and PoolFree may be called from any thread (one lock).
#pragma once

#include <cstddef>
#include <cstdint>

namespace zorvic::engine {

inline constexpr std::size_t PoolMaxBytes = 8192;

// Memory for `bytes` bytes, aligned to 16; throws std::bad_alloc when none can be had.
void* PoolAllocate(std::size_t bytes);
// Gives back what PoolAllocate gave for the same `bytes`.
void PoolFree(void* p, std::size_t bytes) noexcept;

// A standard allocator over PoolAllocate, for the byte buffers of index pages. Sizes are
// rounded up to Grain bytes, so that buffers of many sizes share a few sizes of slots.
template <class T, std::size_t Grain = 16>
struct TPoolAllocator {
  using value_type = T;
  template <class U>
  struct rebind {
    using other = TPoolAllocator<U, Grain>;
  };
  TPoolAllocator() = default;
  template <class U>
  TPoolAllocator(const TPoolAllocator<U, Grain>&) {}
  static std::size_t Bytes(std::size_t n) { return (n * sizeof(T) + Grain - 1) / Grain * Grain; }
  T* allocate(std::size_t n) { return static_cast<T*>(PoolAllocate(Bytes(n))); }
  void deallocate(T* p, std::size_t n) noexcept { PoolFree(p, Bytes(n)); }
  template <class U>
  bool operator==(const TPoolAllocator<U, Grain>&) const {
    return true;
  }
};

// Memory for a large array (a big cache's table of units): from 2 MB on it is mapped from the
// system in whole 2 MB pages, asked to be backed by large pages; below that from operator new.
// Zeroed when mapped; the caller fills it either way.
inline constexpr std::size_t LargeArrayMinBytes = std::size_t{2} << 20;
void* LargeAllocate(std::size_t bytes);
void LargeFree(void* p, std::size_t bytes) noexcept;

// A standard allocator over LargeAllocate, for std::vector.
template <class T>
struct TLargeAllocator {
  using value_type = T;
  TLargeAllocator() = default;
  template <class U>
  TLargeAllocator(const TLargeAllocator<U>&) {}
  T* allocate(std::size_t n) { return static_cast<T*>(LargeAllocate(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) noexcept { LargeFree(p, n * sizeof(T)); }
  template <class U>
  bool operator==(const TLargeAllocator<U>&) const {
    return true;
  }
};

// What the pool holds, for tests and diagnostics.
struct TPoolCounts {
  std::int64_t Chunks = 0;  // chunks mapped
  std::int64_t Slots = 0;   // slots given out and not yet freed
};
TPoolCounts PoolCounts();

}  // namespace zorvic::engine
