/*
 * Feeds operations to the input database and compares the events it appends with expected ones
 * written as raw flag values, so the numeric flags are pinned as well as the logic. One test runs
 * scenarios step by step; the other two look at `release_all` and at the mapping between scan
 * codes and bits. Since a result depends on what was applied before, the order of the steps
 * matters.
 */
#include "tessel/input/input.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessel::input {
namespace {

using pdu::input::MousePdu;
using pdu::input::MouseXPdu;
using pdu::input::PointerFlags;
using pdu::input::PointerXFlags;
using KeyboardFlags = pdu::input::fast_path::KeyboardFlags;

// Keyboard flags as used below: 0x01 is release and 0x02 is extended, so 0x03 is the release of an
// extended key.
FastPathInputEvent key(std::uint8_t code, std::uint8_t flags) {
  return {FastPathInputEvent::KeyboardEvent{KeyboardFlags(flags), code}};
}
// A button event is the button bit, plus 0x8000 when it goes down: left is 0x1000, so pressing it
// gives 0x9000. A move is 0x0800, and the vertical and horizontal wheels are 0x0200 and 0x0400.
FastPathInputEvent mouse(std::uint16_t flags, std::int16_t units, std::uint16_t x, std::uint16_t y) {
  return {MousePdu{PointerFlags(flags), units, x, y}};
}
FastPathInputEvent mouse_x(std::uint16_t flags, std::uint16_t x, std::uint16_t y) {
  return {MouseXPdu{PointerXFlags(flags), x, y}};
}

// An empty `events` is a real expectation: the operation must send nothing.
struct Step {
  Operation op;
  std::vector<FastPathInputEvent> events;
};

struct Scenario {
  const char* name;
  std::vector<Step> steps;
};

constexpr Scancode A = Scancode::plain(0x1E);
// Its index is 0x38 + 256 = 312, while plain 0x38 has index 56. Releasing the plain key therefore
// sends nothing even after the extended one was pressed.
constexpr Scancode RIGHT_ALT = Scancode::with_e0(0x38);

TEST(Database, OperationSequences) {
  const Scenario scenarios[] = {
      {"a key pressed twice repeats as release then press; a second release sends nothing",
       {{KeyPressed{A}, {key(0x1E, 0x00)}},
        {KeyPressed{A}, {key(0x1E, 0x01), key(0x1E, 0x00)}},
        {KeyReleased{A}, {key(0x1E, 0x01)}},
        {KeyReleased{A}, {}}}},
      {"extended keys carry the extended flag",
       {{KeyPressed{RIGHT_ALT}, {key(0x38, 0x02)}},
        {KeyPressed{RIGHT_ALT}, {key(0x38, 0x03), key(0x38, 0x02)}},
        {KeyReleased{RIGHT_ALT}, {key(0x38, 0x03)}},
        {KeyReleased{Scancode::plain(0x38)}, {}}}},
      {"a button pressed twice goes down once and up once",
       {{ButtonPressed{MouseButton::Left}, {mouse(0x9000, 0, 0, 0)}},
        {ButtonPressed{MouseButton::Left}, {}},
        {ButtonReleased{MouseButton::Left}, {mouse(0x1000, 0, 0, 0)}},
        {ButtonReleased{MouseButton::Left}, {}}}},
      {"every button at the stored position",
       {{PointerMoved{10, 20}, {mouse(0x0800, 0, 10, 20)}},
        {ButtonPressed{MouseButton::Middle}, {mouse(0xC000, 0, 10, 20)}},
        {ButtonReleased{MouseButton::Middle}, {mouse(0x4000, 0, 10, 20)}},
        {ButtonPressed{MouseButton::Right}, {mouse(0xA000, 0, 10, 20)}},
        {ButtonReleased{MouseButton::Right}, {mouse(0x2000, 0, 10, 20)}},
        {ButtonPressed{MouseButton::X1}, {mouse_x(0x8001, 10, 20)}},
        {ButtonReleased{MouseButton::X1}, {mouse_x(0x0001, 10, 20)}},
        {ButtonPressed{MouseButton::X2}, {mouse_x(0x8002, 10, 20)}},
        {ButtonReleased{MouseButton::X2}, {mouse_x(0x0002, 10, 20)}}}},
      {"a move to the same position sends nothing, the first move to 0,0 neither",
       {{PointerMoved{0, 0}, {}},
        {PointerMoved{5, 7}, {mouse(0x0800, 0, 5, 7)}},
        {PointerMoved{5, 7}, {}},
        {PointerMoved{5, 8}, {mouse(0x0800, 0, 5, 8)}}}},
      {"wheel units are clamped to -256..255",
       {{PointerMoved{3, 4}, {mouse(0x0800, 0, 3, 4)}},
        {WheelRotated{true, -1000}, {mouse(0x0200, -256, 3, 4)}},
        {WheelRotated{true, 1000}, {mouse(0x0200, 255, 3, 4)}},
        {WheelRotated{false, -256}, {mouse(0x0400, -256, 3, 4)}},
        {WheelRotated{false, 120}, {mouse(0x0400, 120, 3, 4)}}}},
  };
  for (const auto& scenario : scenarios) {
    SCOPED_TRACE(scenario.name);
    // A new database for each scenario, but one for all its steps, so state carries over only
    // within a scenario.
    Database db;
    for (std::size_t i = 0; i < scenario.steps.size(); ++i) {
      // `apply` appends, so a new batch per step keeps earlier events out of the comparison.
      EventBatch out;
      db.apply(scenario.steps[i].op, out);
      EXPECT_EQ(std::vector<FastPathInputEvent>(out.begin(), out.end()), scenario.steps[i].events) << "step " << i;
    }
  }
}

TEST(Database, ReleaseAllReleasesButtonsThenKeysAndKeepsThePosition) {
  Database db;
  EventBatch out;
  // Nothing here is repeated or without effect, so six operations give six events. Their order
  // differs on purpose from the order in which `release_all` must answer.
  const Operation ops[] = {PointerMoved{100, 50},
                           KeyPressed{RIGHT_ALT},
                           KeyPressed{Scancode::plain(0x2A)},
                           ButtonPressed{MouseButton::X2},
                           ButtonPressed{MouseButton::Left},
                           KeyPressed{Scancode::with_e0(0x1D)}};
  db.apply(ops, out);
  ASSERT_EQ(out.size(), 6u);

  out.clear();
  db.release_all(out);
  // Buttons come first by enum value, Left (0) then X2 (4), then keys by index: 0x2A is 42,
  // extended 0x1D is 285 and extended 0x38 is 312. The buttons carry the stored position 100,50.
  EXPECT_EQ(std::vector<FastPathInputEvent>(out.begin(), out.end()),
            (std::vector<FastPathInputEvent>{mouse(0x1000, 0, 100, 50), mouse_x(0x0002, 100, 50), key(0x2A, 0x01),
                                             key(0x1D, 0x03), key(0x38, 0x03)}));
  // Five events are more than the two that the batch holds inline.
  EXPECT_TRUE(out.spilled());
  EXPECT_FALSE(db.is_key_pressed(Scancode::plain(0x2A)));
  EXPECT_FALSE(db.is_button_pressed(MouseButton::Left));
  EXPECT_EQ(db.pointer_x(), 100);
  EXPECT_EQ(db.pointer_y(), 50);

  out.clear();
  db.release_all(out);
  EXPECT_TRUE(out.empty());
  // A press after `release_all` is a plain first press, with no release in front of it.
  db.apply(KeyPressed{A}, out);
  EXPECT_EQ(std::vector<FastPathInputEvent>(out.begin(), out.end()), std::vector{key(0x1E, 0x00)});
}

TEST(Database, EveryKeyIndexHasItsOwnBit) {
  Database db;
  EventBatch out;
  // If two keys shared a bit, the second press would look like a repeat and add a release, making
  // more than 512 events.
  for (int idx = 0; idx < 512; ++idx) db.apply(KeyPressed{Scancode{std::uint8_t(idx & 0xFF), idx >= 256}}, out);
  EXPECT_EQ(out.size(), 512u);
  out.clear();
  db.release_all(out);
  ASSERT_EQ(out.size(), 512u);
  // The boundary between the two halves: index 255 is the last plain code, and index 256 is code
  // 0x00 with the extended flag.
  EXPECT_EQ(out[255], key(0xFF, 0x01));
  EXPECT_EQ(out[256], key(0x00, 0x03));
}

}  // namespace
}  // namespace tessel::input
