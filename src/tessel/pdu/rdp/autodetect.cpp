/*
 * Decodes auto-detect requests and encodes the replies to them. A request follows its security
 * header: six common bytes give a sequence number and a type code, and the code picks the variant
 * and how many more bytes are read. A response is written from the variant it holds, with a
 * leading length byte that must agree with size().
 */
#include "tessel/pdu/rdp/autodetect.hpp"

namespace tessel::pdu {
namespace {

using core::DecodeError;

// Payload of a bandwidth measure: payloadLength u16, then that many bytes.
core::DecodeResult<std::vector<std::uint8_t>> read_payload(core::ReadCursor& c, const char* ctx) {
  TESSEL_TRY(core::require_remaining(ctx, c, 2));
  std::uint16_t len = c.read_u16();
  // The length comes from the input, so it is checked before the slice is taken.
  TESSEL_TRY(core::require_remaining(ctx, c, len));
  auto bytes = c.read_slice(len);
  // Copied so that the request owns its payload and can outlive the input buffer.
  return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

}  // namespace

core::DecodeResult<AutoDetectRequest> AutoDetectRequest::decode(core::ReadCursor& c) {
  constexpr const char* kCtx = "tessel_pdu::rdp::autodetect::AutoDetectRequest::decode";
  TESSEL_TRY(core::require_remaining(kCtx, c, 6));
  // The stated length is skipped; the type code below decides how much is read.
  c.advance(1);  // headerLength
  if (c.read_u8() != 0x00)
    return core::fail(core::invalid_field_err<DecodeError>(kCtx, "headerTypeId",
                                                           "expected TYPE_ID_AUTODETECT_REQUEST (0x00)", c.pos()));
  std::uint16_t seq = c.read_u16();
  std::uint16_t type = c.read_u16();
  // Several codes share a variant, so the raw code is stored where more than one leads to the same
  // type.
  switch (type) {
    case 0x0001:
    case 0x1001:
      return AutoDetectRequest{RttRequest{seq, type}};
    case 0x0014:
    case 0x0114:
    case 0x1014:
      return AutoDetectRequest{BandwidthMeasureStart{seq, type}};
    case 0x0002:
      return AutoDetectRequest{BandwidthMeasurePayload{seq, TESSEL_TRY(read_payload(c, kCtx))}};
    case 0x002B:
      return AutoDetectRequest{BandwidthMeasureStop{seq, type, TESSEL_TRY(read_payload(c, kCtx))}};
    case 0x0429:
    case 0x0629:
      // These stop codes carry no payload. nullopt keeps them apart from a 0x002B stop whose
      // payload is empty.
      return AutoDetectRequest{BandwidthMeasureStop{seq, type, std::nullopt}};
    case 0x0840:
    case 0x0880: {
      TESSEL_TRY(core::require_remaining(kCtx, c, 8));
      // Both codes carry two u32 values. The first is the base RTT for 0x0840 and the bandwidth
      // for 0x0880; the field not sent stays empty.
      NetworkCharacteristicsResult r{seq, type, std::nullopt, std::nullopt, 0};
      (type == 0x0840 ? r.base_rtt_ms : r.bandwidth_kbps) = c.read_u32();
      r.average_rtt_ms = c.read_u32();
      return AutoDetectRequest{r};
    }
    case 0x08C0: {
      TESSEL_TRY(core::require_remaining(kCtx, c, 12));
      NetworkCharacteristicsResult r{seq, type, std::nullopt, std::nullopt, 0};
      r.base_rtt_ms = c.read_u32();
      r.bandwidth_kbps = c.read_u32();
      r.average_rtt_ms = c.read_u32();
      return AutoDetectRequest{r};
    }
    default:
      return core::fail(
          core::invalid_field_err<DecodeError>(kCtx, "requestType", "unknown autodetect request type", c.pos()));
  }
}

core::DecodeResult<AutoDetectReqPdu> AutoDetectReqPdu::decode(core::ReadCursor& c) {
  auto header = TESSEL_TRY(BasicSecurityHeader::decode(c));
  // Tested before the body is parsed, so that another kind of message is not read as a request.
  // Further flags may be set alongside it.
  if (!header.flags.contains(BasicSecurityHeaderFlags::AUTODETECT_REQ))
    return core::fail(core::invalid_field_err<DecodeError>("tessel_pdu::rdp::autodetect::AutoDetectReqPdu::decode",
                                                           "securityHeader", "expected SEC_AUTODETECT_REQ flag",
                                                           c.pos()));
  return AutoDetectReqPdu{header.flags, TESSEL_TRY(AutoDetectRequest::decode(c))};
}

core::EncodeResult<void> AutoDetectResponse::encode(core::WriteCursor& c) const {
  TESSEL_TRY(core::require_remaining("tessel_pdu::rdp::autodetect::AutoDetectResponse::encode", c, size()));
  std::visit(
      [&](const auto& r) {
        using T = std::decay_t<decltype(r)>;
        // 6 common bytes alone for an RTT reply; the other two add two u32 values, 6 + 8 = 14.
        c.write_u8(std::is_same_v<T, RttResponse> ? 0x06 : 0x0E);
        c.write_u8(0x01);
        c.write_u16(r.sequence_number);
        if constexpr (std::is_same_v<T, RttResponse>) {
          c.write_u16(0x0000);
        } else if constexpr (std::is_same_v<T, BandwidthResults>) {
          // Taken from the record, while the other two variants have a fixed code here.
          c.write_u16(r.response_type);
          c.write_u32(r.time_delta);
          c.write_u32(r.byte_count);
        } else {
          c.write_u16(0x0018);
          c.write_u32(r.bandwidth_kbps);
          c.write_u32(r.rtt_ms);
        }
      },
      value);
  return {};
}

core::EncodeResult<void> AutoDetectRspPdu::encode(core::WriteCursor& c) const {
  TESSEL_TRY(core::require_remaining("tessel_pdu::rdp::autodetect::AutoDetectRspPdu::encode", c, size()));
  c.write_u16(security_header.bits);
  // Fills the upper half of the security header, after the flags in the lower half.
  c.write_u16(0);
  return response.encode(c);
}

}  // namespace tessel::pdu
