// The active stage's steady path allocates nothing: frame after frame of fast-path bitmap and
// RemoteFX surface-bits updates, handed to `process` with one reused outputs vector. This file
// replaces the program's global operator new with one that counts.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "tessel/session/active_stage.hpp"
#include "tessel/session/test_support.hpp"

namespace {

std::atomic<std::size_t> g_allocations{0};

}  // namespace

// g++ cannot tell that the delete below pairs with this new, hence the silenced warning.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace tessel::session {
namespace {

using namespace testing;

Bytes frame_marker(std::uint16_t action, std::uint32_t id) {
  Bytes out;
  put_u16(out, 0x0004);
  put_u16(out, action);
  put_u32(out, id);
  return out;
}

// A RemoteFX stream surface bits command at the top left corner, between frame markers.
Bytes rfx_commands(const Bytes& messages) {
  Bytes out = frame_marker(0, 3);
  put_u16(out, 0x0006);
  for (std::uint16_t v : {0, 0, 200, 136}) put_u16(out, v);
  out.insert(out.end(), {32, 0, 0, 3});
  put_u16(out, 200);
  put_u16(out, 136);
  put_u32(out, static_cast<std::uint32_t>(messages.size()));
  out.insert(out.end(), messages.begin(), messages.end());
  return cat({out, frame_marker(1, 3)});
}

// A bitmap update of one uncompressed 32-bit rectangle of 4 × 2 pixels.
Bytes bitmap_update() {
  Bytes out;
  put_u16(out, 1);
  put_u16(out, 1);
  for (std::uint16_t v : {8, 4, 11, 5, 4, 2, 32, 0, 32}) put_u16(out, v);
  out.insert(out.end(), 32, 0x7F);
  return out;
}

TEST(ActiveStageAllocations, SteadyFastPathFramesAllocateNothing) {
  const Bytes rfx = read_file(std::string(TESSEL_TESTDATA_DIR) + "/rfx_rlgr1_200x136.rfx");
  ASSERT_FALSE(rfx.empty());
  const Bytes commands = rfx_commands(rfx);
  // The surface bits come in three fragments, as a server sends a large update.
  const std::size_t third = commands.size() / 3;
  const std::vector<Bytes> frame{
      fp_pdu(fp_update(4, 2, Bytes(commands.begin(), commands.begin() + third))),
      fp_pdu(fp_update(4, 3, Bytes(commands.begin() + third, commands.begin() + 2 * third))),
      fp_pdu(fp_update(4, 1, Bytes(commands.begin() + 2 * third, commands.end()))),
      fp_pdu(fp_update(1, 0, bitmap_update())),
  };

  ActiveStage stage = ActiveStageBuilder{{}, 1007, 1003, std::nullopt, 0x10000, std::nullopt, true, false}.build();
  DecodedImage image = make_image(256, 256);
  std::vector<ActiveStageOutput> outputs;
  std::vector<std::size_t> allocations;
  // Two frames warm the buffers up (the clip region's two vectors take turns).
  for (int round = 0; round < 4; ++round) {
    const std::size_t before = g_allocations.load();
    for (std::size_t i = 0; i < frame.size(); ++i) {
      ASSERT_TRUE(stage.process(image, Action::FastPath, frame[i], outputs));
      // The last fragment completes the frame: its acknowledgement and what it drew.
      if (i == 2) {
        ASSERT_EQ(outputs.size(), 2u);
        EXPECT_FALSE(outputs[0].get<ActiveStageOutput::ResponseFrame>()->bytes.empty());
        EXPECT_EQ(outputs[1].get<ActiveStageOutput::GraphicsUpdate>()->rectangle,
                  (InclusiveRectangle{{0, 0, 199, 135}}));
      }
    }
    allocations.push_back(g_allocations.load() - before);
  }
  EXPECT_EQ(allocations[2], 0u);
  EXPECT_EQ(allocations[3], 0u);

  // The last frame's outputs are as the by-value form gives them: its response frame (empty for a
  // bitmap update) and the rectangle drawn.
  const InclusiveRectangle drawn{{8, 4, 11, 5}};
  EXPECT_EQ(outputs, (std::vector<ActiveStageOutput>{{ActiveStageOutput::ResponseFrame{}},
                                                     {ActiveStageOutput::GraphicsUpdate{drawn}}}));
  EXPECT_EQ(stage.process(image, Action::FastPath, frame.back()).value(), outputs);
}

}  // namespace
}  // namespace tessel::session
