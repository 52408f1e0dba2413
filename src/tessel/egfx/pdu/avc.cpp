/*
 * Reads an AVC420 bitmap payload into its region lists and H.264 bytes, and rewrites
 * length-prefixed NAL units with start codes. The payload is consumed front to back through one
 * cursor, so the count, every rectangle, every quantisation entry and the bitstream must be taken
 * in that order. The two halves share no state.
 */
#include "tessel/egfx/pdu/avc.hpp"

#include <algorithm>

#include "tessel/session/log.hpp"

namespace tessel::egfx {

namespace {

spdlog::logger& logger() {
  static const std::shared_ptr<spdlog::logger> log = session::module_logger("tessel_egfx::avc");
  return *log;
}

constexpr std::size_t kRegionBytes = 10;  // a rectangle and its quantisation entry

}  // namespace

core::DecodeResult<Avc420BitmapStream> Avc420BitmapStream::decode(core::ReadCursor& c) {
  Avc420BitmapStream out;
  TESSEL_TRY(decode_into(c, out));
  return out;
}

core::DecodeResult<void> Avc420BitmapStream::decode_into(core::ReadCursor& c, Avc420BitmapStream& out) {
  out.rectangles.clear();
  out.quant_qual_vals.clear();
  out.data = {};
  TESSEL_TRY(core::require_remaining("Avc420BitmapStream::decode", c, 4));
  const std::uint32_t count = c.read_u32();
  const std::size_t capacity = std::min<std::size_t>(c.remaining() / kRegionBytes, count);
  out.rectangles.reserve(capacity);
  out.quant_qual_vals.reserve(capacity);
  for (std::uint32_t i = 0; i < count; ++i) out.rectangles.push_back(TESSEL_TRY(pdu::ExclusiveRectangle::decode(c)));
  for (std::uint32_t i = 0; i < count; ++i) {
    TESSEL_TRY(core::require_remaining("QuantQuality::decode", c, 2));
    // Kept in a local because two fields come from this byte; the quality byte follows it. 0xE5
    // gives 0x25 = 37 with bit 7 set, so progressive is true.
    const std::uint8_t qp = c.read_u8();
    out.quant_qual_vals.push_back(QuantQuality{static_cast<std::uint8_t>(qp & 0x3F), (qp & 0x80) != 0, c.read_u8()});
  }
  out.data = c.read_remaining();
  return {};
}

void avc_to_annex_b_into(core::Bytes input, std::vector<std::uint8_t>& out) {
  static constexpr std::uint8_t kStartCode[4] = {0, 0, 0, 1};
  out.clear();
  std::size_t offset = 0;
  // offset never passes input.size(), so this unsigned subtraction cannot wrap.
  while (input.size() - offset >= 4) {
    const std::uint32_t length = std::uint32_t{input[offset]} << 24 | std::uint32_t{input[offset + 1]} << 16 |
                                 std::uint32_t{input[offset + 2]} << 8 | input[offset + 3];
    const std::size_t start = offset + 4;
    // Compared with the bytes left instead of adding length to start, a sum that could wrap where
    // size_t has 32 bits.
    if (length > input.size() - start) {
      logger().warn("AVC NAL extends beyond buffer, discarding remaining data nal_len={} offset={} data_len={}", length,
                    start, input.size());
      return;
    }
    out.insert(out.end(), std::begin(kStartCode), std::end(kStartCode));
    out.insert(out.end(), input.begin() + static_cast<std::ptrdiff_t>(start),
               input.begin() + static_cast<std::ptrdiff_t>(start + length));
    offset = start + length;
  }
}

}  // namespace tessel::egfx
