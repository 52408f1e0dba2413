// Fast-path input: event bytes, the header's count and length forms, and the event-count limits.
#include "tessel/pdu/input/fast_path.hpp"

#include <gtest/gtest.h>

#include "tessel/core/encode.hpp"
#include "tessel/pdu/basic_output/test_helpers.hpp"

namespace tessel::pdu::input {
namespace {

using namespace tessel::pdu::testing;
using E = FastPathInputEvent;

// Builds, encodes and returns the bytes of one PDU for the tests below. It also compares size()
// with the bytes written, so each event list passed through it checks that the size calculation
// and the encoder agree.
Bytes encode_events(std::vector<E> events) {
  auto input = FastPathInput::create(std::move(events));
  EXPECT_TRUE(input);
  auto out = core::encode_vec(*input);
  EXPECT_TRUE(out) << out.error().debug();
  EXPECT_EQ(out->size(), input->size());
  return *out;
}

// With one event the first byte is 1 << 2 = 0x04 and the second is the length of the whole PDU.
// The third is the event header, with the event code in the top three bits and the flags in the
// low five. The Unicode case gives 4 << 5 | 0x01 = 0x81 and the synchronize case 3 << 5 | 0x06 =
// 0x66. For wide flags, 0xE1 is masked to 0x01 and gives 0x61.
TEST(FastPathInput, SingleEvents) {
  using fast_path::KeyboardFlags;
  using fast_path::SynchronizeFlags;
  struct Case {
    const char* what;
    E event;
    Bytes bytes;
  };
  const Case cases[] = {
      {"key", E{E::KeyboardEvent{KeyboardFlags::RELEASE | KeyboardFlags::EXTENDED, 0x1D}}, {0x04, 0x04, 0x03, 0x1D}},
      {"unicode", E{E::UnicodeKeyboardEvent{KeyboardFlags::RELEASE, 0x0416}}, {0x04, 0x05, 0x81, 0x16, 0x04}},
      {"mouse", E{MousePdu{PointerFlags::MOVE, 0, 100, 200}}, {0x04, 0x09, 0x20, 0x00, 0x08, 0x64, 0x00, 0xC8, 0x00}},
      {"mouse x",
       E{MouseXPdu{PointerXFlags::DOWN | PointerXFlags::BUTTON2, 1, 2}},
       {0x04, 0x09, 0x40, 0x02, 0x80, 0x01, 0x00, 0x02, 0x00}},
      {"relative",
       E{MouseRelPdu{PointerRelFlags::MOVE, -5, 3}},
       {0x04, 0x09, 0xA0, 0x00, 0x08, 0xFB, 0xFF, 0x03, 0x00}},
      {"qoe", E{E::QoeEvent{1}}, {0x04, 0x07, 0xC0, 0x01, 0x00, 0x00, 0x00}},
      {"sync", E{E::SyncEvent{SynchronizeFlags::NUM_LOCK | SynchronizeFlags::CAPS_LOCK}}, {0x04, 0x03, 0x66}},
      // Flag bits beyond the five of the event header stay out of the event code.
      {"wide flags", E{E::SyncEvent{SynchronizeFlags(0xE1)}}, {0x04, 0x03, 0x61}},
  };
  for (const Case& k : cases) EXPECT_EQ(encode_events({k.event}), k.bytes) << k.what;
}

// Fifteen is the largest count that fits the four bits above the low two of the first byte, so the
// PDU takes 1 + 1 + 15 = 17 bytes. With sixteen events those bits are 0 and the count follows the
// length as a byte of its own: 1 + 1 + 1 + 16 = 19.
TEST(FastPathInput, CountInHeaderOrOwnByte) {
  const E sync{E::SyncEvent{}};
  const Bytes fifteen = encode_events(std::vector<E>(15, sync));
  EXPECT_EQ(fifteen.size(), 17u);
  EXPECT_EQ(fifteen[0], 15 << 2);
  EXPECT_EQ(fifteen[1], 17);
  EXPECT_EQ(fifteen[2], 0x60);  // first event, no count byte

  const Bytes sixteen = encode_events(std::vector<E>(16, sync));
  EXPECT_EQ(sixteen.size(), 19u);
  EXPECT_EQ(sixteen[0], 0);
  EXPECT_EQ(sixteen[1], 19);
  EXPECT_EQ(sixteen[2], 16);
  EXPECT_EQ(sixteen[3], 0x60);
}

TEST(FastPathInput, OneOrTwoByteLength) {
  // 20 events: 14 mouse (98 bytes) + 5 QoE (25) + one more of 2 or 1 bytes.
  auto batch = [](E last) {
    std::vector<E> events(14, E{MousePdu{}});
    events.insert(events.end(), 5, E{E::QoeEvent{}});
    events.push_back(last);
    return events;
  };
  // A one-byte length would make the PDU 1 + 1 + 1 + 125 = 128 bytes, which no longer fits seven
  // bits. The length therefore takes two bytes, high byte first with the top bit as marker, and
  // counts its own extra byte: 129 is sent as 0x80 0x81.
  const Bytes long_form = encode_events(batch(E{E::KeyboardEvent{}}));  // data 125
  ASSERT_EQ(long_form.size(), 129u);
  EXPECT_EQ((Bytes{long_form[0], long_form[1], long_form[2], long_form[3]}), (Bytes{0x00, 0x80, 0x81, 20}));
  // One byte less of data gives 127 = 0x7F, the largest length the one-byte form can hold.
  const Bytes short_form = encode_events(batch(E{E::SyncEvent{}}));  // data 124
  ASSERT_EQ(short_form.size(), 127u);
  EXPECT_EQ((Bytes{short_form[0], short_form[1], short_form[2]}), (Bytes{0x00, 0x7F, 20}));
}

TEST(FastPathInput, EventCountLimits) {
  const E key{E::KeyboardEvent{}};
  EXPECT_TRUE(fails_invalid(FastPathInput::create({}), "nEvents", "invalid number of input events"));
  auto too_many = FastPathInput::create(std::vector<E>(256, key));
  EXPECT_TRUE(fails_invalid(too_many, "nEvents", "invalid number of input events"));
  EXPECT_STREQ(too_many.error().context(), "tessel_pdu::input::fast_path::FastPathInput::new");
  // The count is checked on the list, before there is a cursor, so the error has no byte offset.
  EXPECT_FALSE(too_many.error().kind().get<core::InvalidField>()->offset);

  EXPECT_EQ(encode_events({key}).size(), 4u);
  const Bytes most = encode_events(std::vector<E>(255, key));
  // The 255 key events take two bytes each, and the total of 514 = 0x0202 is sent as 0x82 0x02
  // with the marker bit set.
  ASSERT_EQ(most.size(), 1 + 2 + 1 + 510u);
  EXPECT_EQ((Bytes{most[0], most[1], most[2], most[3]}), (Bytes{0x00, 0x82, 0x02, 0xFF}));
}

TEST(FastPathInput, EncodeErrors) {
  auto input = FastPathInput::create({E{MousePdu{}}});
  ASSERT_TRUE(input);
  // The PDU needs 2 header bytes and 7 event bytes. One byte too few must fail before anything is
  // written, hence the position of 0.
  Bytes small(8);
  core::WriteCursor w(small);
  EXPECT_TRUE(fails_short(input->encode(w), 8, 9));
  EXPECT_EQ(w.pos(), 0u);

  // Moving empties the source's vector, so an input without events can exist although create
  // refuses one. The encoder needs its own check for that case.
  FastPathInput taken = std::move(*input);
  Bytes out(16);
  core::WriteCursor w2(out);
  auto empty = input->encode(w2);  // NOLINT(bugprone-use-after-move): the moved-from input is empty
  ASSERT_FALSE(empty);
  ASSERT_TRUE(empty.error().kind().is<core::Other>());
  EXPECT_STREQ(empty.error().kind().get<core::Other>()->description, "Empty fast-path input");

  // A length that the 15-bit field cannot carry is refused, not wrapped into the marker bit.
  const FastPathInputHeader huge{0x7FFD, 0, 1};
  // Four bytes are enough for the three-byte header, so the failure comes from the length: 0x7FFD
  // + 3 = 0x8000 needs a sixteenth bit. One data byte less gives 0x7FFF, which is accepted below.
  Bytes hdr(4);
  core::WriteCursor wh(hdr);
  auto h = huge.encode(wh);
  EXPECT_TRUE(fails_invalid(h, "len", "too many elements"));
  EXPECT_EQ(h.error().kind().get<core::InvalidField>()->offset, 1u);
  EXPECT_NE(h.error().source(), nullptr);
  EXPECT_TRUE(core::encode_vec(FastPathInputHeader{0x7FFC, 0, 1}));
}

}  // namespace
}  // namespace tessel::pdu::input
