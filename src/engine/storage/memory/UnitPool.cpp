#include "engine/storage/memory/UnitPool.h"

#include <sys/mman.h>

#include <array>
#include <cstring>
#include <mutex>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#include <sanitizer/lsan_interface.h>
// A large array holds pointers to heap objects: the leak checker must look into it.
#define ZORVIC_POOL_ROOT(p, n) __lsan_register_root_region(p, n)
#define ZORVIC_POOL_UNROOT(p, n) __lsan_unregister_root_region(p, n)
#define ZORVIC_POOL_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define ZORVIC_POOL_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define ZORVIC_POOL_POISON(p, n) ((void)(p), (void)(n))
#define ZORVIC_POOL_UNPOISON(p, n) ((void)(p), (void)(n))
#define ZORVIC_POOL_ROOT(p, n) ((void)(p), (void)(n))
#define ZORVIC_POOL_UNROOT(p, n) ((void)(p), (void)(n))
#endif

namespace zorvic::engine {

namespace {

constexpr std::size_t kChunkBytes = std::size_t{2} << 20;
constexpr std::size_t kFirstChunkBytes = std::size_t{256} << 10;
constexpr std::size_t kGrain = 16;
constexpr std::size_t kClasses = PoolMaxBytes / kGrain + 1;

struct TFreeSlot {
  TFreeSlot* Next;
};

struct TSizeClass;

// The head of a chunk; its slots follow it.
struct alignas(64) TChunk {
  TSizeClass* Class = nullptr;
  std::size_t SlotBytes = 0;
  std::byte* Untouched = nullptr;  // slots from here to End were never given out
  std::byte* End = nullptr;
  TFreeSlot* Free = nullptr;
  std::int64_t Live = 0;
  // The chunks of the class that have room.
  TChunk* Prev = nullptr;
  TChunk* Next = nullptr;
  bool HasRoom = false;

