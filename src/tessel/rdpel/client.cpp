/*
 * Runs the client side of a location channel: a ready handshake, then position updates built on
 * request. start and close both clear the handshake and the last position, and process enters the
 * ready state on the first server-ready PDU. prepare_location needs that state; it encodes an
 * absolute position or deltas from the last committed one and returns the messages with the
 * position they describe. Because it changes nothing, the caller has to pass that position to
 * commit_location after sending, or the next update is built on the older base.
 */
#include "tessel/rdpel/client.hpp"

#include <spdlog/spdlog.h>

#include <cmath>

namespace tessel::rdpel {
namespace {

constexpr std::uint8_t kMaxExponent = 5;
// Half the range of the 29-bit altitude integer, so that the difference of two accepted altitudes
// still fits: at most 0x1FFFFFFE.
constexpr std::int32_t kMaxAltitude = 0x0FFFFFFF;
constexpr const char* kPrepare = "LocationClient::prepare_location";

// A count of 10^-5 degree with its trailing decimal zeros moved into the exponent.
FourByteFloat delta_float(std::int64_t d) {
  std::uint64_t m = d < 0 ? static_cast<std::uint64_t>(-d) : static_cast<std::uint64_t>(d);
  unsigned stripped = 0;
  if (m == 0) {
    stripped = kMaxExponent;
  } else {
    // A smaller magnitude takes fewer bytes. 1230000 becomes 123 with four zeros stripped, so the
    // exponent is 1 and the value is 12.3 degrees, in two bytes instead of four.
    while (stripped < kMaxExponent && m % 10 == 0) {
      m /= 10;
      ++stripped;
    }
  }
  return FourByteFloat{static_cast<std::uint32_t>(m), static_cast<std::uint8_t>(kMaxExponent - stripped), d < 0};
}

// The float's value in 10^-5 degree.
std::int32_t scaled(const FourByteFloat& f) {
  // 12.5 arrives as magnitude 125 with exponent 1 and is multiplied by ten four times, giving
  // 1250000. The largest longitude gives 18000000, which fits 32 bits.
  std::int64_t v = f.magnitude;
  for (unsigned e = f.exponent; e < kMaxExponent; ++e) v *= 10;
  return static_cast<std::int32_t>(f.negative ? -v : v);
}

}  // namespace

pdu::PduResult<dvc::DvcMessages> LocationClient::start(std::uint32_t channel_id) {
  channel_id_ = channel_id;
  // Clearing both fields makes a reopened channel shake hands again and send an absolute position
  // first.
  ready_ = false;
  last_.reset();
  spdlog::debug("Location channel started channel_id={}", channel_id);
  return dvc::DvcMessages{};
}

void LocationClient::close(std::uint32_t) {
  channel_id_.reset();
  ready_ = false;
  last_.reset();
  spdlog::debug("Location channel closed");
}

pdu::PduResult<dvc::DvcMessages> LocationClient::process(std::uint32_t, core::Bytes payload) {
  core::ReadCursor cursor(payload);
  auto decoded = LocationPdu::decode(cursor);
  if (!decoded) {
    spdlog::warn("Ignoring malformed location PDU error={}", decoded.error().to_string());
    return dvc::DvcMessages{};
  }
  const auto* server_ready = std::get_if<LocationPdu::ServerReady>(&decoded->value);
  if (server_ready == nullptr) {
    spdlog::warn("Ignoring client-originated location PDU received from server");
    return dvc::DvcMessages{};
  }
  if (ready_) {
    spdlog::warn("Ignoring out-of-sequence location server-ready PDU");
    return dvc::DvcMessages{};
  }
  spdlog::debug("Location server ready version={}",
                server_ready->protocol_version == ProtocolVersion::V1 ? "V1" : "V2");
  ready_ = true;
  // The answer is V1 whichever version the server announced. The flags field is present with the
  // value 0, not absent.
  return dvc::dvc_messages(LocationPdu{LocationPdu::ClientReady{{ProtocolVersion::V1, 0}}});
}

pdu::PduResult<PreparedLocationUpdate> LocationClient::prepare_location(double latitude, double longitude,
                                                                        std::int32_t altitude) const {
  if (!ready_) return std::unexpected(pdu::pdu_other_err(kPrepare, "location channel is not ready"));
  if (!channel_id_)
    return std::unexpected(pdu::pdu_other_err(kPrepare, "location channel has no assigned dynamic channel id"));
  // Written so that NaN fails every comparison and lands here.
  if (!(std::fabs(latitude) <= 90.0) || !(std::fabs(longitude) <= 180.0) || altitude < -kMaxAltitude ||
      altitude > kMaxAltitude)
    return std::unexpected(pdu::pdu_other_err(kPrepare, "location coordinates are out of range"));

  auto lat = FourByteFloat::with_max_exponent(latitude, kMaxExponent);
  if (!lat) return std::unexpected(pdu::pdu_encode_err(kPrepare, std::move(lat).error()));
  auto lon = FourByteFloat::with_max_exponent(longitude, kMaxExponent);
  if (!lon) return std::unexpected(pdu::pdu_encode_err(kPrepare, std::move(lon).error()));
  // Taken from the converted floats, not from the arguments, so it is exactly what the server can
  // rebuild. Digits lost in conversion therefore do not add up over a run of deltas.
  const LocationPosition position{scaled(*lat), scaled(*lon), altitude};

  LocationPdu pdu;
  if (!last_) {
    auto alt = FourByteSignedInteger::make(altitude);
    if (!alt) return std::unexpected(pdu::pdu_encode_err(kPrepare, std::move(alt).error()));
    pdu.value = BaseLocation3dPdu{*lat, *lon, *alt, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  } else {
    // Deltas run from the new position back to the last one: previous minus new.
    const FourByteFloat d_lat = delta_float(std::int64_t{last_->latitude} - position.latitude);
    const FourByteFloat d_lon = delta_float(std::int64_t{last_->longitude} - position.longitude);
    const std::int64_t d_alt = std::int64_t{last_->altitude} - altitude;
    // An unchanged altitude selects the shorter 2D form, even when latitude and longitude are
    // unchanged too and both deltas are zero.
    if (d_alt == 0) {
      pdu.value = Location2dDeltaPdu{d_lat, d_lon, std::nullopt, std::nullopt};
    } else {
      auto alt = FourByteSignedInteger::make(static_cast<std::int32_t>(d_alt));
      if (!alt) return std::unexpected(pdu::pdu_encode_err(kPrepare, std::move(alt).error()));
      pdu.value = Location3dDeltaPdu{d_lat, d_lon, *alt, std::nullopt, std::nullopt};
    }
  }
  auto messages = dvc::encode_dvc_messages(*channel_id_, dvc::dvc_messages(std::move(pdu)), svc::ChannelFlags{});
  if (!messages) return std::unexpected(pdu::pdu_encode_err(kPrepare, std::move(messages).error()));
  return PreparedLocationUpdate{position, std::move(*messages)};
}

}  // namespace tessel::rdpel
