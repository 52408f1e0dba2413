/*
 * Checks the key map, the input translation and the resize clamp. The translated operations are
 * applied to a real Database, and the events it puts in the batch are compared, so these tests
 * also cover how the operations act on keys and buttons already held. The key map is compared with
 * a second table, written as text, so that a slip in one of them shows.
 */
#include "orvex/input_glue.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "orvex/keymap.hpp"

namespace orvex {
namespace {

using namespace tessel::input;
using tessel::pdu::input::MousePdu;
using tessel::pdu::input::PointerFlags;
using KeyboardFlags = tessel::pdu::input::fast_path::KeyboardFlags;

// Builds an expected keyboard event. In the expectations below, 0x01 marks a release and 0x02 an
// extended key, so 0x03 is the release of an extended key.
FastPathInputEvent key(std::uint8_t code, std::uint8_t flags) {
  return {FastPathInputEvent::KeyboardEvent{KeyboardFlags(flags), code}};
}

std::vector<FastPathInputEvent> events(const EventBatch& batch) { return {batch.begin(), batch.end()}; }

// The key map as published: one row per 16 codes, "--" for an unmapped code, "E0xx" for an
// extended one.
constexpr const char* KEY_TABLE[] = {
    "1E 1F 20 21 23 22 2C 2D 2E 2F 56 30 10 11 12 13",
    "15 14 02 03 04 05 07 06 0D 0A 08 0C 09 0B 1B 18",
    "16 1A 17 19 1C 26 24 28 25 27 2B 33 35 31 32 34",
    "0F 39 29 0E -- 01 E05C E05B 2A 3A 38 1D 36 E038 E01D --",
    "68 53 -- 37 -- 4E -- 45 E030 E02E E020 E035 E01C -- 4A 69",
    "6A 59 52 4F 50 51 4B 4C 4D 47 6B 48 49 7D 73 7E",
    "3F 40 41 3D 42 43 7B 57 70 64 67 65 -- 44 E05D 58",
    "-- 66 E052 E047 E049 E053 3E E04F 3C E051 3B E04B E04D E050 E048",
};

// The code is never reset between rows, so a cell's place in the whole table is its macOS key
// code: the first cell of the second row is 0x10.
TEST(KeyMap, EveryMacCodeAgainstTheTable) {
  std::uint16_t code = 0;
  for (const char* row : KEY_TABLE) {
    std::istringstream cells(row);
    for (std::string cell; cells >> cell; ++code) {
      SCOPED_TRACE(code);
      const auto scancode = mac_to_scancode(code);
      if (cell == "--") {
        EXPECT_EQ(scancode, std::nullopt);
        continue;
      }
      const bool extended = cell.starts_with("E0");
      // The E0 prefix is cut off before parsing: "E05C" gives byte 0x5C with the extended mark,
      // "1E" gives 0x1E without it.
      const auto byte = static_cast<std::uint8_t>(std::stoul(extended ? cell.substr(2) : cell, nullptr, 16));
      EXPECT_EQ(scancode, (Scancode{byte, extended}));
    }
  }
  // Seven rows of 16 and one of 15 make 127. This catches a cell lost from or added to the text
  // table, and the codes tested next start right at the end of the map.
  EXPECT_EQ(code, 0x7F);
  for (const std::uint16_t beyond : {0x7F, 0x80, 0xFF, 0xFFFF}) EXPECT_EQ(mac_to_scancode(beyond), std::nullopt);
}

TEST(InputGlue, CallsThatAreIgnored) {
  EXPECT_EQ(key_operation(0x7F, true), std::nullopt);
  // 0x34 lies inside the map but has no scan code, while 0x7F above is the first code past its
  // end; both must be ignored.
  EXPECT_EQ(key_operation(0x34, true), std::nullopt);
  EXPECT_EQ(button_operation(5, true), std::nullopt);
  EXPECT_EQ(button_operation(-1, false), std::nullopt);
  EXPECT_EQ(wheel_operation(true, 0), std::nullopt);
}

// Seven operations give five events, since releasing a button or key that is not held sends
// nothing. The button and wheel events repeat the position 30, 40 from the earlier move.
TEST(InputGlue, CButtonsKeysAndWheelReachTheDatabase) {
  Database db;
  EventBatch out;
  db.apply(move_operation(30, 40), out);
  db.apply(*button_operation(1, true), out);   // right
  db.apply(*button_operation(2, true), out);   // middle
  db.apply(*button_operation(0, false), out);  // left, not held
  db.apply(*key_operation(0x37, true), out);   // Command: left Windows key
  db.apply(*key_operation(0x00, false), out);  // A, not held
  db.apply(*wheel_operation(false, -3), out);
  EXPECT_EQ(events(out), (std::vector<FastPathInputEvent>{
                             {MousePdu{PointerFlags(0x0800), 0, 30, 40}},
                             {MousePdu{PointerFlags(0xA000), 0, 30, 40}},
                             {MousePdu{PointerFlags(0xC000), 0, 30, 40}},
                             key(0x5B, 0x02),
                             {MousePdu{PointerFlags(0x0400), -3, 30, 40}},
                         }));
  EXPECT_TRUE(db.is_button_pressed(MouseButton::Right));
}

// With Control already down, its press in the sequence comes out as a release and a new press, so
// six operations give seven events.
TEST(InputGlue, CtrlAltDelWhileCtrlIsHeld) {
  Database db;
  EventBatch out;
  db.apply(*key_operation(0x3B, true), out);  // the user holds Control
  // Drops the event of the user's own press, leaving only those of the sequence to compare.
  out.clear();
  db.apply(ctrl_alt_del_operations(), out);
  EXPECT_EQ(events(out),
            (std::vector<FastPathInputEvent>{key(0x1D, 0x01), key(0x1D, 0x00), key(0x38, 0x00), key(0x53, 0x02),
                                             key(0x53, 0x03), key(0x38, 0x01), key(0x1D, 0x01)}));
  // The sequence's last release also ends the user's hold in the database, even though no release
  // came from the user.
  EXPECT_FALSE(db.is_key_pressed(Scancode::plain(0x1D)));
}

TEST(InputGlue, ResizeClamp) {
  struct Case {
    std::uint16_t width, height;
    std::uint32_t scale;
    ClampedResize expected;
  };
  // The rows sit on and just beyond the limits. In 201 by 201 only the width is rounded, to 200; a
  // width of 8193 is rounded to 8192 before the clamp sees it; and a scale of 1 stays, as only 0
  // is replaced.
  const Case cases[] = {
      {1001, 150, 0, {1000, 200, 100}},       {9000, 9000, 100, {8192, 8192, 100}}, {201, 201, 125, {200, 201, 125}},
      {199, 8193, 300, {200, 8192, 300}},     {8193, 200, 1, {8192, 200, 1}},       {0, 0, 0, {200, 200, 100}},
      {65535, 65535, 500, {8192, 8192, 500}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(clamp_resize(c.width, c.height, c.scale), c.expected) << c.width << "x" << c.height;
  }
}

}  // namespace
}  // namespace orvex
