#include "tessel/mstsgu/packet_io/dual_http_framer.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tessel/mstsgu/packet_io/packet_io.hpp"

namespace tessel::mstsgu {
namespace {

using Buf = std::vector<std::uint8_t>;

// A packet of type `type` whose header declares `length`, with `body` bytes after the header.
Buf packet(std::uint32_t length, std::size_t body, std::uint16_t type = 10) {
  Buf out = {static_cast<std::uint8_t>(type),
             static_cast<std::uint8_t>(type >> 8),
             0,
             0,
             static_cast<std::uint8_t>(length),
             static_cast<std::uint8_t>(length >> 8),
             static_cast<std::uint8_t>(length >> 16),
             static_cast<std::uint8_t>(length >> 24)};
  for (std::size_t i = 0; i < body; ++i) out.push_back(static_cast<std::uint8_t>(i * 7 + length));
  return out;
}

Buf cat(Buf a, const Buf& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Feeds `body` cut into the given chunk sizes (the rest in one), then ends the body.
struct Framed {
  std::vector<Buf> packets;
  std::string error;  // the first error's context, "" when none
};
Framed run(const Buf& body, const std::vector<std::size_t>& cuts) {
  DualHttpFramer framer;
  Framed out;
  std::size_t at = 0;
  auto feed = [&](std::size_t n) {
    auto fed = framer.feed(core::Bytes(body.data() + at, n), out.packets);
    at += n;
    if (!fed && out.error.empty()) out.error = fed.error().context();
  };
  for (std::size_t cut : cuts) feed(std::min(cut, body.size() - at));
  feed(body.size() - at);
  if (out.error.empty())
    if (auto end = framer.finish(); !end) out.error = end.error().context();
  return out;
}

TEST(DualHttpFramer, PacketsComeOutWholeHoweverTheBodyIsCut) {
  const Buf a = packet(8, 0);
  const Buf b = packet(100, 92);
  const Buf c = packet(70000, 69992);
  const Buf body = cat(cat(a, b), c);
  const std::vector<std::vector<std::size_t>> cutting = {
      {},                                        // one chunk: three packets out of it
      {3, 0, 0, 5, 1},                           // a header split, empty chunks between
      {8, 50, 50, 69999, 1},                     // packets straddling chunk ends
      std::vector<std::size_t>(body.size(), 1),  // a byte at a time
  };
  for (const auto& cuts : cutting) {
    Framed r = run(body, cuts);
    EXPECT_EQ(r.error, "") << cuts.size();
    ASSERT_EQ(r.packets.size(), 3u) << cuts.size();
    EXPECT_EQ(r.packets[0], a);
    EXPECT_EQ(r.packets[1], b);
    EXPECT_EQ(r.packets[2], c);
  }
}

TEST(DualHttpFramer, LengthsAndEndsOfTheBody) {
  struct Case {
    const char* name;
    Buf body;
    std::size_t packets;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"largest length", packet(kMaxPacketSize, 0), 0, "dual-http packet truncated"},
      {"one above the largest", packet(kMaxPacketSize + 1, 0), 0, "invalid packet length"},
      {"length 0", packet(0, 0), 0, "invalid packet length"},
      {"length 7", packet(7, 0), 0, "invalid packet length"},
      {"unknown type", packet(8, 0, 20), 0, "decode packet header"},
      {"ends between packets", packet(8, 0), 1, ""},
      {"ends in a header", cat(packet(8, 0), Buf{10, 0, 0, 0, 9}), 1, "dual-http packet header truncated"},
      {"ends in a body", packet(100, 50), 0, "dual-http packet truncated"},
  };
  for (const auto& c : cases) {
    Framed r = run(c.body, {});
    EXPECT_EQ(r.packets.size(), c.packets) << c.name;
    EXPECT_EQ(r.error, c.error) << c.name;
  }
}

TEST(DualHttpFramer, AHeaderDeclaringTheLargestPacketAllocatesOnlyAsBytesArrive) {
  DualHttpFramer framer;
  std::vector<Buf> out;
  ASSERT_TRUE(framer.feed(packet(kMaxPacketSize, 1000), out));
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(framer.buffered(), 1008u);
  // The next read offers a step, not the packet's rest.
  EXPECT_EQ(framer.prepare().size(), DualHttpFramer::kReadStep);
  // Bytes of the next packet are never asked for while one is unfinished.
  EXPECT_EQ(framer.prepare(kMaxPacketSize).size(), kMaxPacketSize - 1008);
}

}  // namespace
}  // namespace tessel::mstsgu
