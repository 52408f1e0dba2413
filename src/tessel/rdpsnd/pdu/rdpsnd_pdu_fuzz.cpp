// The audio output records: any input decodes or fails cleanly; decoded formats encode back to the
// bytes they came from, and a client formats message built from them encodes at its own size.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "tessel/core/encode.hpp"
#include "tessel/rdpsnd/pdu/pdu.hpp"

using namespace tessel;
using namespace tessel::rdpsnd;

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const core::Bytes input(data, size);
  core::ReadCursor cursor(input);
  auto pdu = ServerAudioOutputPdu::decode(cursor);
  if (!pdu) return 0;
  require(cursor.pos() <= size);
  (void)pdu->debug();

  if (const auto* formats = std::get_if<ServerAudioFormatPdu>(&pdu->value)) {
    // The records sit after the 4-byte header and the 20 fixed bytes, back to back.
    std::size_t at = kHeaderSize + 20;
    for (const AudioFormat& f : formats->formats) {
      const auto bytes = core::encode_vec(f);
      require(bytes.has_value() && at + bytes->size() <= size);
      require(std::equal(bytes->begin(), bytes->end(), data + at));
      at += bytes->size();
    }
    ClientAudioFormatPdu reply;
    reply.formats = formats->formats;
    reply.version = formats->version;
    const ClientAudioOutputPdu message{reply};
    std::vector<std::uint8_t> out(message.size());
    core::WriteCursor w(out);
    // Fits in BodySize or fails on it; never writes past its size.
    if (message.encode(w)) require(w.pos() == out.size());
  }
  if (const auto* wave = std::get_if<WavePdu>(&pdu->value)) require(wave->audio_length >= 4);
  return 0;
}
