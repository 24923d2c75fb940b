// The pool the record caches take their memory from: every slot given out is its own (no two
// overlap, nothing written to one shows in another) across many chunks, freed slots are reused,
// chunks go back to the system once empty except one per size, sizes past the pool's limit
// come from the heap, threads share the pool safely, and a unit table grown into a large array
// still finds every unit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <thread>
#include <vector>

#include "engine/storage/formats/UnitTable.h"
#include "engine/storage/memory/UnitPool.h"

using namespace zorvic::engine;

namespace {

struct TSlot {
  std::uint8_t* P = nullptr;
  std::size_t Bytes = 0;
  std::uint8_t Mark = 0;
};

TSlot Take(std::size_t bytes, std::uint8_t mark) {
  TSlot s{static_cast<std::uint8_t*>(PoolAllocate(bytes)), bytes, mark};
  std::memset(s.P, mark, bytes);
  return s;
}

bool Intact(const TSlot& s) {
  return std::all_of(s.P, s.P + s.Bytes, [&](std::uint8_t b) { return b == s.Mark; });
}

// Sizes no other test or code uses, so that their chunks are this test's own.
constexpr std::size_t kOddSize = 3000 - 8;
constexpr std::size_t kOtherOddSize = 1000 - 8;

}  // namespace

TEST(UnitPoolTest, SlotsAreTheirOwnAcrossChunksAndFreedOnesAreReused) {
  const TPoolCounts before = PoolCounts();
  // About 3 chunks of 200-byte slots.
  std::vector<TSlot> slots;
  for (int i = 0; i < 30000; ++i)
    slots.push_back(Take(200, static_cast<std::uint8_t>(i)));
  EXPECT_EQ(PoolCounts().Slots - before.Slots, 30000);
  for (const TSlot& s : slots) {
    ASSERT_EQ(reinterpret_cast<std::uintptr_t>(s.P) % 16, 0u);
    ASSERT_TRUE(Intact(s));
  }
  std::vector<std::uint8_t*> sorted;
  for (const TSlot& s : slots)
    sorted.push_back(s.P);
  std::sort(sorted.begin(), sorted.end());
  for (std::size_t i = 1; i < sorted.size(); ++i)
    ASSERT_GE(sorted[i] - sorted[i - 1], 200);

  // Every other one freed and taken again: the new ones come from the freed slots (no chunk
  // more) and the survivors keep their bytes.
  const std::int64_t chunks = PoolCounts().Chunks;
  for (std::size_t i = 0; i < slots.size(); i += 2)
    PoolFree(slots[i].P, slots[i].Bytes);
  for (std::size_t i = 0; i < slots.size(); i += 2)
    slots[i] = Take(200, static_cast<std::uint8_t>(0xA5 ^ i));
  EXPECT_EQ(PoolCounts().Chunks, chunks);
  for (const TSlot& s : slots)
    ASSERT_TRUE(Intact(s));
  for (const TSlot& s : slots)
    PoolFree(s.P, s.Bytes);
  EXPECT_EQ(PoolCounts().Slots, before.Slots);
}

TEST(UnitPoolTest, EmptyChunksGoBackButOnePerSizeIsKept) {
  const std::int64_t before = PoolCounts().Chunks;
  std::vector<TSlot> slots;
  for (int i = 0; i < 2000; ++i)  // a small first chunk and 2 whole ones of 3000-byte slots
    slots.push_back(Take(kOddSize, static_cast<std::uint8_t>(i)));
  EXPECT_GE(PoolCounts().Chunks - before, 3);
  for (const TSlot& s : slots)
    PoolFree(s.P, s.Bytes);
  EXPECT_EQ(PoolCounts().Chunks - before, 1);
  // A size in steady use takes and gives back one slot without mapping anything.
  for (int i = 0; i < 1000; ++i) {
    void* p = PoolAllocate(kOddSize);
    PoolFree(p, kOddSize);
  }
  EXPECT_EQ(PoolCounts().Chunks - before, 1);
  // Another size has chunks of its own.
  void* other = PoolAllocate(kOtherOddSize);
  EXPECT_EQ(PoolCounts().Chunks - before, 2);
  PoolFree(other, kOtherOddSize);
}

TEST(UnitPoolTest, SizesPastTheLimitComeFromTheHeap) {
  const TPoolCounts before = PoolCounts();
  TSlot big = Take(PoolMaxBytes + 1, 7);
  TSlot none = Take(0, 0);
  TSlot largest = Take(PoolMaxBytes, 9);
  EXPECT_EQ(PoolCounts().Slots - before.Slots, 2);
  EXPECT_TRUE(Intact(big));
  EXPECT_TRUE(Intact(largest));
  PoolFree(big.P, big.Bytes);
  PoolFree(none.P, none.Bytes);
  PoolFree(largest.P, largest.Bytes);
  PoolFree(nullptr, 100);
  EXPECT_EQ(PoolCounts().Slots, before.Slots);
}

