// The wrapping of outgoing clipboard messages.
#include "tessel/cliprdr/cliprdr.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace tessel::cliprdr {
namespace {

TEST(IntoCliprdrMessage, EveryChunkShowsTheProtocol) {
  std::vector<svc::SvcMessage> messages;
  messages.push_back(into_cliprdr_message(MonitorReady{}));
  messages.push_back(into_cliprdr_message(
      FileContentsResponse{false, 3, pdu::MaybeOwnedBytes::owned(std::vector<std::uint8_t>(4000, 7))}));
  EXPECT_EQ(messages[1].flags, svc::ChannelFlags::SHOW_PROTOCOL);
  EXPECT_EQ(messages[1].encode_unframed_pdu().value().size(), 4012u);

  const auto chunks = svc::ChunkProcessor::chunkify(std::move(messages), 1600).value();
  ASSERT_EQ(chunks.size(), 4u);  // one, then three
  for (const auto& chunk : chunks) {
    core::ReadCursor cursor(chunk);
    cursor.read_u32();  // length
    EXPECT_EQ(cursor.read_u32() & 0x10, 0x10u);
  }
}

}  // namespace
}  // namespace tessel::cliprdr
