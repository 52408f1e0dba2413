// RemoteFX surface data as a session decodes it: header groups, frames, regions, tile sets and
// their tiles, drawn into a desktop image. The stream may hold several frames; one context decodes
// them all, as the session's context carries its channels and quantisers from frame to frame.
#include <cstddef>
#include <cstdint>

#include "tessel/session/rfx.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tessel;
  static session::DecodedImage image = session::DecodedImage::create(session::PixelFormat::BgrA32, 256, 256).value();
  session::rfx::DecodingContext context;
  context.set_worker_limit(0);
  core::ReadCursor input(core::Bytes(data, size));
  const pdu::InclusiveRectangle destination{0, 0, 255, 255};
  for (int guard = 0; guard < 64 && !input.is_empty(); ++guard) {
    const std::size_t before = input.pos();
    if (!context.decode(image, destination, input) || input.pos() == before) break;
  }
  return 0;
}
