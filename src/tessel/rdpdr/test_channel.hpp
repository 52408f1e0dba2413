// Test helpers of the device-redirection channel: a back end that records each call as a line of
// text, encoders for the server's messages, and a short text form of what the channel sends.
#pragma once

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tessel/core/encode.hpp"
#include "tessel/rdpdr/rdpdr.hpp"

namespace tessel::rdpdr::testing {

using V = std::vector<std::uint8_t>;

// Each call appends its line to a vector that the test owns, so the order of the lines is the
// order of the calls. That vector is held by reference and must outlive the back end.
class RecordingBackend final : public RdpdrBackend {
 public:
  explicit RecordingBackend(std::vector<std::string>& calls, bool security = false)
      : calls_(calls), security_(security) {}
  std::string debug() const override { return "RecordingBackend"; }

  // The id of a removal the next poll hands out.
  std::optional<std::uint32_t> deferred;
  bool supports_drive_security() const override { return security_; }
  pdu::PduResult<void> reset() override { return note("reset"); }
  pdu::PduResult<void> restore_drive(std::uint32_t id) override { return note(fmt::format("restore_drive({})", id)); }
  pdu::PduResult<void> add_drive(std::uint32_t id) override { return note(fmt::format("add_drive({})", id)); }
  pdu::PduResult<Messages> remove_drive(std::uint32_t id) override {
    calls_.push_back(fmt::format("remove_drive({})", id));
    return Messages{};
  }
  pdu::PduResult<void> handle_server_device_announce_response(std::uint32_t id, std::uint32_t code) override {
    return note(fmt::format("announce_response({}, {})", id, code));
  }
  pdu::PduResult<Messages> handle_scard_call(const DeviceControlRequest<ScardIoCtlCode>& request,
                                             const ScardCall&) override {
    calls_.push_back(fmt::format("scard({})", request.io_control_code.name()));
    return Messages{};
  }
  pdu::PduResult<Messages> handle_drive_io_request(const ServerDriveIoRequest& request) override {
    calls_.push_back(fmt::format("drive({})", major_function_name(request.device_io_request().major_function)));
    return Messages{};
  }
  pdu::PduResult<Messages> handle_drive_device_control(const DecodedDeviceControlRequest& request) override {
    // The line holds the input's size and not its bytes, so a test checks how much input arrived
    // after decoding.
    calls_.push_back(fmt::format("drive_control(input={})", request.input_buffer.size()));
    return Messages{};
  }
  // Answers with a marker (a removal of device 0xBEEF) so that the order of the output shows.
  pdu::PduResult<Messages> handle_user_logged_on(const Rdpdr& channel) override {
    // The channel's back-end pointer is read during the call: null is recorded as "lent", and a
    // pointer still in place as "not lent".
    calls_.push_back(channel.backend() == nullptr ? "logged_on(lent)" : "logged_on(not lent)");
    Messages out;
    out.push_back(rdpdr_message(RdpdrPdu{ClientDeviceListRemove{{0xBEEF}}}));
    return out;
  }
  pdu::PduResult<Messages> handle_printer_io_request(const PrinterIoRequest& request) override {
    calls_.push_back(fmt::format("printer({})", major_function_name(request.into_device_io_request().major_function)));
    return Messages{};
  }
  // Output of its own, when the test has set some.
  pdu::PduResult<Messages> poll_deferred_messages() override {
    // A poll with nothing set leaves no line, so routine polling does not disturb the expected
    // list of calls.
    if (!deferred) return Messages{};
    calls_.push_back("poll_deferred_messages");
    Messages out;
    out.push_back(rdpdr_message(RdpdrPdu{ClientDeviceListRemove{{*deferred}}}));
    // Clearing the id makes the removal a one-time answer: after `deferred = 7` the first poll
    // returns "remove(7)" and the next one an empty list.
    deferred.reset();
    return out;
  }
  pdu::PduResult<Messages> reject_printer_write(const DeviceIoRequest&) override {
    calls_.push_back("reject_printer_write");
    return Messages{};
  }

