// The active session as a runner drives it: the input is a server byte stream (a capture seeds
// it), cut into frames by the frame splitter and handed one after another to one stage that serves
// the whole run, so that fragment reassembly, the bulk histories, the palette, the pointer cache,
// the RemoteFX context and the static channels' partial messages carry state across frames and
// inputs. (Building a stage per input costs more than most inputs take; a finding may therefore
// need the inputs before it, which libFuzzer's -runs replay of the corpus provides, and a single
// reproducer need not crash on its own.) A frame the stage refuses ends nothing here: the next
// frame meets the stage in whatever state the refusal left it.
//
// The stage has the static channels of a remote-applications session: "drdynvc" with the dynamic
// channels a session offers (the graphics pipeline without an H.264 decoder, which a target of its
// own covers) and "rail", on the ids the captured servers gave the first channels.
// Seeds: tests/data/captures
#include <cstddef>
#include <cstdint>
#include <memory>

#include "tessel/client/connector_builder.hpp"
#include "tessel/client/rail.hpp"
#include "tessel/displaycontrol/client.hpp"
#include "tessel/dvc/client.hpp"
#include "tessel/echo/echo.hpp"
#include "tessel/egfx/client.hpp"
#include "tessel/pdu/pdu.hpp"
#include "tessel/rdpei/client.hpp"
#include "tessel/rdpel/client.hpp"
#include "tessel/session/active_stage.hpp"
#include "tessel/session/graphics_pipeline.hpp"

namespace {

using namespace tessel;

class PipelineHandler final : public egfx::GraphicsPipelineHandler {
 public:
  std::vector<egfx::CapabilitySet> capabilities() override { return client::EgfxHandler{}.capabilities(); }
};

svc::StaticChannelSet session_channels() {
  auto drdynvc = std::make_unique<dvc::DrdynvcClient>();
  drdynvc->attach_dynamic_channel(std::make_unique<displaycontrol::DisplayControlClient>());
  drdynvc->attach_dynamic_channel(std::make_unique<echo::EchoClient>());
  drdynvc->attach_dynamic_channel(std::make_unique<rdpei::RdpeiClient>());
  drdynvc->attach_dynamic_channel(std::unique_ptr<session::GraphicsPipelineClient>(
      std::make_unique<egfx::GraphicsPipelineClient>(std::make_unique<PipelineHandler>(), nullptr)));
  drdynvc->attach_dynamic_channel(std::make_unique<rdpel::LocationClient>());

  svc::StaticChannelSet channels;
  channels.insert(std::move(drdynvc));
  channels.insert(std::make_unique<client::RailClient>(0x1DB0, 1024, 768));
  channels.attach_channel_id_by_key(typeid(dvc::DrdynvcClient), 1004);
  channels.attach_channel_id_by_key(typeid(client::RailClient), 1005);
  return channels;
}

session::ActiveStage make_stage() {
  session::ActiveStage stage =
      session::ActiveStageBuilder{session_channels(),          1007, 1003, std::nullopt, 0x103EA,
                                  pdu::CompressionType::Rdp61, true, true}
          .build();
  stage.fast_path_processor().rfx_context().set_worker_limit(0);
  return stage;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The desktop of the captures; one image for the whole run, as its contents steer nothing.
  static session::DecodedImage image = session::DecodedImage::create(session::PixelFormat::BgrA32, 1024, 768).value();
  static session::ActiveStage stage = make_stage();
  static std::vector<session::ActiveStageOutput> outputs;

  core::Bytes stream(data, size);
  for (int guard = 0; guard < 4096 && !stream.empty(); ++guard) {
    auto info = pdu::find_size(stream);
    if (!info || !*info || (*info)->length == 0 || (*info)->length > stream.size()) break;
    const core::Bytes frame = stream.first((*info)->length);
    stream = stream.subspan((*info)->length);
    const auto action =
        (*info)->framing == pdu::PduFraming::FastPath ? session::Action::FastPath : session::Action::X224;
    (void)stage.process(image, action, frame, outputs);
  }
  return 0;
}