TEST(UnitPoolTest, ThreadsTakingAndGivingBackKeepEverySlotTheirOwn) {
  const std::int64_t before = PoolCounts().Slots;
  auto work = [](int seed, bool* ok) {
    std::mt19937 rng(static_cast<unsigned>(seed));
    std::vector<TSlot> held;
    for (int step = 0; step < 20000; ++step) {
      if (held.empty() || rng() % 3 != 0) {
        const std::size_t bytes = 16 + rng() % 300;
        held.push_back(Take(bytes, static_cast<std::uint8_t>(seed * 31 + step)));
      } else {
        const std::size_t i = rng() % held.size();
        if (!Intact(held[i])) *ok = false;
        PoolFree(held[i].P, held[i].Bytes);
        held[i] = held.back();
        held.pop_back();
      }
    }
    for (const TSlot& s : held) {
      if (!Intact(s)) *ok = false;
      PoolFree(s.P, s.Bytes);
    }
  };
  bool ok[4] = {true, true, true, true};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back(work, t + 1, &ok[t]);
  for (std::thread& t : threads)
    t.join();
  for (bool b : ok)
    EXPECT_TRUE(b);
  EXPECT_EQ(PoolCounts().Slots, before);
}

TEST(UnitPoolTest, LargeArraysAreZeroedAndGivenBack) {
  for (std::size_t bytes :
       {LargeArrayMinBytes - 16, LargeArrayMinBytes, 3 * LargeArrayMinBytes + 5}) {
    auto* p = static_cast<std::uint8_t*>(LargeAllocate(bytes));
    if (bytes >= LargeArrayMinBytes) {
      EXPECT_TRUE(std::all_of(p, p + bytes, [](std::uint8_t b) { return b == 0; }));
    }
    std::memset(p, 0x5A, bytes);
    EXPECT_EQ(p[bytes - 1], 0x5A);
    LargeFree(p, bytes);
  }
}

namespace {

struct TUnit {
  explicit TUnit(std::int64_t n) : No(n) {}
  std::int64_t No;
};

}  // namespace

TEST(UnitPoolTest, AUnitTableGrownIntoALargeArrayFindsEveryUnit) {
  // 200,000 units: 524,288 slots of 16 bytes, an 8 MB array, grown through a 2 MB and a 4 MB
  // one; then half taken out.
  TUnitTable<TUnit> table;
  std::vector<std::int64_t> numbers;
  std::mt19937_64 rng(11);
  for (std::int64_t i = 0; i < 200000; ++i)
    numbers.push_back(i % 3 == 0 ? static_cast<std::int64_t>(rng() >> 20) : i);
  std::sort(numbers.begin(), numbers.end());
  numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
  for (std::int64_t n : numbers)
    table.Insert(n, std::make_unique<TUnit>(n));
  ASSERT_EQ(table.Size(), numbers.size());
  for (std::int64_t n : numbers) {
    const TUnit* u = table.Find(n);
    ASSERT_TRUE(u != nullptr) << n;
    ASSERT_EQ(u->No, n);
  }
  for (std::size_t i = 0; i < numbers.size(); i += 2)
    ASSERT_TRUE(table.Extract(numbers[i]) != nullptr);
  for (std::size_t i = 0; i < numbers.size(); ++i)
    ASSERT_EQ(table.Find(numbers[i]) != nullptr, i % 2 == 1) << numbers[i];
  std::size_t handed = 0;
  table.Clear([&](std::unique_ptr<TUnit>) { ++handed; });
  EXPECT_EQ(handed, numbers.size() / 2);
  EXPECT_EQ(table.Size(), 0u);
}

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer build reports a use of a freed slot, as it would a freed heap object.
TEST(UnitPoolDeathTest, AUseOfAFreedSlotIsReported) {
  EXPECT_DEATH(
      {
        auto* p = static_cast<volatile std::uint8_t*>(PoolAllocate(100));
        PoolFree(const_cast<std::uint8_t*>(p), 100);
        p[10] = 1;
      },
      "use-after-poison");
}
#endif

TEST(UnitPoolTest, AVectorOverThePoolGrowsCopiesAndGivesBackItsSlots) {
  const std::int64_t before = PoolCounts().Slots;
  {
    std::vector<std::uint8_t, TPoolAllocator<std::uint8_t, 512>> bytes;
    for (int i = 0; i < 20000; ++i)  // past the pool's largest slot: the heap takes over
      bytes.push_back(static_cast<std::uint8_t>(i * 7));
    auto copy = bytes;
    copy.resize(100);
    copy.shrink_to_fit();
    EXPECT_EQ(PoolCounts().Slots - before, 1);  // the copy; the original is on the heap
    for (int i = 0; i < 100; ++i)
      ASSERT_EQ(copy[i], static_cast<std::uint8_t>(i * 7));
    bytes.clear();
    bytes.shrink_to_fit();
    bytes.assign(300, 1);
    EXPECT_EQ(PoolCounts().Slots - before, 2);
  }
  EXPECT_EQ(PoolCounts().Slots, before);
}
