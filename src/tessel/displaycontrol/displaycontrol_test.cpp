// Display control: the size clamp, the build and decode error tables, the processor's ready flag
// and the one-monitor layout on the wire.
#include <gtest/gtest.h>

#include "tessel/displaycontrol/client.hpp"
#include "tessel/dvc/client.hpp"
#include "tessel/dvc/test_support.hpp"

namespace tessel::displaycontrol {
namespace {

using namespace dvc::testing;

// Lays each value out as four bytes, lowest first, so PDUs below can be written as lists of 32-bit
// fields: 1920 (0x780) becomes 80 07 00 00.
V words(std::initializer_list<std::uint32_t> ws) {
  V out;
  for (std::uint32_t w : ws)
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(w >> (8 * i)));
  return out;
}

core::DecodeResult<DisplayControlPdu> decode(const V& bytes) {
  core::ReadCursor c(bytes);
  return DisplayControlPdu::decode(c);
}

TEST(DisplayControl, AdjustDisplaySize) {
  using P = std::pair<std::uint32_t, std::uint32_t>;
  // Both sides are clamped to 200..8192, but just the width is also made even: 1921 drops to 1920
  // and 201 to 200, while height 1081 stays odd.
  for (const auto& [in, out] : std::vector<std::pair<P, P>>{{{199, 100}, {200, 200}},
                                                            {{1921, 1081}, {1920, 1081}},
                                                            {{9001, 9000}, {8192, 8192}},
                                                            {{0, 0}, {200, 200}},
                                                            {{201, 8192}, {200, 8192}}}) {
    EXPECT_EQ(MonitorLayoutEntry::adjust_display_size(in.first, in.second), out) << in.first << "x" << in.second;
    // An adjusted size has to pass the entry's own validation, so the clamp and the range checks
    // cannot drift apart unnoticed.
    EXPECT_TRUE(MonitorLayoutEntry::new_impl(out.first, out.second));
  }
}

TEST(DisplayControl, BuildingALayout) {
  // An odd width is rounded down here rather than refused, and the scale factors and physical
  // sizes that were not given are stored as 0.
  const auto odd = DisplayControlMonitorLayout::new_single_primary_monitor(1921, 1080, std::nullopt, std::nullopt);
  ASSERT_TRUE(odd);
  ASSERT_EQ(odd->monitors.size(), 1u);
  EXPECT_EQ(odd->monitors[0], (MonitorLayoutEntry{true, 0, 0, 1920, 1080, 0, 0, 0, 0, 0}));
  auto orientation = [](std::uint32_t w, std::uint32_t h) {
    return DisplayControlMonitorLayout::new_single_primary_monitor(w, h, std::nullopt, std::nullopt)
        ->monitors[0]
        .orientation;
  };
  // Orientation is 0 when the width exceeds the height and 90 otherwise, so a square counts as
  // portrait. The requested width decides, before rounding: 1001x1000 is stored as 1000x1000 and
  // still gets 0.
  EXPECT_EQ(orientation(1080, 1920), 90u);
  EXPECT_EQ(orientation(1000, 1000), 90u);
  EXPECT_EQ(orientation(1001, 1000), 0u);
  // Rounding comes before the range check, so 8193 becomes 8192 and is accepted; 8194 in the table
  // below is the first width too large.
  EXPECT_EQ(orientation(8193, 600), 0u);
  // 500, 10 and 10000 are the outermost accepted values. Passing a desktop scale factor also sets
  // the device scale factor to 100.
  const auto scaled = DisplayControlMonitorLayout::new_single_primary_monitor(800, 600, 500, std::pair{10u, 10000u});
  ASSERT_TRUE(scaled);
  EXPECT_EQ(scaled->monitors[0].device_scale_factor, 100u);

  struct Case {
    std::uint32_t w, h;
    std::optional<std::uint32_t> scale;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> dims;
    std::string error;
  };
  // Each row steps just outside one limit and leaves the other arguments valid, so the message
  // identifies the check that fired. Width 199 is an error here, although `adjust_display_size`
  // would raise it to 200.
  for (const auto& c : std::vector<Case>{
           {199, 600, std::nullopt, std::nullopt, "Width: Monitor width is out of range"},
           {8194, 600, std::nullopt, std::nullopt, "Width: Monitor width is out of range"},
           {800, 8193, std::nullopt, std::nullopt, "Height: Monitor height is out of range"},
           {800, 600, 99, std::nullopt, "DesktopScaleFactor: Desktop scale factor is out of range"},
           {800, 600, 501, std::nullopt, "DesktopScaleFactor: Desktop scale factor is out of range"},
           {800, 600, std::nullopt, std::pair{9u, 300u}, "PhysicalWidth: Physical width is out of range"},
           {800, 600, std::nullopt, std::pair{300u, 10001u}, "PhysicalHeight: Physical height is out of range"},
       })
    EXPECT_EQ(what(DisplayControlMonitorLayout::new_single_primary_monitor(c.w, c.h, c.scale, c.dims).error()),
              c.error);

  MonitorLayoutEntry primary = odd->monitors[0];
  EXPECT_EQ(what(DisplayControlMonitorLayout::new_({}).error()),
            "PrimaryMonitor: There must be exactly one primary monitor");
  const std::vector<MonitorLayoutEntry> two{primary, primary};
  EXPECT_EQ(what(DisplayControlMonitorLayout::new_(two).error()),
            "PrimaryMonitor: There must be exactly one primary monitor");
  // These entries break two rules, being too many and all primary. The expected message shows that
  // the count is checked before the primaries are.
  const std::vector<MonitorLayoutEntry> many(1025, primary);
  EXPECT_EQ(what(DisplayControlMonitorLayout::new_(many).error()), "NumMonitors: Too many monitors");
}

TEST(DisplayControl, DecodeErrors) {
  // The first two words are the type and the total length: 20 is the 8-byte header plus three
  // words. The area is 1024 * 16384 * 16384 = 2^38, which needs a 64-bit result.
  const auto caps = decode(words({5, 20, 1024, 16384, 16384}));
  ASSERT_TRUE(caps);
  EXPECT_EQ(std::get<DisplayControlCapabilities>(caps->value).max_monitor_area, 274877906944u);
  EXPECT_EQ(std::get<DisplayControlCapabilities>(decode(words({5, 20, 0, 0, 0}))->value).max_monitor_area, 0u);
  const V entry = words({1, 0, 0, 1920, 1080, 0, 0, 0, 100, 100});
  // Length 56 is the 8-byte header, the entry size and count (8 bytes), and one 40-byte entry.
  EXPECT_TRUE(decode(cat(words({2, 56, 40, 1}), entry)));

  struct Case {
    V bytes;
    std::string error;
  };
  // Order of checks matters in several rows. A count of 1025 is refused before the absent entries
  // are read, or the error would be about missing bytes. With zero monitors and 40 spare bytes the
  // length matches the payload, so the leftover is caught after the body. An odd width from the
  // wire is an error, not rounded as when building.
  for (const auto& [bytes, error] : std::vector<Case>{
           {words({5, 20, 1025, 0, 0}), "NumMonitors: Too many monitors"},
           {words({5, 20, 1, 16385, 0}), "MaxMonitorAreaFactor: Invalid monitor area factor"},
           {cat(words({5, 20, 1, 1, 1}), V(4, 0)),
            "Length: Display control PDU length does not match the payload size"},
           {words({5, 4}), "Length: Display control PDU length is too small"},
           {words({3, 8}), "Type: Unknown display control PDU type"},
           {cat(words({2, 56, 40, 0}), V(40, 0)), "Length: trailing bytes after display control PDU body"},
           {words({2, 16, 41, 0}), "MonitorLayoutSize: Monitor layout size is invalid"},
           {words({2, 16, 40, 1025}), "NumMonitors: Too many monitors"},
           {cat(words({2, 56, 40, 1}), words({1, 0, 0, 1921, 1080, 0, 0, 0, 0, 0})),
            "Width: Monitor width cannot be odd"},
           {cat(words({2, 56, 40, 1}), words({1, 0, 0, 1920, 100, 0, 0, 0, 0, 0})),
            "Height: Monitor height is out of range"},
           {words({2, 16, 40, 1}), "not enough bytes (received 0, expected 40)"},
           {V{5, 0, 0}, "not enough bytes (received 3, expected 8)"},
       })
    EXPECT_EQ(what(decode(bytes).error()), error);
}

// Opens channel 4 under the client's `kChannelName`, spelled out with its closing zero. The data
// PDUs below carry the same 0x04 to reach that processor.
const V kCreate = cat(
    {0x10, 0x04}, V{'M', 'i', 'c', 'r', 'o', 's', 'o', 'f', 't', ':', ':', 'W', 'i', 'n', 'd', 'o', 'w', 's', ':', ':',
                    'R', 'D', 'S', ':', ':', 'D', 'i', 's', 'p', 'l', 'a', 'y', 'C', 'o', 'n', 't', 'r', 'o', 'l', 0});

TEST(DisplayControlClient, CapabilitiesMakeItReadyEvenWhenTheCallbackFails) {
  // Declared before the host because the callback stored inside it captures this counter by
  // reference.
  int calls = 0;
  auto host = dvc::DrdynvcClient().with_dynamic_channel(std::make_unique<DisplayControlClient>(
      [&](const DisplayControlCapabilities& caps) -> pdu::PduResult<dvc::DvcMessages> {
        ++calls;
        EXPECT_EQ(caps.max_num_monitors, 16u);
        return std::unexpected(pdu::pdu_other_err("test", "callback refused"));
      }));
  ASSERT_TRUE(host.process(kCreate));
  // The host owns the client, so this reference shows the flag as the messages passed through the
  // host change it.
  DisplayControlClient& client = *host.dynamic_channels().get_by_type<DisplayControlClient>()->first;
  EXPECT_FALSE(client.ready());

  // A layout from the server is refused and leaves the flag.
  auto layout =
      host.process(cat({0x30, 0x04}, cat(words({2, 56, 40, 1}), words({1, 0, 0, 1920, 1080, 0, 0, 0, 0, 0}))));
  ASSERT_FALSE(layout);
  EXPECT_NE(error::report(layout.error()).find("received unexpected DISPLAYCONTROL_MONITOR_LAYOUT_PDU from server"),
            std::string::npos);
  EXPECT_FALSE(client.ready());

  // The payload is valid, so the error can come from the callback alone. One call in total also
  // proves that the refused layout did not reach it.
  auto caps = host.process(cat({0x30, 0x04}, words({5, 20, 16, 8192, 8192})));
  ASSERT_FALSE(caps);
  EXPECT_NE(error::report(caps.error()).find("callback refused"), std::string::npos);
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(client.ready());
}

TEST(DisplayControlClient, OneMonitorLayoutInOneDataPdu) {
  const auto messages = DisplayControlClient::encode_single_primary_monitor(4, 1920, 1080, 100, std::nullopt);
  ASSERT_TRUE(messages);
  const auto out = wire(*messages);
  ASSERT_EQ(out.size(), 1u);
  // The PDU is 56 bytes and fits one message behind the two-byte channel header. After the count
  // come the primary flag, position 0,0, the size, zeros for the physical size and orientation,
  // and both scale factors.
  EXPECT_EQ(out[0], cat({0x30, 0x04}, words({2, 56, 40, 1, 1, 0, 0, 1920, 1080, 0, 0, 0, 100, 100})));
  // Width 100 is below the minimum of 200, so the layout's error is passed on before anything is
  // encoded.
  EXPECT_FALSE(DisplayControlClient::encode_single_primary_monitor(4, 100, 1080, 100, std::nullopt));
}

}  // namespace
}  // namespace tessel::displaycontrol
