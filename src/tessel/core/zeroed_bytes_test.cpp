#include "tessel/core/zeroed_bytes.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <new>
#include <utility>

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

TEST(ZeroedBytes, EmptyAndImpossibleSizes) {
  EXPECT_TRUE(ZeroedBytes(0).empty());
  EXPECT_TRUE(ZeroedBytes::try_allocate(0).empty());
  // More than the address space: the non-throwing form reports it as an empty buffer.
  EXPECT_TRUE(ZeroedBytes::try_allocate(~std::size_t{0} - 4095).empty());
  EXPECT_THROW(ZeroedBytes(~std::size_t{0} - 4095), std::bad_alloc);
}

}  // namespace
}  // namespace tessel::core
