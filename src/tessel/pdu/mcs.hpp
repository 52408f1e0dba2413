// The T.125 MCS domain PDUs (PER) exchanged after the connect PDUs. Each travels as the user data
// of an X.224 data TPDU; the first byte is the DomainMCSPDU choice index shifted left by 2.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <variant>

#include "tessel/core/cursor.hpp"
#include "tessel/core/encode.hpp"
#include "tessel/core/error.hpp"
#include "tessel/core/write_buf.hpp"
#include "tessel/pdu/maybe_owned.hpp"
#include "tessel/pdu/x224.hpp"

namespace tessel::pdu {

// MCS user ids travel with this PER minimum.
inline constexpr std::uint16_t kMcsBaseUserId = 1001;

// Reads the first byte of a domain PDU and returns its choice index.
core::DecodeResult<std::uint8_t> read_mcspdu_header(core::ReadCursor& cursor, const char* context);

// An MCS record is a data TPDU body: its user data is the MCS PDU.
#define TESSEL_MCS_X224_BODY(Type)                                                                     \
  static constexpr TpduCode kTpduCode = TpduCode::Data;                                                \
  core::EncodeResult<void> x224_body_encode(core::WriteCursor& c) const { return mcs_body_encode(c); } \
  static core::DecodeResult<Type> x224_body_decode(core::ReadCursor& c, const TpktHeader& tpkt,        \
                                                   const TpduHeader& tpdu) {                           \
    return mcs_body_decode(c, tpdu_user_data_size(tpkt, tpdu));                                        \
  }                                                                                                    \
  std::size_t tpdu_header_variable_part_size() const { return 0; }                                     \
  std::size_t user_data_size() const { return mcs_size(); }

struct ErectDomainPdu {
  static constexpr const char* kName = "ErectDomainPdu";
  std::uint32_t sub_height = 0;
  std::uint32_t sub_interval = 0;

  core::EncodeResult<void> mcs_body_encode(core::WriteCursor& c) const;
  static core::DecodeResult<ErectDomainPdu> mcs_body_decode(core::ReadCursor& c, std::size_t tpdu_user_data_size);
  std::size_t mcs_size() const;
  bool operator==(const ErectDomainPdu&) const = default;
  TESSEL_MCS_X224_BODY(ErectDomainPdu)
};

struct AttachUserRequest {
  static constexpr const char* kName = "AttachUserRequest";

  core::EncodeResult<void> mcs_body_encode(core::WriteCursor& c) const;
  static core::DecodeResult<AttachUserRequest> mcs_body_decode(core::ReadCursor& c, std::size_t tpdu_user_data_size);
  std::size_t mcs_size() const { return 1; }
  bool operator==(const AttachUserRequest&) const = default;
  TESSEL_MCS_X224_BODY(AttachUserRequest)
};

struct AttachUserConfirm {
  static constexpr const char* kName = "AttachUserConfirm";
  std::uint8_t result = 0;
  std::uint16_t initiator_id = 0;

  core::EncodeResult<void> mcs_body_encode(core::WriteCursor& c) const;
  static core::DecodeResult<AttachUserConfirm> mcs_body_decode(core::ReadCursor& c, std::size_t tpdu_user_data_size);
  std::size_t mcs_size() const { return 4; }
  bool operator==(const AttachUserConfirm&) const = default;
  TESSEL_MCS_X224_BODY(AttachUserConfirm)
};

struct ChannelJoinRequest {
  static constexpr const char* kName = "ChannelJoinRequest";
  std::uint16_t initiator_id = 0;
  std::uint16_t channel_id = 0;

  core::EncodeResult<void> mcs_body_encode(core::WriteCursor& c) const;
  static core::DecodeResult<ChannelJoinRequest> mcs_body_decode(core::ReadCursor& c, std::size_t tpdu_user_data_size);
  std::size_t mcs_size() const { return 5; }
  bool operator==(const ChannelJoinRequest&) const = default;
  TESSEL_MCS_X224_BODY(ChannelJoinRequest)
};

struct ChannelJoinConfirm {
  static constexpr const char* kName = "ChannelJoinConfirm";
  std::uint8_t result = 0;
  std::uint16_t initiator_id = 0;
  std::uint16_t requested_channel_id = 0;
  std::uint16_t channel_id = 0;

