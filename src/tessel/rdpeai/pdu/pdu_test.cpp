/*
 * Checks the audio input messages against hand-written byte strings. One test decodes and
 * re-encodes samples of every message id and also tries a buffer that is too small, one pins the
 * error text for short or invalid input, and one encodes a message built in code. Table entries
 * carry a label or the expected error, which is printed when an entry fails.
 */
#include "tessel/rdpeai/pdu/pdu.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tessel/core/encode.hpp"
#include "tessel/rdpsnd/pdu/test_support.hpp"

namespace tessel::rdpeai {
namespace {

using rdpsnd::test::cat;
using rdpsnd::test::V;
using rdpsnd::test::what;

core::DecodeResult<RdpeaiPdu> decode(const V& bytes) {
  core::ReadCursor c(bytes);
  return RdpeaiPdu::decode(c);
}

// Mono 16-bit PCM 44.1 kHz, with two bytes of extra data.
const V kRecord = {0x01, 0x00, 0x01, 0x00, 0x44, 0xAC, 0x00, 0x00, 0x88, 0x58,
                   0x01, 0x00, 0x02, 0x00, 0x10, 0x00, 0x02, 0x00, 0xCA, 0xFE};

// Decoded, then encoded back byte for byte.
TEST(RdpeaiPdu, RoundTrips) {
  // In the first formats entry 0x1D is 29: nine header bytes plus the 20-byte record, without the
  // two extra bytes. The next entry uses a number that matches nothing, so a recomputed field
  // would show.
  const std::vector<std::pair<const char*, V>> cases = {
      {"version", {0x01, 0x02, 0x00, 0x00, 0x00}},
      {"formats with extra data", cat(cat({0x02, 0x01, 0, 0, 0, 0x1D, 0, 0, 0}, kRecord), {0xDE, 0xAD})},
      {"formats, cbSizeFormatsPacket kept as read", {0x02, 0x00, 0, 0, 0, 0x77, 0x66, 0x55, 0x44}},
      {"open", cat({0x03, 0x70, 0x03, 0, 0, 0x01, 0, 0, 0}, kRecord)},
      {"open reply", {0x04, 0x05, 0x40, 0x00, 0x80}},
      {"data incoming", {0x05}},
      {"data", {0x06, 1, 2, 3}},
      {"empty data", {0x06}},
      {"format change", {0x07, 0x02, 0, 0, 0}},
  };
  for (const auto& [name, bytes] : cases) {
    const auto pdu = decode(bytes);
    // The message after << is evaluated only on failure, when there is an error to read.
    ASSERT_TRUE(pdu.has_value()) << name << ": " << pdu.error().to_string();
    EXPECT_EQ(pdu->size(), bytes.size()) << name;
    EXPECT_EQ(core::encode_vec(*pdu).value(), bytes) << name;

    // One byte short: fails and writes nothing.
    V out(bytes.size() - 1, 0xAB);
    // For the one-byte messages out is empty here; for the others the 0xAB filling reveals a stray
    // write.
    core::WriteCursor c(out);
    EXPECT_FALSE(pdu->encode(c).has_value()) << name;
    EXPECT_EQ(c.pos(), 0u) << name;
    EXPECT_EQ(out, V(bytes.size() - 1, 0xAB)) << name;
  }

  // CA FE belongs to the record through its own length field, while the trailing 9 falls to the
  // message.
  const auto formats =
      std::get<FormatsPdu>(decode(cat(cat({0x02, 0x01, 0, 0, 0, 0, 0, 0, 0}, kRecord), {9})).value().value);
  ASSERT_EQ(formats.formats.size(), 1u);
  EXPECT_EQ(formats.formats[0].data, (V{0xCA, 0xFE}));
  EXPECT_EQ(formats.extra_data, V{9});
  const auto open = std::get<OpenPdu>(decode(cat({0x03, 0x70, 0x03, 0, 0, 0x01, 0, 0, 0}, kRecord)).value().value);
  EXPECT_EQ(open.frames_per_packet, 0x370u);
  EXPECT_EQ(open.initial_format, 1u);
  EXPECT_EQ(open.capture_format.n_channels, 1);
}

TEST(RdpeaiPdu, DecodeEdges) {
  // Trailing bytes after a fixed-size message are not an error.
  EXPECT_TRUE(std::holds_alternative<DataIncomingPdu>(decode({0x05, 1, 2, 3}).value().value));
  EXPECT_EQ(std::get<VersionPdu>(decode({0x01, 0x01, 0, 0, 0, 0xFF}).value().value).version, Version::V1);

  // In "short a/b", a is the bytes left and b the bytes needed at that step: {0x01, 0x01, 0x00}
  // has two left after the id where the version needs four.
  const std::vector<std::pair<V, std::string>> failures = {
      {{}, "short 0/1"},
      {{0x01, 0x01, 0x00}, "short 2/4"},
      {{0x01, 0x03, 0, 0, 0}, "Version: unknown audio input protocol version"},
      {{0x02, 0, 0, 0}, "short 3/8"},
      {{0x02, 0x00, 0x00, 0x00, 0x80, 0, 0, 0, 0}, "NumFormats: too many elements"},
      // A huge count with no records: the first record fails, nothing is reserved from the count.
      {{0x02, 0xFF, 0xFF, 0xFF, 0x7F, 0, 0, 0, 0}, "short 0/18"},
      {cat({0x02, 0x02, 0, 0, 0, 0, 0, 0, 0}, kRecord), "short 0/18"},
      {{0x03, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0}, "short 2/18"},
      {{0x04, 0, 0}, "short 2/4"},
      {{0x07, 0}, "short 1/4"},
      {{0x00}, "MessageId: unknown AUDIO_INPUT message id"},
      {{0x08}, "MessageId: unknown AUDIO_INPUT message id"},
  };
  for (const auto& [bytes, error] : failures) {
    const auto r = decode(bytes);
    ASSERT_FALSE(r.has_value()) << error;
    EXPECT_EQ(what(r.error()), error);
  }
}

TEST(RdpeaiPdu, EncodesFormatsAsStored) {
  FormatsPdu empty;
  empty.cb_size_formats_packet = 9;
  // Nothing was decoded first, so the 9 can only come from the stored field; the count of 0 is
  // taken from the empty list.
  EXPECT_EQ(core::encode_vec(RdpeaiPdu{empty}).value(), (V{0x02, 0, 0, 0, 0, 9, 0, 0, 0}));
  EXPECT_EQ(RdpeaiPdu{empty}.name(), std::string("SNDIN_PDU"));
}

}  // namespace
}  // namespace tessel::rdpeai
