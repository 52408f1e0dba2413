#include "tessel/async/handler_memory.hpp"

#include <gtest/gtest.h>

#include <boost/asio/associated_allocator.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <memory>
#include <thread>
#include <type_traits>

namespace tessel::async {
namespace {

TEST(HandlerMemory, AFreedBlockServesTheNextRequestItFits) {
  // On a thread of its own: the cache starts empty there, whatever the tests before left in this one's.
  std::thread([] {
    HandlerAllocator<std::byte> alloc;
    std::byte* first = alloc.allocate(200);
    alloc.deallocate(first, 200);
    // Smaller: the same block again. Larger than it holds: another one.
    std::byte* again = alloc.allocate(120);
    EXPECT_EQ(again, first);
    std::byte* larger = alloc.allocate(1000);
    EXPECT_NE(larger, first);
    alloc.deallocate(larger, 1000);
    alloc.deallocate(again, 120);
    // Both are kept: the next two requests that fit take them, in either order.
    std::byte* a = alloc.allocate(150);
    std::byte* b = alloc.allocate(150);
    EXPECT_TRUE((a == first && b == larger) || (a == larger && b == first));
    alloc.deallocate(a, 150);
    alloc.deallocate(b, 150);
  }).join();
}

struct OwnAllocatorHandler {
  using allocator_type = std::allocator<int>;
  allocator_type get_allocator() const { return {}; }
  void operator()() {}
};

TEST(HandlerMemory, AHandlerWithAnAllocatorOfItsOwnKeepsIt) {
  auto plain = recycled_handler([] {});
  static_assert(std::is_same_v<boost::asio::associated_allocator_t<decltype(plain)>, HandlerAllocator<void>>);
  auto own = recycled_handler(OwnAllocatorHandler{});
  static_assert(std::is_same_v<boost::asio::associated_allocator_t<decltype(own)>, std::allocator<int>>);

  // A handler with the cache's allocator runs as any other.
  boost::asio::io_context io;
  int runs = 0;
  for (int i = 0; i < 3; ++i) boost::asio::post(io, recycled_handler([&runs] { ++runs; }));
  io.run();
  EXPECT_EQ(runs, 3);
}

}  // namespace
}  // namespace tessel::async
