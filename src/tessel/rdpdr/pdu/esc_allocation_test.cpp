// A smart-card call whose counts announce far more than the message holds fails without any large
// allocation: every count is compared with the bytes left before anything is copied or reserved.
// The program's global operator new is replaced here to record the largest request made while a
// decode runs.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "tessel/rdpdr/pdu/esc.hpp"

namespace {

std::atomic<bool> g_watching{false};
std::atomic<std::size_t> g_largest{0};

}  // namespace

// g++ cannot tell that the delete below pairs with this new, hence the silenced warning.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
  if (g_watching.load(std::memory_order_relaxed)) {
    std::size_t seen = g_largest.load(std::memory_order_relaxed);
    while (size > seen && !g_largest.compare_exchange_weak(seen, size, std::memory_order_relaxed)) {
    }
  }
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace tessel::rdpdr {
namespace {

using Buf = std::vector<std::uint8_t>;

Buf le32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 24)};
}
Buf cat(std::initializer_list<Buf> parts) {
  Buf out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

TEST(ScardCallAllocation, HugeCountsFailWithoutALargeAllocation) {
  const Buf headers = {0x01, 0x10, 0x08, 0x00, 0xCC, 0xCC, 0xCC, 0xCC, 0, 0, 0, 0, 0, 0, 0, 0};
  const Buf ctx_ptr = cat({le32(4), le32(0x20000)});
  const Buf ctx_value = cat({le32(4), le32(0x04030201)});
  const Buf handle_ptr = cat({ctx_ptr, le32(4), le32(0x20004)});
  const Buf handle_value = cat({ctx_value, le32(4), le32(0xDDCCBBAA)});
  const std::uint32_t huge = 0xFFFFFFF0;

  struct Case {
    const char* name;
    ScardIoCtlCode code;
    Buf bytes;
  };
  const std::vector<Case> cases = {
      {"Transmit send buffer", ScardIoCtlCode::Transmit,
       cat({headers, handle_ptr, le32(0), le32(0), le32(0), le32(huge), le32(0x20008), le32(0), le32(0), le32(0),
            handle_value, le32(huge), Buf(8, 0x41)})},
      {"Transmit send PCI extra bytes", ScardIoCtlCode::Transmit,
       cat({headers, handle_ptr, le32(0), le32(huge), le32(0x20008), le32(0), le32(0x2000C), le32(0), le32(0), le32(0),
            handle_value, le32(huge), Buf(8, 0x41)})},
      {"GetStatusChange states", ScardIoCtlCode::GetStatusChangeW,
       cat({headers, ctx_ptr, le32(0), le32(huge), le32(0x20004), ctx_value, le32(huge), le32(0x20008), Buf(48, 0)})},
      {"WriteCache data", ScardIoCtlCode::WriteCacheA,
       cat({headers, le32(0x20000), le32(4), le32(0x20004), le32(0x20008), le32(0), le32(huge), le32(0x2000C), le32(2),
            le32(0), le32(2), Buf{0x4C, 0, 0, 0}, ctx_value, Buf(16, 0), le32(huge), Buf(8, 0x41)})},
      {"Control in-buffer", ScardIoCtlCode::Control,
       cat({headers, handle_ptr, le32(0), le32(66560), le32(0x20008), le32(0), le32(0), handle_value, le32(66560),
            Buf(8, 0x41)})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core::ReadCursor cursor{core::Bytes(c.bytes)};
    g_largest = 0;
    g_watching = true;
    auto call = ScardCall::decode(c.code, cursor);
    g_watching = false;
    ASSERT_FALSE(call.has_value()) << call->debug();
    EXPECT_NE(call.error().kind().get<core::NotEnoughBytes>(), nullptr);
    EXPECT_LT(g_largest.load(), 4096u);
  }
}

}  // namespace
}  // namespace tessel::rdpdr
