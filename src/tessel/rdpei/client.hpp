// The client of the touch and pen input channel: it answers the server's SC_READY with CS_READY,
// settles the protocol version, follows suspend and resume, and turns touch, pen and
// dismiss-hovering input into channel messages while the channel allows them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tessel/dvc/dvc.hpp"
#include "tessel/rdpei/pdu.hpp"

namespace tessel::rdpei {

class RdpeiClient final : public dvc::DvcProcessor {
 public:
  static constexpr const char* kChannelName = "Microsoft::Windows::RDS::Input";

  // What the connection offers: version V200, no flags, 10 touch contacts.
  RdpeiClient() = default;
  RdpeiClient(RdpInputProtocolVersion client_version, CsReadyFlags client_flags, std::uint16_t max_touch_contacts)
      : client_version_(client_version), client_flags_(client_flags), max_touch_contacts_(max_touch_contacts) {}

  std::string channel_name() const override { return kChannelName; }
  pdu::PduResult<dvc::DvcMessages> start(std::uint32_t) override { return dvc::DvcMessages{}; }
  // Answers SC_READY with one CS_READY; suspend and resume answer nothing. Fails with kind Decode
  // for a malformed payload, or Other "received unexpected client-to-server RDPEI PDU from server".
  pdu::PduResult<dvc::DvcMessages> process(std::uint32_t channel_id, core::Bytes payload) override;

  bool ready() const { return ready_; }
  bool suspended() const { return suspended_; }
  std::optional<RdpInputProtocolVersion> negotiated_version() const { return negotiated_version_; }
  std::optional<ScReadyFeatures> server_features() const { return server_features_; }

  // Each fails with kind Other: "rdpei channel is not ready", "rdpei input is suspended" (not for
  // dismiss hovering), "pen frames not allowed for negotiated protocol version" (pen below V200);
  // or with the PDU's own encode error.
  core::EncodeResult<std::vector<svc::SvcMessage>> encode_touch_event(std::uint32_t channel_id,
                                                                      const TouchEventPdu& pdu) const;
  core::EncodeResult<std::vector<svc::SvcMessage>> encode_pen_event(std::uint32_t channel_id,
                                                                    const PenEventPdu& pdu) const;
  core::EncodeResult<std::vector<svc::SvcMessage>> encode_dismiss_hovering(std::uint32_t channel_id,
                                                                           std::uint8_t contact_id) const;

 private:
  core::EncodeResult<void> check_input_allowed() const;

  std::optional<ScReadyFeatures> server_features_;
  RdpInputProtocolVersion client_version_ = RdpInputProtocolVersion::V200;
  std::optional<RdpInputProtocolVersion> negotiated_version_;
  CsReadyFlags client_flags_;
  std::uint16_t max_touch_contacts_ = 10;
  bool ready_ = false;
  bool suspended_ = false;
};

}  // namespace tessel::rdpei
