// The wrapping of outgoing clipboard messages.
#include "tessel/cliprdr/cliprdr.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tessel/cliprdr/stub.hpp"
#include "tessel/cliprdr/test_channel.hpp"
#include "tessel/core/encode.hpp"

namespace tessel::cliprdr {
namespace {

// The first message has no body and fits in one chunk, the second has to be split, so the flag is
// checked on a whole message as well as on the first, middle and last pieces.
TEST(IntoCliprdrMessage, EveryChunkShowsTheProtocol) {
  std::vector<svc::SvcMessage> messages;
  messages.push_back(into_cliprdr_message(MonitorReady{}));
  messages.push_back(into_cliprdr_message(
      FileContentsResponse{false, 3, pdu::MaybeOwnedBytes::owned(std::vector<std::uint8_t>(4000, 7))}));
  EXPECT_EQ(messages[1].flags, svc::ChannelFlags::SHOW_PROTOCOL);
  // 4012 is the 8-byte message header, the 4-byte stream id and the 4000 data bytes.
  EXPECT_EQ(messages[1].encode_unframed_pdu().value().size(), 4012u);

  // The messages are moved from here, so the checks on messages[1] have to come first.
  const auto chunks = svc::ChunkProcessor::chunkify(std::move(messages), 1600).value();
  ASSERT_EQ(chunks.size(), 4u);  // one, then three
  for (const auto& chunk : chunks) {
    // Each chunk opens with two 32-bit fields, the length and then the flags; the length has to be
    // read past to reach the 0x10 bit of SHOW_PROTOCOL.
    core::ReadCursor cursor(chunk);
    cursor.read_u32();  // length
    EXPECT_EQ(cursor.read_u32() & 0x10, 0x10u);
  }
}

}  // namespace
}  // namespace tessel::cliprdr

