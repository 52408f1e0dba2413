#include "tessel/core/zeroed_bytes.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <cinttypes>
#include <cstddef>
#include <cstdio>
#include <fstream>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "tessel/core/page_warmer.hpp"

namespace tessel::core {
namespace {

bool all_zero(const ZeroedBytes& bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

// Below, at and above the size from which buffers are mapped rather than taken from the heap; the
// heap sizes are allocated after a larger one was freed, so that a recycled chunk must still read
// as zeros.
TEST(ZeroedBytes, ReadsZerosAndOwnsItsBytesAtEverySize) {
  for (const std::size_t size : {std::size_t{2}, std::size_t{4096}, std::size_t{256 * 1024 - 1},
                                 std::size_t{256 * 1024}, std::size_t{3 * 1024 * 1024 + 5}}) {
    SCOPED_TRACE(size);
    {
      ZeroedBytes dirty(size);
      std::fill(dirty.begin(), dirty.end(), 0xAB);
    }
    ZeroedBytes bytes(size);
    ASSERT_EQ(bytes.size(), size);
    EXPECT_TRUE(all_zero(bytes));
    bytes[0] = 1;
    bytes[size - 1] = 2;

    const ZeroedBytes copy = bytes;
    ASSERT_EQ(copy.size(), size);
    EXPECT_EQ(copy[0], 1);
    EXPECT_EQ(copy[size - 1], 2);
    EXPECT_NE(copy.data(), bytes.data());

    ZeroedBytes moved = std::move(bytes);
    EXPECT_TRUE(bytes.empty());
    EXPECT_EQ(bytes.data(), nullptr);
    EXPECT_EQ(moved[size - 1], 2);
    moved = ZeroedBytes(size);
    EXPECT_TRUE(all_zero(moved));
  }
}

// Large pages round the mapping up to whole large pages; what the buffer offers is the same.
TEST(ZeroedBytes, LargePagesReadZerosAndKeepTheirSize) {
  for (const std::size_t size : {std::size_t{4096}, std::size_t{2 * 1024 * 1024 - 1}, std::size_t{2 * 1024 * 1024},
                                 std::size_t{1024 * 768 * 4}, std::size_t{4 * 1024 * 1024 + 1}}) {
    SCOPED_TRACE(size);
    {
      ZeroedBytes dirty = ZeroedBytes::try_allocate(size, PageSize::Large);
      std::fill(dirty.begin(), dirty.end(), 0xAB);
    }
    ZeroedBytes bytes = ZeroedBytes::try_allocate(size, PageSize::Large);
    ASSERT_EQ(bytes.size(), size);
    EXPECT_TRUE(all_zero(bytes));
    bytes[size - 1] = 7;
    ZeroedBytes moved = std::move(bytes);
    EXPECT_EQ(moved[size - 1], 7);
    const ZeroedBytes copy = moved;
    EXPECT_EQ(copy[size - 1], 7);
  }
  EXPECT_TRUE(ZeroedBytes::try_allocate(~std::size_t{0} - 4095, PageSize::Large).empty());
}

// Whether the mapping holding `address` may be backed by large pages, from /proc/self/smaps.
bool large_page_eligible(const void* address) {
  std::ifstream smaps("/proc/self/smaps");
  const auto at = reinterpret_cast<std::uintptr_t>(address);
  bool inside = false;
  for (std::string line; std::getline(smaps, line);) {
    std::uintptr_t from = 0, to = 0;
    if (std::sscanf(line.c_str(), "%" SCNxPTR "-%" SCNxPTR, &from, &to) == 2 && line.find(' ') > line.find('-')) {
      inside = from <= at && at < to;
    } else if (inside && line.rfind("THPeligible:", 0) == 0) {
      return line.find('1') != std::string::npos;
    }
  }
  return false;
}

// The reserved storage's whole large pages are advised for large pages (where the system has them),
// what the buffer held is kept, and storage that is already large enough is left alone.
TEST(ReserveInLargePages, ReservesKeepsContentsAndAdvises) {
  constexpr std::size_t kLarge = 2 * 1024 * 1024;
  std::vector<std::uint8_t> buffer{1, 2, 3};
  reserve_in_large_pages(buffer, 4 * kLarge);
  ASSERT_GE(buffer.capacity(), 4 * kLarge);
  EXPECT_EQ(buffer, (std::vector<std::uint8_t>{1, 2, 3}));
  std::ifstream enabled("/sys/kernel/mm/transparent_hugepage/enabled");
  std::string modes;
  std::getline(enabled, modes);
  if (!modes.empty() && modes.find("[never]") == std::string::npos) {
    const auto begin = reinterpret_cast<std::uintptr_t>(buffer.data());
    const std::uintptr_t first = (begin + kLarge - 1) / kLarge * kLarge;
    EXPECT_TRUE(large_page_eligible(reinterpret_cast<const void*>(first)));
  }
  const std::uint8_t* const data = buffer.data();
  const std::size_t capacity = buffer.capacity();
  reserve_in_large_pages(buffer, kLarge);
  EXPECT_EQ(buffer.data(), data);
  EXPECT_EQ(buffer.capacity(), capacity);
  std::vector<std::uint8_t> small;
  reserve_in_large_pages(small, 100);
  EXPECT_GE(small.capacity(), 100u);
}

// Populating changes no byte: not the zeros of fresh pages, not what was written, not the bytes
// around a span that starts and ends inside pages.
TEST(PopulatePages, LeavesEveryByteAsItWas) {
  ZeroedBytes bytes = ZeroedBytes::try_allocate(3 * 1024 * 1024, PageSize::Large);
  for (std::size_t i = 0; i < bytes.size(); i += 1000) bytes[i] = static_cast<std::uint8_t>(i / 1000);
  const ZeroedBytes before = bytes;
  EXPECT_TRUE(populate_pages(std::span<const std::uint8_t>(bytes.data() + 1, bytes.size() - 2)));
  EXPECT_TRUE(populate_pages(bytes));
  EXPECT_TRUE(populate_pages(std::span<const std::uint8_t>(bytes.data() + 10, 100)));
  EXPECT_TRUE(populate_pages({}));
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), before.begin()));
}

