// Location: the float and integer forms, the PDU errors, and the client's ready answer and
// base-then-delta updates through the "drdynvc" handler.
#include <gtest/gtest.h>

#include <cmath>

#include "tessel/dvc/client.hpp"
#include "tessel/dvc/test_support.hpp"
#include "tessel/rdpel/client.hpp"

namespace tessel::rdpel {
namespace {

using namespace dvc::testing;

// The result holds its own values and no view into `bytes`, so it can outlive both the cursor and
// the buffer.
core::DecodeResult<LocationPdu> decode(const V& bytes) {
  core::ReadCursor c(bytes);
  return LocationPdu::decode(c);
}

TEST(LocationFloat, ScalingTruncatesAndRefusesNonNumbers) {
  struct Case {
    double value;
    std::uint32_t magnitude;
    std::uint8_t exponent;
    bool negative;
  };
  // With a limit of 5, 47.123456 scales to 4712345.6 and loses the fraction. 12.5 stops at 125
  // because it is already whole. 67108.8635 stops at 6710886 with exponent 2, since one more step
  // would give 67108863, above which the fraction .5 still counts as too large. Negative zero must
  // lose its sign.
  for (const auto& c : std::vector<Case>{{47.123456, 4712345, 5, false},
                                         {12.5, 125, 1, false},
                                         {-3.0, 3, 0, true},
                                         {-0.0, 0, 0, false},
                                         {90.0, 90, 0, false},
                                         {-180.0, 180, 0, true},
                                         {67108.8635, 6710886, 2, false}}) {
    const auto f = FourByteFloat::with_max_exponent(c.value, 5);
    ASSERT_TRUE(f) << c.value;
    EXPECT_EQ(*f, (FourByteFloat{c.magnitude, c.exponent, c.negative})) << c.value;
  }
  // 67108864 is 2^26, one above the largest magnitude, so it fails before any scaling.
  EXPECT_EQ(what(FourByteFloat::with_max_exponent(67108864.0, 5).error()),
            "value: FOUR_BYTE_FLOAT magnitude is too large");
  EXPECT_FALSE(FourByteFloat::with_max_exponent(std::nan(""), 5));
  EXPECT_FALSE(FourByteFloat::with_max_exponent(INFINITY, 5));

  // The top two bits of 0xC0 announce three further bytes. The sign, the exponent and the two high
  // magnitude bits are zero, which leaves 0xFFFFFF.
  const V wide{0xC0, 0xFF, 0xFF, 0xFF};
  core::ReadCursor c(wide);
  EXPECT_EQ(FourByteFloat::decode(c)->magnitude, 16777215u);
  // 0xF4 is binary 11 1 101 00: three more bytes, negative, exponent 5, high magnitude bits 0. The
  // rest, 0x47E799, is 4712345.
  EXPECT_EQ(core::encode_vec(FourByteFloat{4712345, 5, true}).value(), (V{0xF4, 0x47, 0xE7, 0x99}));
  // 8192 needs 14 bits and the two-byte form holds 13 (five in the first byte, eight in the next),
  // so this is the smallest magnitude that takes three bytes.
  EXPECT_EQ(core::encode_vec(FourByteSignedInteger{-8192}).value(), (V{0xA0, 0x20, 0x00}));
  EXPECT_EQ(what(FourByteSignedInteger::make(0x20000000).error()),
            "value: FOUR_BYTE_SIGNED_INTEGER exceeds its 29-bit magnitude");
}

TEST(LocationPdu, ReadyAndLengthErrors) {
  // Little-endian fields: a two-byte type, a four-byte length that counts the whole PDU (10), then
  // the four-byte version 0x00010000.
  const V ready{0x01, 0, 0x0A, 0, 0, 0, 0, 0, 0x01, 0};
  EXPECT_EQ(decode(ready).value(), (LocationPdu{LocationPdu::ServerReady{{ProtocolVersion::V1, std::nullopt}}}));
  // Flags that are present and zero must stay distinct from absent flags, because equality
  // compares the optional itself.
  EXPECT_EQ(decode(cat({0x01, 0, 0x0E, 0, 0, 0, 0, 0, 0x02, 0}, V(4, 0))).value(),
            (LocationPdu{LocationPdu::ServerReady{{ProtocolVersion::V2, 0}}}));
  struct Case {
    V bytes;
    std::string error;
  };
  // Apart from the two pduLength mismatches, with 11 and 9 declared for 10 bytes, each entry
  // declares its true length, so the error comes from the later check under test. The first has
  // two bytes after the version, too few for the flags.
  for (const auto& [bytes, error] : std::vector<Case>{
           {{0x01, 0, 0x0C, 0, 0, 0, 0, 0, 0x01, 0, 0, 0}, "flags: ready PDU has an invalid optional flags field"},
           {{0x01, 0, 0x0E, 0, 0, 0, 0, 0, 0x01, 0, 1, 0, 0, 0}, "flags: location ready flags must be zero"},
           {{0x01, 0, 0x0B, 0, 0, 0, 0, 0, 0x01, 0}, "pduLength: location PDU length does not match its payload"},
           {{0x01, 0, 0x09, 0, 0, 0, 0, 0, 0x01, 0}, "pduLength: location PDU length does not match its payload"},
           {{0x06, 0, 0x06, 0, 0, 0}, "pduType: unknown location PDU type"},
           {{0x01, 0, 0x0A, 0, 0, 0, 0, 0, 0x03, 0}, "protocolVersion: unknown location protocol version"},
           // Speed, heading and accuracy without the source byte.
           {{0x03, 0, 0x0C, 0, 0, 0, 1, 1, 1, 1, 1, 1}, "not enough bytes (received 0, expected 1)"},
           {{0x03, 0, 0x0E, 0, 0, 0, 1, 1, 1, 1, 1, 1, 0, 9}, "pduLength: trailing bytes after location PDU body"},
       })
    EXPECT_EQ(what(decode(bytes).error()), error);
  Location2dDeltaPdu half{{}, {}, FourByteFloat{}, std::nullopt};
  EXPECT_EQ(what(core::encode_vec(LocationPdu{half}).error()),
            "optionalFields: speed and heading deltas must both be present or absent");
}

// Creates the channel under id 7, the second byte here and in each data message below.
const V kCreate =
    cat({0x10, 0x07}, V{'M', 'i', 'c', 'r', 'o', 's', 'o', 'f', 't', ':', ':', 'W', 'i', 'n', 'd', 'o', 'w',
                        's', ':', ':', 'R', 'D', 'S', ':', ':', 'L', 'o', 'c', 'a', 't', 'i', 'o', 'n', 0});

// Expects a single message and drops its two-byte data header, 0x30 and the channel id, before
// decoding.
LocationPdu sent(const PreparedLocationUpdate& update) {
  const auto out = wire(update.messages);
  EXPECT_EQ(out.size(), 1u);
  return decode(V(out[0].begin() + 2, out[0].end())).value();
}

TEST(LocationClient, ReadyOnceThenBaseAndDeltas) {
  auto host = dvc::DrdynvcClient().with_dynamic_channel(std::make_unique<LocationClient>());
  ASSERT_TRUE(host.process(kCreate));
  // The host owns the client, so this reference is good for as long as `host` lives.
  LocationClient& client = *host.dynamic_channels().get_by_type<LocationClient>()->first;
  // Creating the channel is not enough: updates are refused until the server's ready PDU has
  // arrived.
  EXPECT_EQ(client.prepare_location(1, 1, 0).error().to_string(),
            "[LocationClient::prepare_location] other (location channel is not ready)");

  // The server offers V2, yet the client answers V1 with explicit zero flags, hence the length
  // 0x0E.
  const V server_ready = cat({0x30, 0x07}, V{0x01, 0, 0x0A, 0, 0, 0, 0, 0, 0x02, 0});
  EXPECT_EQ(wire(host.process(server_ready).value()),
            std::vector<V>{cat({0x30, 0x07}, V{0x02, 0, 0x0E, 0, 0, 0, 0, 0, 0x01, 0, 0, 0, 0, 0})});
  // A repeated ready gets no second answer, and an unknown PDU type is dropped without failing the
  // host.
  EXPECT_TRUE(host.process(server_ready).value().empty());
  EXPECT_TRUE(host.process(cat({0x30, 0x07}, V{0x09, 0})).value().empty());

  // Altitude is limited to 28 bits so that the difference of two valid altitudes, at most
  // 536870910, still fits the 29-bit delta.
  for (const auto& [lat, lon, alt] : std::vector<std::tuple<double, double, std::int32_t>>{
           {90.000001, 0, 0}, {0, 180.5, 0}, {std::nan(""), 0, 0}, {0, 0, 268435456}})
    EXPECT_EQ(client.prepare_location(lat, lon, alt).error().to_string(),
              "[LocationClient::prepare_location] other (location coordinates are out of range)");
  // The limits are inclusive. This update is not committed, so the next one is still a base PDU.
  EXPECT_TRUE(client.prepare_location(90, -180, -268435455));

  auto first = client.prepare_location(47.123456, 8.5, 400).value();
  // The position keeps coordinates in units of 10^-5, so 8.5 becomes 850000 while its PDU carries
  // the shorter 85 with exponent 1.
  EXPECT_EQ(first.position, (LocationPosition{4712345, 850000, 400}));
  EXPECT_EQ(sent(first), (LocationPdu{BaseLocation3dPdu{FourByteFloat{4712345, 5, false}, FourByteFloat{85, 1, false},
                                                        FourByteSignedInteger{400}, std::nullopt, std::nullopt,
                                                        std::nullopt, std::nullopt}}));
  client.commit_location(first.position);

  // Deltas are the previous position minus the new one.
  auto second = client.prepare_location(47.12, 8.6, 400).value();
  // 4712345 - 4712000 gives 345, and 850000 - 860000 gives -0.1. The altitude is unchanged, so the
  // two-dimensional form is chosen.
  EXPECT_EQ(sent(second), (LocationPdu{Location2dDeltaPdu{FourByteFloat{345, 5, false}, FourByteFloat{1, 1, true},
                                                          std::nullopt, std::nullopt}}));
  client.commit_location(second.position);
  auto third = client.prepare_location(47.12, 8.6, 450).value();
  // 400 - 450 gives -50. A changed altitude selects the three-dimensional form, which carries the
  // coordinate deltas even when they are zero.
  EXPECT_EQ(sent(third), (LocationPdu{Location3dDeltaPdu{FourByteFloat{0, 0, false}, FourByteFloat{0, 0, false},
                                                         FourByteSignedInteger{-50}, std::nullopt, std::nullopt}}));
}

}  // namespace
}  // namespace tessel::rdpel
