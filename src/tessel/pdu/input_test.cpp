// Slow-path input events (every kind round-trips, unknown types, the unused event) and the wheel
// field of the pointer event body.
#include "tessel/pdu/input.hpp"

#include <gtest/gtest.h>

#include "tessel/core/decode.hpp"
#include "tessel/core/encode.hpp"
#include "tessel/pdu/basic_output/test_helpers.hpp"

namespace tessel::pdu::input {
namespace {

using namespace tessel::pdu::testing;

TEST(InputEventPdu, EveryKindRoundTrips) {
  const InputEventPdu pdu{{
      InputEvent{SyncPdu{sync::SynchronizeFlags::NUM_LOCK | sync::SynchronizeFlags(0x100)}},
      InputEvent{UnusedPdu{}},
      InputEvent{ScanCodePdu{scan_code::KeyboardFlags::RELEASE | scan_code::KeyboardFlags::EXTENDED, 0x1D}},
      InputEvent{UnicodePdu{unicode::KeyboardFlags::RELEASE, 0x20AC}},
      InputEvent{MousePdu{PointerFlags(0x0388), -120, 1, 2}},  // flags as decoded: the whole word
      InputEvent{MouseXPdu{PointerXFlags::DOWN | PointerXFlags::BUTTON1, 3, 4}},
      InputEvent{MouseRelPdu{PointerRelFlags::MOVE, -7, 9}},
  }};
  auto bytes = core::encode_vec(pdu);
  ASSERT_TRUE(bytes) << bytes.error().debug();
  ASSERT_EQ(bytes->size(), 4 + 7 * 12u);
  // Header, then the scan-code event: eventTime 0, messageType 4, flags, key code, pad.
  EXPECT_EQ((Bytes(bytes->begin(), bytes->begin() + 4)), (Bytes{7, 0, 0, 0}));
  EXPECT_EQ((Bytes(bytes->begin() + 28, bytes->begin() + 40)), (Bytes{0, 0, 0, 0, 4, 0, 0, 0x81, 0x1D, 0, 0, 0}));
  // The synchronize event: pad, then the 32-bit toggle flags.
  EXPECT_EQ((Bytes(bytes->begin() + 10, bytes->begin() + 16)), (Bytes{0, 0, 0x02, 0x01, 0, 0}));
  auto back = core::decode<InputEventPdu>(*bytes);
  ASSERT_TRUE(back) << back.error().debug();
  EXPECT_EQ(*back, pdu);
}

TEST(InputEventPdu, EmptyListAndEventTime) {
  EXPECT_EQ(*core::encode_vec(InputEventPdu{}), (Bytes{0, 0, 0, 0}));
  auto empty = core::decode<InputEventPdu>(Bytes{0, 0, 0, 0});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->events.empty());

  // eventTime is ignored; the unused event's bytes are skipped whatever they hold.
  const Bytes in{2, 0, 0,    0,    0x78, 0x56, 0x34, 0x12, 2, 0, 1, 2, 3, 4,
                 5, 6, 0xFF, 0xFF, 0xFF, 0xFF, 0,    0,    0, 0, 1, 0, 0, 0};
  auto pdu = core::decode<InputEventPdu>(in);
  ASSERT_TRUE(pdu) << pdu.error().debug();
  ASSERT_EQ(pdu->events.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<UnusedPdu>(pdu->events[0].value));
  EXPECT_EQ(std::get<SyncPdu>(pdu->events[1].value).flags, sync::SynchronizeFlags::SCROLL_LOCK);
  auto out = core::encode_vec(*pdu);
  ASSERT_TRUE(out);
  EXPECT_EQ((Bytes(out->begin() + 4, out->begin() + 16)), (Bytes{0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0}))
      << "eventTime and the unused body are written as 0";
}

TEST(InputEventPdu, Errors) {
  for (std::uint8_t t : {0x01, 0x03}) {
    auto r = core::decode<InputEvent>(Bytes{0, 0, 0, 0, t, 0, 0, 0, 0, 0, 0, 0});
    EXPECT_TRUE(fails_invalid(r, "eventType", "invalid input event type"));
    EXPECT_EQ(r.error().kind().get<core::InvalidField>()->offset, 6u);
  }
  EXPECT_TRUE(fails_short(core::decode<InputEvent>(Bytes(5, 0)), 5, 6));
  auto short_body = core::decode<InputEvent>(Bytes{0, 0, 0, 0, 0, 0, 1, 2, 3});
  EXPECT_TRUE(fails_short(short_body, 3, 6));
  EXPECT_STREQ(short_body.error().context(), "tessel_pdu::input::sync::SyncPdu::decode");
  EXPECT_TRUE(fails_short(core::decode<InputEventPdu>(Bytes{1, 0, 0}), 3, 4));
  // The count promises more events than there are: the first missing one fails the whole list.
  EXPECT_TRUE(fails_short(core::decode<InputEventPdu>(Bytes{0xFF, 0xFF, 0, 0}), 0, 6));

  const InputEventPdu two{{InputEvent{UnusedPdu{}}, InputEvent{UnusedPdu{}}}};
  Bytes small(27);
  core::WriteCursor w(small);
  EXPECT_TRUE(fails_short(two.encode(w), 27, 28));
  Bytes body_room(8);
  core::WriteCursor wb(body_room);
  auto unused = InputEvent{UnusedPdu{}}.encode(wb);
  EXPECT_TRUE(fails_short(unused, 2, 6));
  EXPECT_STREQ(unused.error().context(), "tessel_pdu::input::unused::UnusedPdu::encode");
}

TEST(MousePdu, WheelRotationUnits) {
  struct Case {
    std::uint16_t flags;
    std::int16_t units;
    std::uint16_t word;  // the flags word on the wire
  };
  const Case cases[] = {
      {0x0200, -1, 0x03FF},  {0x0200, 120, 0x0278},  {0x0200, -120, 0x0388},
      {0x0200, 255, 0x02FF}, {0x0200, -256, 0x0300}, {0x0000, 0, 0x0000},
  };
  for (const Case& k : cases) {
    const MousePdu pdu{PointerFlags(k.flags), k.units, 7, 8};
    auto bytes = core::encode_vec(pdu);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(((*bytes)[1] << 8) | (*bytes)[0], k.word) << k.units;
    auto back = core::decode<MousePdu>(*bytes);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->number_of_wheel_rotation_units, k.units);
    EXPECT_EQ(back->flags.bits, k.word);  // the decoded flags keep the whole word
    EXPECT_EQ(back->x_position, 7);
  }
  // Turns beyond the nine-bit field are clamped, never cut to their low bits (+360 would read as +104).
  for (auto [units, word] : {std::pair<std::int16_t, std::uint16_t>{360, 0x02FF}, {-300, 0x0300}, {32767, 0x02FF}}) {
    auto bytes = core::encode_vec(MousePdu{PointerFlags::VERTICAL_WHEEL, units, 0, 0});
    ASSERT_TRUE(bytes);
    EXPECT_EQ(((*bytes)[1] << 8) | (*bytes)[0], word) << units;
  }
  EXPECT_EQ(core::decode<MousePdu>(Bytes{0xFF, 0x01, 0, 0, 0, 0})->number_of_wheel_rotation_units, -1);
  EXPECT_EQ(core::decode<MousePdu>(Bytes{0x88, 0x01, 0, 0, 0, 0})->number_of_wheel_rotation_units, -120);
}

}  // namespace
}  // namespace tessel::pdu::input