 private:
  pdu::PduResult<void> note(std::string call) {
    calls_.push_back(std::move(call));
    return {};
  }
  std::vector<std::string>& calls_;
  bool security_;
};

// A failed encoding marks the test as failed but does not stop it; the caller goes on with an
// empty vector.
inline V encode(const RdpdrPdu& pdu) {
  auto bytes = core::encode_vec(pdu);
  EXPECT_TRUE(bytes.has_value());
  return bytes.value_or(V{});
}

// This message and the client id confirmation share one structure with major version 1; the kind
// tells them apart.
inline V server_announce(std::uint16_t minor, std::uint32_t client_id) {
  return encode(RdpdrPdu{VersionAndIdPdu{1, minor, client_id, VersionAndIdPduKind::ServerAnnounceRequest}});
}
inline V client_id_confirm(std::uint16_t minor, std::uint32_t client_id) {
  return encode(RdpdrPdu{VersionAndIdPdu{1, minor, client_id, VersionAndIdPduKind::ServerClientIdConfirm}});
}
inline V user_logged_on() { return encode(RdpdrPdu{UserLoggedon{}}); }
inline V announce_response(std::uint32_t device_id, std::uint32_t result) {
  return encode(RdpdrPdu{ServerDeviceAnnounceResponse{device_id, result}});
}
// A capability request offering the general set and the given types.
inline V capability_request(std::vector<CapabilityType> types) {
  // The general set goes first and the requested types follow in the caller's order, so two types
  // give a message with three sets. Duplicates in `types` are kept.
  CoreCapability request;
  request.kind = CoreCapabilityKind::ServerCoreCapabilityRequest;
  GeneralCapabilitySet general;
  general.protocol_minor_version = 0x000C;
  request.capabilities.push_back(CapabilityMessage::general(general));
  for (CapabilityType type : types) request.capabilities.push_back(CapabilityMessage::empty(type, 1));
  return encode(RdpdrPdu{request});
}
// A Device I/O Request: the header, then `body` as it is.
inline V io_request(std::uint32_t device_id, MajorFunction major, const V& body, std::uint32_t minor = 0,
                    std::uint32_t completion_id = 9) {
  // The body is appended without a check against `major`, which lets a test send a short or
  // mismatched body. The second header field is fixed at 5.
  V out = encode(RdpdrPdu{DeviceIoRequest{device_id, 5, completion_id, major, MinorFunction{minor}}});
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// Overwrites four existing bytes in little-endian order and does not grow the vector, so `at + 4`
// must not exceed its size. 0x01020304 is stored as 04 03 02 01.
inline void put_u32(V& v, std::size_t at, std::uint32_t x) {
  for (int i = 0; i < 4; ++i) v[at + i] = static_cast<std::uint8_t>(x >> (8 * i));
}
inline std::uint32_t get_u32(const V& v, std::size_t at) {
  // The top byte is made unsigned before the shift, because a promoted byte of 0x80 or more would
  // reach the sign bit of an int. 01 00 00 C0 reads as 0xC0000001.
  return v[at] | v[at + 1] << 8 | v[at + 2] << 16 | static_cast<std::uint32_t>(v[at + 3]) << 24;
}

// One line per message: "reply(v1.13, <id>)", "name", "caps(1,4)", "announce(1,2)", "remove(1)",
// "completion(<device>, <completion>, <status>, <length>)".
inline std::string describe(const V& b) {
  // Decoding the header moves the cursor past it, and `decode_body` continues from there. The two
  // branches before that call read `b` directly, with offsets counted from the start of the
  // message, header included.
  core::ReadCursor cursor(b);
  auto header = SharedHeader::decode(cursor);
  if (!header) return "bad header";
  // The status is padded to eight hex digits, so zero shows as 0x00000000. The length is that of
  // the whole message, not of the payload.
  if (header->packet_id == PacketId::CoreDeviceIoCompletion)
    return fmt::format("completion({}, {}, {:#010x}, {})", get_u32(b, 4), get_u32(b, 8), get_u32(b, 12), b.size());
  // Both version numbers are little-endian 16-bit values: 01 00 0D 00 at byte 4 gives "v1.13".
  if (header->packet_id == PacketId::CoreClientidConfirm)
    return fmt::format("reply(v{}.{}, {:#x})", b[4] | b[5] << 8, b[6] | b[7] << 8, get_u32(b, 8));
  auto pdu = RdpdrPdu::decode_body(*header, cursor);
  if (!pdu) return "undecodable";
  if (std::holds_alternative<ClientNameRequest>(pdu->value)) return "name";
  if (const auto* caps = std::get_if<CoreCapability>(&pdu->value)) {
    std::vector<int> types;
    // The cast makes the list print the numeric capability types, in message order.
    for (const auto& c : caps->capabilities) types.push_back(static_cast<int>(c.header.cap_type));
    return fmt::format("caps({})", fmt::join(types, ","));
  }
  if (const auto* announce = std::get_if<ClientDeviceListAnnounce>(&pdu->value)) {
    std::vector<std::uint32_t> ids;
    for (const auto& d : announce->device_list) ids.push_back(d.device_id);
    return fmt::format("announce({})", fmt::join(ids, ","));
  }
  if (const auto* remove = std::get_if<ClientDeviceListRemove>(&pdu->value))
    return fmt::format("remove({})", fmt::join(remove->device_list, ","));
  return pdu->name();
}

// The unframed form is needed because the byte version expects the device-redirection header at
// byte 0.
inline std::string describe(const svc::SvcMessage& message) {
  auto encoded = message.encode_unframed_pdu();
  if (!encoded) return "unencodable";
  return describe(*encoded);
}

// A failure becomes a one-element list, so tests compare vectors in both cases; a success without
// messages gives an empty one. Errors of a kind other than `Other` all read "error: decode".
inline std::vector<std::string> describe(const pdu::PduResult<Messages>& result) {
  std::vector<std::string> out;
  if (!result) {
    const auto* other = std::get_if<pdu::PduErrorKind::Other>(&result.error().kind().value);
    out.push_back(std::string("error: ") + (other ? other->description : "decode"));
    return out;
  }
  for (const auto& m : *result) out.push_back(describe(m));
  return out;
}

}  // namespace tessel::rdpdr::testing