TEST(PopulatePages, MemoryGivenBackIsAFailureNotACrash) {
  const std::size_t size = 64 * 1024;
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(p, MAP_FAILED);
  ASSERT_EQ(::munmap(p, size), 0);
  EXPECT_FALSE(populate_pages(std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(p), size)));
}

// The warmer runs beside writers and readers of its buffers and changes nothing; a buffer it cannot
// warm ends its warm-up without harm; a second start and the destructor wait for the one before.
TEST(PageWarmer, WarmsBesideWritersAndEndsOnFailure) {
  ZeroedBytes image = ZeroedBytes::try_allocate(4 * 1024 * 1024 + 4096, PageSize::Large);
  std::vector<std::uint32_t> frame(1024 * 768);
  void* gone = ::mmap(nullptr, 1 << 20, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(gone, MAP_FAILED);
  ASSERT_EQ(::munmap(gone, 1 << 20), 0);
  {
    PageWarmer warmer;
    ASSERT_TRUE(warmer.start(
        {std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(gone), 1 << 20), image,
         std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(frame.data()), frame.size() * 4)}));
    for (std::size_t i = 0; i < image.size(); i += 4096) image[i] = 0x5A;
    for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<std::uint32_t>(i);
    ASSERT_TRUE(warmer.start({image}));
    warmer.wait();
    warmer.wait();
    ASSERT_TRUE(warmer.start({image}));
  }
  for (std::size_t i = 0; i < image.size(); ++i) ASSERT_EQ(image[i], i % 4096 == 0 ? 0x5A : 0) << i;
  for (std::size_t i = 0; i < frame.size(); ++i) ASSERT_EQ(frame[i], i) << i;
}

// Pages of `bytes` in memory now.
std::size_t resident_pages(const ZeroedBytes& bytes) {
  const std::size_t page = 4096;
  std::vector<unsigned char> in((bytes.size() + page - 1) / page);
  if (::mincore(const_cast<std::uint8_t*>(bytes.data()), bytes.size(), in.data()) != 0) return 0;
  return static_cast<std::size_t>(std::count_if(in.begin(), in.end(), [](unsigned char c) { return c & 1; }));
}

// A stopped warm-up ends without warming all it was given (a buffer of half a gigabyte takes far
// longer to warm than a stop takes to arrive), and the next start warms everything again.
TEST(PageWarmer, StopEndsTheWarmUpAndTheNextStartWarmsAgain) {
  const ZeroedBytes big = ZeroedBytes::try_allocate(std::size_t{512} << 20);
  const ZeroedBytes small = ZeroedBytes::try_allocate(std::size_t{4} << 20);
  ASSERT_FALSE(big.empty() || small.empty());
  if (!populate_pages(small)) GTEST_SKIP() << "this system cannot populate pages";
  const ZeroedBytes fresh = ZeroedBytes::try_allocate(std::size_t{4} << 20);
  ASSERT_EQ(resident_pages(fresh), 0u);
  PageWarmer warmer;
  ASSERT_TRUE(warmer.start({big}));
  warmer.stop();
  warmer.wait();
  EXPECT_LT(resident_pages(big), big.size() / 4096);
  ASSERT_TRUE(warmer.start({fresh}));
  warmer.wait();
  EXPECT_EQ(resident_pages(fresh), fresh.size() / 4096);
}

TEST(ZeroedBytes, EmptyAndImpossibleSizes) {
  EXPECT_TRUE(ZeroedBytes(0).empty());
  EXPECT_TRUE(ZeroedBytes::try_allocate(0).empty());
  // More than the address space: the non-throwing form reports it as an empty buffer.
  EXPECT_TRUE(ZeroedBytes::try_allocate(~std::size_t{0} - 4095).empty());
  EXPECT_THROW(ZeroedBytes(~std::size_t{0} - 4095), std::bad_alloc);
}

}  // namespace
}  // namespace tessel::core