  bool Full() const { return Free == nullptr && Untouched + SlotBytes > End; }
};

struct TSizeClass {
  TChunk* WithRoom = nullptr;
  TChunk* EmptyKept = nullptr;
  std::int64_t Chunks = 0;
};

struct TPool {
  std::mutex Lock;
  std::array<TSizeClass, kClasses> Classes;
  std::int64_t Chunks = 0;
  std::int64_t Slots = 0;
};

// Never destroyed: records may still be given back while static objects are destroyed.
TPool& Pool() {
  static TPool* pool = new TPool;
  return *pool;
}

void LinkWithRoom(TSizeClass& cls, TChunk* c) {
  c->Prev = nullptr;
  c->Next = cls.WithRoom;
  if (cls.WithRoom) cls.WithRoom->Prev = c;
  cls.WithRoom = c;
  c->HasRoom = true;
}

void UnlinkWithRoom(TSizeClass& cls, TChunk* c) {
  if (c->Prev)
    c->Prev->Next = c->Next;
  else
    cls.WithRoom = c->Next;
  if (c->Next) c->Next->Prev = c->Prev;
  c->Prev = c->Next = nullptr;
  c->HasRoom = false;
}

// bytes (a multiple of kChunkBytes) mapped at an address aligned to kChunkBytes.
std::byte* MapAligned(std::size_t bytes) {
  // kChunkBytes more than asked, so that an aligned range lies inside; the rest goes back.
  const std::size_t mapped = bytes + kChunkBytes;
  void* raw = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  const auto rawStart = reinterpret_cast<std::uintptr_t>(raw);
  const std::uintptr_t start = (rawStart + kChunkBytes - 1) & ~(kChunkBytes - 1);
  const std::uintptr_t end = start + bytes;
  if (start > rawStart) munmap(raw, start - rawStart);
  if (rawStart + mapped > end) munmap(reinterpret_cast<void*>(end), rawStart + mapped - end);
  return reinterpret_cast<std::byte*>(start);
}

TChunk* MapChunk(TPool& pool, TSizeClass& cls, std::size_t slotBytes) {
  std::byte* base = MapAligned(kChunkBytes);
  // A size's first chunk is a small one in small pages (a small table should not cost 2 MB);
  // a size that has filled it gets whole chunks in large pages where the system has them.
  // Advice only: a system without them works the same, with more page faults.
  const bool first = cls.Chunks == 0;
  madvise(base, kChunkBytes, first ? MADV_NOHUGEPAGE : MADV_HUGEPAGE);
  auto* c = new (base) TChunk;
  c->Class = &cls;
  c->SlotBytes = slotBytes;
  c->Untouched = base + sizeof(TChunk);
  c->End = base + (first ? kFirstChunkBytes : kChunkBytes);
  ZORVIC_POOL_POISON(c->Untouched, static_cast<std::size_t>(c->End - c->Untouched));
  ++cls.Chunks;
  ++pool.Chunks;
  LinkWithRoom(cls, c);
  return c;
}

void UnmapChunk(TPool& pool, TSizeClass& cls, TChunk* c) {
  if (c->HasRoom) UnlinkWithRoom(cls, c);
  if (cls.EmptyKept == c) cls.EmptyKept = nullptr;
  --cls.Chunks;
  --pool.Chunks;
  ZORVIC_POOL_UNPOISON(c, kChunkBytes);
  munmap(c, kChunkBytes);
}

}  // namespace

void* PoolAllocate(std::size_t bytes) {
  if (bytes > PoolMaxBytes) return ::operator new(bytes);
  const std::size_t slotBytes = bytes == 0 ? kGrain : (bytes + kGrain - 1) / kGrain * kGrain;
  TPool& pool = Pool();
  std::lock_guard lock(pool.Lock);
  TSizeClass& cls = pool.Classes[slotBytes / kGrain];
  TChunk* c = cls.WithRoom ? cls.WithRoom : MapChunk(pool, cls, slotBytes);
  void* p;
  if (c->Free) {
    p = c->Free;
    ZORVIC_POOL_UNPOISON(p, slotBytes);
    c->Free = c->Free->Next;
  } else {
    p = c->Untouched;
    c->Untouched += slotBytes;
    ZORVIC_POOL_UNPOISON(p, slotBytes);
  }
  ++c->Live;
  ++pool.Slots;
  if (cls.EmptyKept == c) cls.EmptyKept = nullptr;
  if (c->Full()) UnlinkWithRoom(cls, c);
  return p;
}

void PoolFree(void* p, std::size_t bytes) noexcept {
  if (p == nullptr) return;
  if (bytes > PoolMaxBytes) {
    ::operator delete(p);
    return;
  }
  auto* c = reinterpret_cast<TChunk*>(reinterpret_cast<std::uintptr_t>(p) & ~(kChunkBytes - 1));
  TPool& pool = Pool();
  std::lock_guard lock(pool.Lock);
  TSizeClass& cls = *c->Class;
  auto* slot = static_cast<TFreeSlot*>(p);
  slot->Next = c->Free;
  c->Free = slot;
  ZORVIC_POOL_POISON(p, c->SlotBytes);
  --c->Live;
  --pool.Slots;
  if (!c->HasRoom) LinkWithRoom(cls, c);
  if (c->Live == 0) {
    if (cls.EmptyKept && cls.EmptyKept != c)
      UnmapChunk(pool, cls, c);
    else
      cls.EmptyKept = c;
  }
}

void* LargeAllocate(std::size_t bytes) {
  if (bytes < LargeArrayMinBytes) return ::operator new(bytes);
  const std::size_t mapped = (bytes + kChunkBytes - 1) / kChunkBytes * kChunkBytes;
  std::byte* p = MapAligned(mapped);
  madvise(p, mapped, MADV_HUGEPAGE);
  ZORVIC_POOL_ROOT(p, mapped);
  return p;
}

void LargeFree(void* p, std::size_t bytes) noexcept {
  if (p == nullptr) return;
  if (bytes < LargeArrayMinBytes) {
    ::operator delete(p);
    return;
  }
  const std::size_t mapped = (bytes + kChunkBytes - 1) / kChunkBytes * kChunkBytes;
  ZORVIC_POOL_UNROOT(p, mapped);
  munmap(p, mapped);
}

TPoolCounts PoolCounts() {
  TPool& pool = Pool();
  std::lock_guard lock(pool.Lock);
  return {pool.Chunks, pool.Slots};
}

}  // namespace zorvic::engine
