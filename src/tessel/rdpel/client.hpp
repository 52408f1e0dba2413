// The client of the location channel: it answers the server's ready PDU once and then sends the
// positions the session asks for, the first after each opening as an absolute position and later
// ones as deltas from the last position sent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tessel/dvc/dvc.hpp"
#include "tessel/rdpel/pdu.hpp"

namespace tessel::rdpel {

// A position in the units sent: latitude and longitude in 10^-5 degree.
struct LocationPosition {
  std::int32_t latitude = 0;
  std::int32_t longitude = 0;
  std::int32_t altitude = 0;
  bool operator==(const LocationPosition&) const = default;
};

struct PreparedLocationUpdate {
  LocationPosition position;
  std::vector<svc::SvcMessage> messages;
};

class LocationClient final : public dvc::DvcProcessor {
 public:
  static constexpr const char* kChannelName = "Microsoft::Windows::RDS::Location";

  std::string channel_name() const override { return kChannelName; }
  pdu::PduResult<dvc::DvcMessages> start(std::uint32_t channel_id) override;
  // Answers the first server-ready with a client-ready (version 1); everything else, malformed
  // PDUs included, is logged and ignored. Never fails.
  pdu::PduResult<dvc::DvcMessages> process(std::uint32_t channel_id, core::Bytes payload) override;
  void close(std::uint32_t channel_id) override;

  bool is_ready() const { return ready_; }

  // Builds the messages of one update without changing the client. Fails with kind Other
  // "location channel is not ready", "location channel has no assigned dynamic channel id" or
  // "location coordinates are out of range" (|latitude| > 90, |longitude| > 180, NaN, |altitude|
  // > 0x0FFFFFFF), or kind Encode.
  pdu::PduResult<PreparedLocationUpdate> prepare_location(double latitude, double longitude,
                                                          std::int32_t altitude) const;
  // Makes `position` the base of the next update's deltas, once its messages go out.
  void commit_location(const LocationPosition& position) { last_ = position; }

 private:
  std::optional<std::uint32_t> channel_id_;
  std::optional<LocationPosition> last_;
  bool ready_ = false;
};

}  // namespace tessel::rdpel
