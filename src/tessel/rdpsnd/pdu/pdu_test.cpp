/*
 * Checks the audio output messages against hand-written bytes, in both directions. Server messages
 * are built as byte vectors, passed through the local decode helper, and compared as whole
 * structs, single fields or the exact error text. Client messages run the other way, from a filled
 * struct to the expected bytes. The format records are shared: the same PCM bytes serve as decoder
 * input, as part of a server formats message and as the tail of the expected client reply. Error
 * texts of the form "short a/b" give the bytes left and the bytes needed, so they also pin down
 * which read failed.
 */
#include "tessel/rdpsnd/pdu/pdu.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tessel/core/encode.hpp"
#include "tessel/rdpsnd/pdu/test_support.hpp"

namespace tessel::rdpsnd {
namespace {

using rdpsnd::test::cat;
using rdpsnd::test::V;
using rdpsnd::test::what;

// The result holds its own numbers and vectors and does not refer to the input, so callers may
// pass a temporary V.
core::DecodeResult<ServerAudioOutputPdu> decode(const V& bytes) {
  core::ReadCursor cursor(bytes);
  return ServerAudioOutputPdu::decode(cursor);
}

// PCM 44.1 kHz stereo 16-bit, and Opus 48 kHz stereo with two bytes of extra data.
const V kPcmRecord = {0x01, 0x00, 0x02, 0x00, 0x44, 0xAC, 0x00, 0x00, 0x10,
                      0xB1, 0x02, 0x00, 0x04, 0x00, 0x10, 0x00, 0x00, 0x00};
// Average rate 32000 (00 7D 00 00) and block align 1; cbSize 2 covers the final AA BB, giving 18 +
// 2 = 20 bytes.
const V kOpusRecord = {0x4F, 0x70, 0x02, 0x00, 0x80, 0xBB, 0x00, 0x00, 0x00, 0x7D,
                       0x00, 0x00, 0x01, 0x00, 0x10, 0x00, 0x02, 0x00, 0xAA, 0xBB};

// At 44100 Hz stereo the average rate is 44100 * 2 * 2 = 176400 and the block align 4, which are
// the values in kPcmRecord.
AudioFormat pcm(std::uint32_t rate, std::uint16_t channels) {
  return AudioFormat{
      WaveFormat::PCM, channels, rate, rate * channels * 2u, static_cast<std::uint16_t>(channels * 2), 16,
      std::nullopt};
}

// Builds a whole formats message: header, 20 fixed bytes, then the records. The count sits at body
// offset 14 and the version at 17, both little-endian. The count is not derived from the records,
// so a test can announce more than it supplies.
V server_formats(std::uint16_t version, std::uint16_t count, const V& records) {
  const V body = cat({0,
                      0,
                      0,
                      0,
                      0,
                      0,
                      0,
                      0,
                      0,
                      0,
                      0,
                      0,
                      0,
                      0,
                      static_cast<std::uint8_t>(count),
                      static_cast<std::uint8_t>(count >> 8),
                      0,
                      static_cast<std::uint8_t>(version),
                      static_cast<std::uint8_t>(version >> 8),
                      0},
                     records);
  return cat({kSndFormats, 0, static_cast<std::uint8_t>(body.size()), static_cast<std::uint8_t>(body.size() >> 8)},
             body);
}

TEST(AudioFormat, RoundTripsAndBoundsExtraData) {
  core::ReadCursor c(kOpusRecord);
  const AudioFormat opus = AudioFormat::decode(c).value();
  EXPECT_EQ(opus.format, WaveFormat::OPUS);
  EXPECT_EQ(opus.n_samples_per_sec, 48000u);
  EXPECT_EQ(opus.data, (V{0xAA, 0xBB}));
  EXPECT_EQ(core::encode_vec(opus).value(), kOpusRecord);

  core::ReadCursor p(kPcmRecord);
  const AudioFormat plain = AudioFormat::decode(p).value();
  EXPECT_FALSE(plain.data.has_value());
  EXPECT_EQ(plain, pcm(44100, 2));

  // cbSize 2 with one byte left.
  V short_extra(kOpusRecord.begin(), kOpusRecord.end() - 1);
  core::ReadCursor s(short_extra);
  // The 18 fixed bytes were read; the extra data then needs 2 bytes and finds 1.
  EXPECT_EQ(what(AudioFormat::decode(s).error()), "short 1/2");

  // An empty present extra encodes as cbSize 0, so it comes back absent.
  AudioFormat empty = pcm(8000, 1);
  empty.data = V{};
  EXPECT_EQ(core::encode_vec(empty).value().size(), 18u);
}

TEST(AudioFormat, MatchesForNegotiation) {
  AudioFormat a = pcm(44100, 2);
  AudioFormat b = a;
  b.n_avg_bytes_per_sec = 1;
  b.n_block_align = 3;
  EXPECT_TRUE(a.matches_for_negotiation(b));
  EXPECT_TRUE(b.matches_for_negotiation(a));

  // The same two differences, average rate and block align, now count because the tag is no longer
  // PCM; making both equal restores the match.
  AudioFormat oa = a, ob = b;
  oa.format = ob.format = WaveFormat::OPUS;
  EXPECT_FALSE(oa.matches_for_negotiation(ob));
  ob.n_avg_bytes_per_sec = oa.n_avg_bytes_per_sec;
  ob.n_block_align = oa.n_block_align;
  EXPECT_TRUE(oa.matches_for_negotiation(ob));

  // Extra data is compared even for PCM: absent and one byte do not match.
  AudioFormat extra = a;
  extra.data = V{1};
  EXPECT_FALSE(a.matches_for_negotiation(extra));
  AudioFormat rate = a;
  rate.n_samples_per_sec = 22050;
  EXPECT_FALSE(a.matches_for_negotiation(rate));
}

TEST(ServerAudioOutputPdu, Formats) {
  const auto v8 = decode(server_formats(8, 2, cat(kPcmRecord, kOpusRecord))).value();
  // A reference into v8, which therefore has to be a named local that outlives it.
  const auto& f = std::get<ServerAudioFormatPdu>(v8.value);
  EXPECT_EQ(f.version, Version::V8);
  ASSERT_EQ(f.formats.size(), 2u);
  EXPECT_EQ(f.formats[1].format, WaveFormat::OPUS);

  EXPECT_EQ(what(decode(server_formats(3, 0, {})).error()), "Version: unknown audio output version");
  // A huge count with nothing behind it fails in the first record and reserves nothing first.
  EXPECT_EQ(what(decode(server_formats(6, 0xFFFF, {})).error()), "short 0/18");
  EXPECT_EQ(what(decode(V{kSndFormats, 0, 0, 0, 1, 2, 3}).error()), "short 3/20");
}

struct DecodeCase {
  const char* name;
  V bytes;
  std::string error;  // empty: decodes
};

TEST(ServerAudioOutputPdu, WaveInfoTrainingAndOthers) {
  // Timestamp 0x1234, format 1, block 7, three padding bytes, then the first four bytes of sound.
  const V info_body = {0x34, 0x12, 0x01, 0x00, 0x07, 0, 0, 0, 0xA1, 0xA2, 0xA3, 0xA4};
  // The announced wave length is BodySize - 8, so 7 would go below zero and 11 leaves 3, less than
  // the 4-byte prefix. wPackSize counts the header and the two Training fields, 8 bytes in all: 5
  // is too small, and 20 asks for 12 data bytes.
  const std::vector<DecodeCase> cases = {
      {"WaveInfo BodySize 7", cat({kSndWave, 0, 7, 0}, info_body), "BodySize: WaveInfo body_size is too small"},
      {"WaveInfo BodySize 11", cat({kSndWave, 0, 11, 0}, info_body),
       "BodySize: WaveInfo audio length is smaller than the Data prefix"},
      {"WaveInfo short body", {kSndWave, 0, 12, 0, 1, 2, 3}, "short 3/12"},
      {"Training wPackSize 5", {kSndTraining, 0, 4, 0, 1, 0, 5, 0}, "TrainingPdu::wPackSize: too small"},
      {"Training wPackSize 20 short", {kSndTraining, 0, 16, 0, 1, 0, 20, 0, 1, 2, 3}, "short 3/12"},
      {"client message type",
       {kSndWaveConfirm, 0, 4, 0, 0, 0, 0, 0},
       "ServerAudioOutputPdu::msgType: Unknown audio output PDU type"},
      {"quality mode type",
       {kSndQualityMode, 0, 4, 0, 0, 0, 0, 0},
       "ServerAudioOutputPdu::msgType: Unknown audio output PDU type"},
      {"header only", {kSndClose, 0}, "short 2/4"},
      {"crypt key short", {kSndCryptKey, 0, 36, 0, 0, 0, 0, 0}, "short 4/36"},
      {"wave encrypt short signature", {kSndWaveEncrypt, 0, 0, 0, 1, 0, 2, 0, 3, 0, 0, 0, 1}, "short 1/8"},
      {"volume short", {kSndSetVolume, 0, 4, 0, 1}, "short 1/4"},
  };
  for (const auto& c : cases) {
    // The ASSERT stops the test before error() is called on a result that holds a value.
    auto r = decode(c.bytes);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(what(r.error()), c.error) << c.name;
  }

  const auto wave = decode(cat({kSndWave, 0, 12, 0}, info_body)).value();
  // BodySize 12 is the smallest accepted, giving an audio length of 4: the prefix alone. A1 A2 A3
  // A4 reads little-endian as 0xA4A3A2A1.
  EXPECT_EQ(std::get<WavePdu>(wave.value), (WavePdu{0x1234, 1, 7, 0xA4A3A2A1, 4}));

  const auto t0 = std::get<TrainingPdu>(decode(V{kSndTraining, 0, 4, 0, 9, 0, 0, 0}).value().value);
  EXPECT_TRUE(t0.data.empty());
  const auto t8 = std::get<TrainingPdu>(decode(V{kSndTraining, 0, 4, 0, 9, 0, 8, 0}).value().value);
  EXPECT_TRUE(t8.data.empty());
  EXPECT_EQ(t8.pack_size, 8);
  // 20 - 8 = 12 data bytes, supplied by the loop below.
  V t20 = {kSndTraining, 0, 16, 0, 9, 0, 20, 0};
  for (int i = 0; i < 12; ++i) t20.push_back(static_cast<std::uint8_t>(i));
  EXPECT_EQ(std::get<TrainingPdu>(decode(t20).value().value).data.size(), 12u);

  // Wave2 takes every byte after its 12-byte body, whatever BodySize says.
  const auto w2 = decode(V{kSndWave2, 0, 12, 0, 5, 0, 1, 0, 3, 0, 0, 0, 0x78, 0x56, 0x34, 0x12, 9, 8, 7}).value();
  EXPECT_EQ(std::get<Wave2Pdu>(w2.value), (Wave2Pdu{5, 1, 3, 0x12345678, {9, 8, 7}}));

  const auto vol = decode(V{kSndSetVolume, 0, 4, 0, 0x00, 0x80, 0xFF, 0xFF}).value();
  EXPECT_EQ(std::get<VolumePdu>(vol.value), (VolumePdu{0x8000, 0xFFFF}));
  EXPECT_EQ(std::get<PitchPdu>(decode(V{kSndSetPitch, 0, 4, 0, 0, 0, 1, 0}).value().value).pitch, 0x10000u);
  EXPECT_TRUE(std::holds_alternative<ClosePdu>(decode(V{kSndClose, 0, 0, 0}).value().value));
}

TEST(ClientAudioOutputPdu, Encodes) {
  ClientAudioFormatPdu formats;
  formats.flags = 0x3;
  formats.volume = 0xFFFFFFFF;
  formats.pitch = 0x00010000;
  formats.dgram_port = 0x1234;
  formats.formats = {pcm(44100, 2)};
  formats.version = Version::V6;
  const ClientAudioOutputPdu msg{formats};
  // Header 4 plus fixed 20, then one PCM record of 18. BodySize leaves out the header, hence 38 in
  // the expected bytes.
  EXPECT_EQ(msg.size(), 24u + 18u);
  const V expected = cat({0x07, 0x00, 38,   0x00, 0x03, 0,    0,    0,    0xFF, 0xFF,
                          0xFF, 0xFF, 0x00, 0x00, 0x01, 0x00, 0x12, 0x34,  // wDGramPort, most significant byte first
                          0x01, 0x00, 0x00, 0x06, 0x00, 0x00},
                         kPcmRecord);
  EXPECT_EQ(core::encode_vec(msg).value(), expected);

  EXPECT_EQ(core::encode_vec(ClientAudioOutputPdu{WaveConfirmPdu{0xBEEF, 0x42}}).value(),
            (V{0x05, 0x00, 0x04, 0x00, 0xEF, 0xBE, 0x42, 0x00}));
  EXPECT_EQ(core::encode_vec(ClientAudioOutputPdu{TrainingConfirmPdu{0x0102, 20}}).value(),
            (V{0x06, 0x00, 0x04, 0x00, 0x02, 0x01, 20, 0x00}));
  EXPECT_EQ(core::encode_vec(ClientAudioOutputPdu{QualityModePdu{QualityMode::High}}).value(),
            (V{0x0C, 0x00, 0x04, 0x00, 0x02, 0x00, 0x00, 0x00}));

  // Too little room fails rather than writing a short message.
  V small(7);
  core::WriteCursor c(small);
  // A wave confirm takes 8 bytes, a 4-byte header and a 4-byte body, so the buffer is one short.
  const ClientAudioOutputPdu confirm{WaveConfirmPdu{1, 2}};
  EXPECT_FALSE(confirm.encode(c).has_value());

  // A body beyond 16 bits cannot be described by BodySize.
  ClientAudioFormatPdu big;
  AudioFormat fat = pcm(8000, 1);
  // Each record is 18 + 32768 = 32786 bytes and its cbSize still fits 16 bits. Only the sum is too
  // large: 20 + 2 * 32786 = 65592, above 65535.
  fat.data = V(0x8000);
  big.formats = {fat, fat};
  // Sized for the whole message, so the failure comes from BodySize and not from lack of room.
  V out(ClientAudioOutputPdu{big}.size());
  core::WriteCursor bc(out);
  EXPECT_EQ(what(ClientAudioOutputPdu{big}.encode(bc).error()), "ClientAudioOutputPdu::bodySize: too many elements");
}

}  // namespace
}  // namespace tessel::rdpsnd
