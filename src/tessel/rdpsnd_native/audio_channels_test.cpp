/*
 * Checks both listeners against a fake device and counts the back ends their factories make. The
 * playback test takes one processor through formats, training and a wave, in that order, and then
 * drops it. The capture test creates processors without starting them.
 */
#include "tessel/rdpsnd_native/audio_channels.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "tessel/core/encode.hpp"
#include "tessel/rdpsnd_native/capture.hpp"
#include "tessel/rdpsnd_native/playback.hpp"
#include "tessel/rdpsnd_native/testing/fake_device.hpp"

namespace tessel::rdpsnd_native {
namespace {

using V = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

V cat(V a, const V& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
V u16(std::uint16_t v) { return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)}; }
// The header is the type, a zero byte and the body length in little-endian order: a four-byte
// training body gives the length bytes 4, 0.
V message(std::uint8_t type, const V& body) {
  return cat(cat({type, 0}, u16(static_cast<std::uint16_t>(body.size()))), body);
}

// The buffer holds exactly size() bytes, so size() and encode() have to agree.
V encoded(const dvc::DvcMessage& m) {
  V out(m->size());
  core::WriteCursor c(out);
  EXPECT_TRUE(m->encode(c));
  return out;
}

TEST(AudioPlaybackDvc, EveryOpenGetsItsOwnBackEndAndRepliesLeaveRaw) {
  auto device = std::make_shared<testing::FakeDeviceLayer>();
  int backends = 0;
  RdpsndDvcListener listener([&] {
    ++backends;
    return std::make_unique<RdpsndBackend>(device);
  });
  EXPECT_EQ(listener.channel_name(), "AUDIO_PLAYBACK_DVC");
  auto first = listener.create();
  auto second = listener.create();
  EXPECT_EQ(backends, 2);
  ASSERT_NE(first, nullptr);
  EXPECT_NE(first.get(), second.get());
  EXPECT_TRUE(first->start(3).value().empty());

  // Version 6 formats offering PCM 44.1 kHz stereo: the formats reply and the quality mode, each the
  // bare message with no static-channel header.
  const rdpsnd::AudioFormat pcm{rdpsnd::WaveFormat::PCM, 2, 44100, 176400, 4, 16, std::nullopt};
  // Fourteen zero bytes, the format count 1, a zero byte, version 6 and a zero pad put 20 bytes
  // ahead of the format entry.
  V body = cat(V(14, 0), u16(1));
  body = cat(cat(cat(body, {0}), u16(6)), {0});
  body = cat(body, core::encode_vec(pcm).value());
  auto replies = first->process(3, message(rdpsnd::kSndFormats, body));
  ASSERT_TRUE(replies);
  ASSERT_EQ(replies->size(), 2u);
  const V formats = encoded((*replies)[0]);
  EXPECT_EQ(formats[0], rdpsnd::kSndFormats);
  // The length field counts what follows the four-byte header, hence the subtraction.
  EXPECT_EQ(formats[2] | (formats[3] << 8), static_cast<int>(formats.size()) - 4);
  EXPECT_EQ(encoded((*replies)[1])[0], rdpsnd::kSndQualityMode);
  EXPECT_EQ(std::string((*replies)[0]->name()), "AUDIO_PLAYBACK_DVC PDU");

  // Training, then a Wave2 whose sound reaches the device.
  auto confirm = first->process(3, message(rdpsnd::kSndTraining, cat(u16(7), u16(0))));
  ASSERT_TRUE(confirm);
  ASSERT_EQ(confirm->size(), 1u);
  EXPECT_EQ(encoded((*confirm)[0])[0], rdpsnd::kSndTraining);
  const V sound = {1, 2, 3, 4};
  // Time stamp 9, format index 0, block number 5 with three pad bytes and four more zero bytes put
  // 12 bytes ahead of the sound.
  auto wave =
      first->process(3, message(rdpsnd::kSndWave2, cat(cat(cat(u16(9), u16(0)), {5, 0, 0, 0}), cat(V(4, 0), sound))));
  ASSERT_TRUE(wave);
  ASSERT_EQ(wave->size(), 1u);
  EXPECT_EQ(encoded((*wave)[0])[0], rdpsnd::kSndWaveConfirm);
  std::optional<V> heard;
  // The sound need not have reached the device when process() returns, so this polls for up to ten
  // seconds. If the deadline passes, `heard` keeps the last rendering and the comparison fails.
  for (const auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;
       std::this_thread::sleep_for(1ms)) {
    if ((heard = device->render(4)) && *heard == sound) {
      break;
    }
  }
  EXPECT_EQ(heard, sound);

  // Dropping the processor closes the back end and its stream.
  first.reset();
  EXPECT_EQ(device->live_streams(), 0);
}

TEST(AudioInputListener, EveryOpenGetsItsOwnCaptureBackEnd) {
  auto device = std::make_shared<testing::FakeDeviceLayer>();
  int backends = 0;
  int sent = 0;
  // This sender only counts its calls; the zero checked at the end shows that create() alone sends
  // nothing.
  RdpeaiListener listener(
      [&](std::uint32_t, std::vector<svc::SvcMessage>) -> pdu::PduResult<void> {
        ++sent;
        return {};
      },
      [&] {
        ++backends;
        return std::make_unique<RdpeaiCaptureBackend>(device);
      });
  EXPECT_EQ(listener.channel_name(), "AUDIO_INPUT");
  auto first = listener.create();
  auto second = listener.create();
  EXPECT_EQ(backends, 2);
  EXPECT_NE(dynamic_cast<rdpeai::RdpeaiClient*>(first.get()), nullptr);
  EXPECT_EQ(sent, 0);
}

}  // namespace
}  // namespace tessel::rdpsnd_native
