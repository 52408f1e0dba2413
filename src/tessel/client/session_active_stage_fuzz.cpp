// The active session as a runner drives it: the input is a server byte stream (a capture seeds
// it), cut into frames by the frame splitter and handed one after another to one stage that serves
// the whole run, so that fragment reassembly, the bulk histories, the palette, the pointer cache
// and the RemoteFX context carry state across frames and inputs. (Building a stage per input
// costs more than most inputs take; a finding may therefore need the inputs before it, which
// libFuzzer's -runs replay of the corpus provides.) A frame the stage refuses ends nothing here:
// the next frame meets the stage in whatever state the refusal left it.
// Seeds: tests/data/captures
#include <cstddef>
#include <cstdint>

#include "tessel/pdu/pdu.hpp"
#include "tessel/session/active_stage.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tessel;
  // The desktop of the captures; one image for the whole run, as its contents steer nothing.
  static session::DecodedImage image = session::DecodedImage::create(session::PixelFormat::BgrA32, 1024, 768).value();

  session::ActiveStage stage =
      session::ActiveStageBuilder{svc::StaticChannelSet{},     1007, 1003, std::nullopt, 0x103EA,
                                  pdu::CompressionType::Rdp61, true, true}
          .build();
  stage.fast_path_processor().rfx_context().set_worker_limit(0);

  core::Bytes stream(data, size);
  for (int guard = 0; guard < 4096 && !stream.empty(); ++guard) {
    auto info = pdu::find_size(stream);
    if (!info || !*info || (*info)->length == 0 || (*info)->length > stream.size()) break;
    const core::Bytes frame = stream.first((*info)->length);
    stream = stream.subspan((*info)->length);
    const auto action =
        (*info)->framing == pdu::PduFraming::FastPath ? session::Action::FastPath : session::Action::X224;
    (void)stage.process(image, action, frame);
  }
  return 0;
}