namespace tessel::cliprdr {
namespace {

using namespace testing;

// Only the last letter's case keeps the first name from being the file-list name, and two entries
// carry the real one. Expecting 0xC0BB therefore shows both that the match is case-sensitive and
// that the first of several matches wins.
FormatList file_format_list() {
  const std::vector<ClipboardFormat> formats{
      {ClipboardFormatId{0xC0AA}, ClipboardFormatName{"FileGroupDescriptorw"}},
      {ClipboardFormatId{0xC0BB}, ClipboardFormatName::file_list()},
      {ClipboardFormatId{0xC0CC}, ClipboardFormatName::file_list()},
  };
  return FormatList::new_unicode(formats, true).value();
}

TEST(Cliprdr, OpeningAndTheStubsCapabilities) {
  auto stub = Cliprdr::with_all_config(StubClipboard::backend_factory()->build_cliprdr_backend(),
                                       std::chrono::seconds(60), std::chrono::seconds(7200), std::chrono::seconds(60));
  EXPECT_EQ(stub->capabilities(), Capabilities::new_(ClipboardProtocolVersion::V2, Flags(0x02)));
  EXPECT_EQ(stub->channel_name().as_str(), "cliprdr");
  EXPECT_EQ(stub->channel_options(), svc::ChannelOptions::COMPRESS_RDP);
  EXPECT_TRUE(stub->start().value().empty());

  // The channel is built with 0x3C and the server sends 0x16. Bits 0x08 and 0x20 drop out because
  // the server lacks them, 0x02 is in the result although 0x3C does not hold it, and the version
  // falls to the server's V1.
  Channel c(Flags(0x3C));
  EXPECT_EQ(c.take_calls(), std::vector<std::string>{"client_capabilities"});
  EXPECT_TRUE(c.process(Capabilities::new_(ClipboardProtocolVersion::V1, Flags(0x16))).empty());
  EXPECT_EQ(c.cliprdr->capabilities(), Capabilities::new_(ClipboardProtocolVersion::V1, Flags(0x16)));
  EXPECT_TRUE(c.process(MonitorReady{}).empty());
  EXPECT_EQ(c.cliprdr->state(), CliprdrState::Initialization);
  EXPECT_TRUE(c.process(FormatListResponse::Ok).empty());
  EXPECT_EQ(c.cliprdr->state(), CliprdrState::Ready);
  // Once Ready, further responses are still reported to the back end, but on_ready is not repeated
  // and a Fail does not take the state back.
  EXPECT_TRUE(c.process(FormatListResponse::Ok).empty());
  EXPECT_TRUE(c.process(FormatListResponse::Fail).empty());
  EXPECT_EQ(c.cliprdr->state(), CliprdrState::Ready);
  EXPECT_EQ(c.take_calls(),
            (std::vector<std::string>{"negotiated USE_LONG_FORMAT_NAMES | STREAM_FILECLIP_ENABLED | CAN_LOCK_CLIPDATA",
                                      "on_request_format_list", "on_ready", "on_format_list_response true",
                                      "on_format_list_response true", "on_format_list_response false"}));

  // A message that does not decode is an error and changes nothing.
  auto bad = c.cliprdr->process(V{12, 0, 0, 0, 0, 0, 0, 0});
  // The type is the first two bytes, little-endian: 12, one past the last clipboard message type.
  // The length field is 0, so the type alone makes the decode fail.
  ASSERT_FALSE(bad);
  EXPECT_EQ(error::report(bad.error()),
            "[Cliprdr::process] decode error, caused by: [ClipboardPdu::decode] invalid `msgType` at offset 0: "
            "unknown clipboard PDU type");
}

TEST(Cliprdr, FormatListTakesAndExpiresLocks) {
  Channel c(Flags(0x10));
  // Before Ready the file-list format is noted but no lock is taken.
  {
    // This channel gets its capabilities but no accepted format list, so it stays in
    // Initialization; locking is negotiated, which leaves the state as the reason no Lock message
    // follows.
    Channel early(Flags(0x10));
    early.process(Capabilities::new_(ClipboardProtocolVersion::V2, Flags(0x12)));
    EXPECT_EQ(early.process(file_format_list()), std::vector<V>{bytes_of(FormatListResponse::Ok)});
    EXPECT_EQ(early.cliprdr->remote_file_list_format_id(), ClipboardFormatId{0xC0BB});
  }
  c.open(Flags(0x12));
  // The Format List response goes out before the Lock message, and clip data ids start at 1.
  EXPECT_EQ(c.process(file_format_list()),
            (std::vector<V>{bytes_of(FormatListResponse::Ok), bytes_of(LockClipdata{{1}})}));
  EXPECT_EQ(c.cliprdr->current_lock_id(), 1u);
  EXPECT_EQ(c.process(file_format_list()),
            (std::vector<V>{bytes_of(FormatListResponse::Ok), bytes_of(LockClipdata{{2}})}));
  // The superseded lock is only marked with the clock's reading and stays in the map. No Unlock
  // was sent for it above; releasing it is left to drive_timeouts.
  EXPECT_EQ(c.cliprdr->outgoing_locks().at(1).state.expired_at_ms, 1000u);
  EXPECT_TRUE(c.cliprdr->outgoing_locks().at(2).state.is_active());
  // Expiry is reported before the new copy, so the back end hears that its old lock is stale
  // before it learns of the new formats. The first list had no lock to expire.
  EXPECT_EQ(c.take_calls(), (std::vector<std::string>{"on_remote_copy 3", "on_locks_expired 1", "on_remote_copy 3"}));

  // A list without the file-list format: the current lock expires, none is taken.
  EXPECT_EQ(c.process(FormatList::new_unicode({}, true).value()), std::vector<V>{bytes_of(FormatListResponse::Ok)});
  EXPECT_FALSE(c.cliprdr->current_lock_id());
  EXPECT_FALSE(c.cliprdr->remote_file_list_format_id());
  EXPECT_EQ(c.take_calls(), (std::vector<std::string>{"on_locks_expired 1", "on_remote_copy 0"}));
  // Nothing left active: nothing reported.
  c.process(FormatList::new_unicode({}, true).value());
  EXPECT_EQ(c.take_calls(), (std::vector<std::string>{"on_remote_copy 0"}));

  // A list whose names do not decode is an error, after the locks were expired; no response.
  V bad_list = bytes_of(FormatList{false, pdu::MaybeOwnedBytes::owned({1, 0, 0, 0, 0x00, 0xD8, 0, 0})});
  // The body is format id 1 followed by the UTF-16 unit 0xD800, a high surrogate with no low half,
  // and a terminator. The message itself decodes; reading the names is what fails.
  EXPECT_FALSE(c.cliprdr->process(bad_list));
}

TEST(Cliprdr, ServerRequestsWithoutLocalData) {
  Channel c(Flags(0x04));
  c.open(Flags(0x04));
  // Without STREAM_FILECLIP_ENABLED, or without a file list, a file request fails at once.
  const FileContentsRequest request{5, 0, FileContentsFlags::SIZE, 0, 8, std::nullopt};
  // A second channel with no flags covers the missing capability, while `c` has file streaming
  // negotiated but was never given local files. Both must answer with an error under the request's
  // own stream id, 5.
  Channel plain;
  plain.open(Flags());
  EXPECT_EQ(plain.process(request), std::vector<V>{bytes_of(FileContentsResponse::new_error(5))});
  EXPECT_EQ(c.process(request), std::vector<V>{bytes_of(FileContentsResponse::new_error(5))});

  // The channel has no answer of its own for text, so it passes the request on and sends nothing;
  // the data would come later through submit_format_data.
  EXPECT_TRUE(c.process(FormatDataRequest{ClipboardFormatId::CF_UNICODETEXT}).empty());
  // A response nobody awaits reaches the back end as it is, owning its bytes.
  EXPECT_TRUE(c.process(FormatDataResponse::new_unicode_string("hi")).empty());
  // An answer to a file request never sent is dropped.
  EXPECT_TRUE(c.process(FileContentsResponse::new_size_response(9, 1)).empty());
  // With no local file list there is nothing to pin, so the map stays empty, yet the back end is
  // still told of the lock and the unlock.
  EXPECT_TRUE(c.process(LockClipdata{{4}}).empty());
  EXPECT_TRUE(c.process(UnlockClipdata{{4}}).empty());
  EXPECT_TRUE(c.cliprdr->locked_file_lists().empty());
  EXPECT_TRUE(c.process(ClientTemporaryDirectory::new_("C:\\x").value()).empty());
  // "hi" counts 6 bytes: two UTF-16 units and the terminator. The unrequested file answer for
  // stream 9 and the temporary directory leave no call here.
  EXPECT_EQ(c.take_calls(),
            (std::vector<std::string>{"on_format_data_request 13",
                                      "on_format_data_response FormatDataResponse { is_error: false, data: <6 bytes> }",
                                      "on_lock 4", "on_unlock 4"}));
}

}  // namespace
}  // namespace tessel::cliprdr