  core::EncodeResult<void> mcs_body_encode(core::WriteCursor& c) const;
  static core::DecodeResult<ChannelJoinConfirm> mcs_body_decode(core::ReadCursor& c, std::size_t tpdu_user_data_size);
  std::size_t mcs_size() const { return 8; }
  bool operator==(const ChannelJoinConfirm&) const = default;
  TESSEL_MCS_X224_BODY(ChannelJoinConfirm)
};

// Send Data Request and Indication share their form; `user_data` is borrowed from the input when
// decoded and owned when built for sending.
template <bool Indication>
struct SendData {
  static constexpr const char* kName = Indication ? "SendDataIndication" : "SendDataRequest";
  static constexpr std::uint8_t kIndex = Indication ? 26 : 25;
  std::uint16_t initiator_id = 0;
  std::uint16_t channel_id = 0;
  MaybeOwnedBytes user_data;

  core::EncodeResult<void> mcs_body_encode(core::WriteCursor& c) const;
  static core::DecodeResult<SendData> mcs_body_decode(core::ReadCursor& c, std::size_t tpdu_user_data_size);
  std::size_t mcs_size() const { return 7 + user_data.size() + (user_data.size() > 127 ? 1 : 0); }
  bool operator==(const SendData&) const = default;
  TESSEL_MCS_X224_BODY(SendData)
};

using SendDataRequest = SendData<false>;
using SendDataIndication = SendData<true>;
extern template struct SendData<false>;
extern template struct SendData<true>;

enum class DisconnectReason : std::uint8_t {
  DomainDisconnected = 0,
  ProviderInitiated = 1,
  TokenPurged = 2,
  UserRequested = 3,
  ChannelPurged = 4,
};

struct DisconnectProviderUltimatum {
  static constexpr const char* kName = "DisconnectProviderUltimatum";
  DisconnectReason reason = DisconnectReason::DomainDisconnected;

  core::EncodeResult<void> mcs_body_encode(core::WriteCursor& c) const;
  static core::DecodeResult<DisconnectProviderUltimatum> mcs_body_decode(core::ReadCursor& c,
                                                                         std::size_t tpdu_user_data_size);
  std::size_t mcs_size() const { return 2; }
  bool operator==(const DisconnectProviderUltimatum&) const = default;
  TESSEL_MCS_X224_BODY(DisconnectProviderUltimatum)
};

// Any one of the domain PDUs this client knows.
struct McsMessage {
  static constexpr const char* kName = "McsMessage";
  std::variant<ErectDomainPdu, AttachUserRequest, AttachUserConfirm, ChannelJoinRequest, ChannelJoinConfirm,
               SendDataRequest, SendDataIndication, DisconnectProviderUltimatum>
      value;

  core::EncodeResult<void> mcs_body_encode(core::WriteCursor& c) const;
  static core::DecodeResult<McsMessage> mcs_body_decode(core::ReadCursor& c, std::size_t tpdu_user_data_size);
  std::size_t mcs_size() const;
  bool operator==(const McsMessage&) const = default;
  TESSEL_MCS_X224_BODY(McsMessage)
};

// Wraps an encoded record in a Send Data Request frame appended to `buf`; returns the bytes added.
template <core::Encode T>
core::EncodeResult<std::size_t> encode_send_data_request(std::uint16_t initiator_id, std::uint16_t channel_id,
                                                         const T& user_data, core::WriteBuf& buf) {
  // Small records (acknowledgements, most responses) are encoded on the stack, so that sending
  // one allocates nothing.
  std::array<std::uint8_t, 256> small{};
  if (const std::size_t size = user_data.size(); size <= small.size()) {
    TESSEL_TRY(core::encode_into(user_data, core::MutBytes(small.data(), size)));
    const auto data = MaybeOwnedBytes::borrowed(core::Bytes(small.data(), size));
    return core::encode_buf(X224<SendDataRequest>{SendDataRequest{initiator_id, channel_id, data}}, buf);
  }
  std::vector<std::uint8_t> data = TESSEL_TRY(core::encode_vec(user_data));
  return core::encode_buf(
      X224<SendDataRequest>{SendDataRequest{initiator_id, channel_id, MaybeOwnedBytes::owned(std::move(data))}}, buf);
}

// Decodes a frame that must hold a Send Data Indication; its user data borrows from `bytes`.
core::DecodeResult<SendDataIndication> decode_send_data_indication(core::Bytes bytes);

}  // namespace tessel::pdu
