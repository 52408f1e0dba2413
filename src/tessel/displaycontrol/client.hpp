// The client of the display control channel: it waits for the server's capabilities and then lets
// the session ask for a new single-monitor layout when the window is resized.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tessel/displaycontrol/pdu.hpp"
#include "tessel/dvc/dvc.hpp"

namespace tessel::displaycontrol {

class DisplayControlClient final : public dvc::DvcProcessor {
 public:
  static constexpr const char* kChannelName = "Microsoft::Windows::RDS::DisplayControl";
  using CapabilitiesCallback = std::function<pdu::PduResult<dvc::DvcMessages>(const DisplayControlCapabilities&)>;

  // The connection's own callback: capabilities only make the channel ready, nothing is answered.
  DisplayControlClient()
      : DisplayControlClient([](const DisplayControlCapabilities&) { return pdu::PduResult<dvc::DvcMessages>{}; }) {}
  explicit DisplayControlClient(CapabilitiesCallback callback) : callback_(std::move(callback)) {}

  std::string channel_name() const override { return kChannelName; }
  pdu::PduResult<dvc::DvcMessages> start(std::uint32_t) override { return dvc::DvcMessages{}; }
  // Capabilities set the ready flag (before the callback runs, so a failing callback still leaves
  // it set) and return what the callback returns. Fails with kind Decode for a malformed payload,
  // Other "received unexpected DISPLAYCONTROL_MONITOR_LAYOUT_PDU from server", or the callback's
  // error.
  pdu::PduResult<dvc::DvcMessages> process(std::uint32_t channel_id, core::Bytes payload) override;

  // Capabilities have arrived; layouts may be sent.
  bool ready() const { return ready_; }

  // The "drdynvc" messages carrying one layout with a single primary monitor. Fails as
  // `DisplayControlMonitorLayout::new_single_primary_monitor` or `dvc::encode_dvc_messages`.
  static core::EncodeResult<std::vector<svc::SvcMessage>> encode_single_primary_monitor(
      std::uint32_t channel_id, std::uint32_t width, std::uint32_t height,
      std::optional<std::uint32_t> desktop_scale_factor,
      std::optional<std::pair<std::uint32_t, std::uint32_t>> physical_dims);

 private:
  CapabilitiesCallback callback_;
  bool ready_ = false;
};

}  // namespace tessel::displaycontrol
