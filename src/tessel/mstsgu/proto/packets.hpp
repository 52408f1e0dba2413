// The packets of the gateway's HTTP transport: the 8-byte header `PktHdr` and one record per
// packet, each with the encoder or decoder the client needs for the direction it travels.
//
// Every packet is the header followed by a body, all integers little-endian. Outgoing records
// write their own header (type and whole-packet length) and check the room for the whole packet
// before writing anything; an encoder that fails later (a length that does not fit its field) may
// leave a partly written packet, which the caller discards. Incoming records decode their body
// from a cursor standing just after the header; they do not look at the header and ignore bytes
// after the last field they read. Errors are the core's encode and decode errors, with the
// record's operation as context ("TunnelRespPkt::decode").
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tessel/core/cursor.hpp"
#include "tessel/core/error.hpp"

namespace tessel::mstsgu {

enum class PktTy : std::uint16_t {
  Invalid = 0,
  HandshakeReq = 1,
  HandshakeResp = 2,
  ExtendedAuth = 3,
  TunnelCreate = 4,
  TunnelResp = 5,
  TunnelAuth = 6,
  TunnelAuthResponse = 7,
  ChannelCreate = 8,
  ChannelResp = 9,
  Data = 10,
  ServiceMessage = 11,
  ReauthMessage = 12,
  Keepalive = 13,
  ChannelClose = 16,
  ChannelCloseResponse = 17,
};

// "HandshakeReq", ...; "Invalid" for 0 and for values that are not packet types.
const char* pkt_ty_name(PktTy ty);

// The packet type of a wire value: 1 to 13, 16 and 17; nothing for the others (0 included).
std::optional<PktTy> pkt_ty_from_wire(std::uint16_t value);

struct PktHdr {
  static constexpr std::size_t kSize = 8;

  PktTy ty = PktTy::Invalid;
  std::uint16_t reserved = 0;  // kept as read, never examined
  std::uint32_t length = 0;    // the whole packet, header included

  // NotEnoughBytes (8) when fewer than 8 bytes are left; UnsupportedValue (context "PktHdr::ty",
  // name "ty", value "0x14" for 20) for a type that is not a packet type.
  static core::DecodeResult<PktHdr> decode(core::ReadCursor& cursor);
  // NotEnoughBytes (8).
  core::EncodeResult<void> encode(core::WriteCursor& cursor) const;
  const char* name() const { return "PktHdr"; }
  std::size_t size() const { return kSize; }
  bool operator==(const PktHdr&) const = default;
};

// The extended-authentication bits of the handshake.
namespace extended_auth {
inline constexpr std::uint16_t smart_card = 0x0001;
inline constexpr std::uint16_t pluggable_authentication = 0x0002;
// NTLM tokens carried in `ExtendedAuthPkt` packets.
inline constexpr std::uint16_t ntlm_sspi = 0x0004;
}  // namespace extended_auth

// Type 1, client to gateway; always 14 bytes.
struct HandshakeReqPkt {
  std::uint16_t client_version = 0;
  std::uint16_t extended_auth = 0;
  std::uint8_t ver_major = 1;
  std::uint8_t ver_minor = 0;

  // NotEnoughBytes (14).
  core::EncodeResult<void> encode(core::WriteCursor& cursor) const;
  const char* name() const { return "HandshakeReqPkt"; }
  std::size_t size() const { return 14; }
};

// Type 2, gateway to client.
struct HandshakeRespPkt {
  std::uint32_t error_code = 0;  // HRESULT, 0 on success
  std::uint8_t ver_major = 0;
  std::uint8_t ver_minor = 0;
  std::uint16_t server_version = 0;
  std::uint16_t extended_auth = 0;  // the methods the gateway accepts

  // NotEnoughBytes (10).
  static core::DecodeResult<HandshakeRespPkt> decode(core::ReadCursor& cursor);
  bool operator==(const HandshakeRespPkt&) const = default;
};

// Type 3, both ways: one token of the extended (NTLM) authentication.
struct ExtendedAuthPkt {
  std::uint32_t error_code = 0;
  std::vector<std::uint8_t> blob;

  // NotEnoughBytes (6, then the blob length).
  static core::DecodeResult<ExtendedAuthPkt> decode(core::ReadCursor& cursor);
  // NotEnoughBytes (blob + 14); InvalidField "auth blob length" for a blob over 65535 bytes, after
  // header and error code are written.
  core::EncodeResult<void> encode(core::WriteCursor& cursor) const;
  const char* name() const { return "ExtendedAuthPkt"; }
  std::size_t size() const { return 14 + blob.size(); }
  bool operator==(const ExtendedAuthPkt&) const = default;
};

// Type 4, client to gateway: 16 bytes, or 24 with the reauthentication context.
struct TunnelReqPkt {
  static constexpr std::uint16_t kFieldReauthContext = 0x0002;

  std::uint32_t caps_flags = 0;
  // Bit 0x2 is set from the presence of the context when encoding; other bits are kept.
  std::uint16_t fields_present = 0;
  std::optional<std::uint64_t> reauth_tunnel_context;

  // NotEnoughBytes (16 or 24).
  core::EncodeResult<void> encode(core::WriteCursor& cursor) const;
  const char* name() const { return "TunnelReqPkt"; }
  std::size_t size() const { return reauth_tunnel_context ? 24 : 16; }
};

// Type 5, gateway to client.
struct TunnelRespPkt {
  static constexpr std::uint16_t kFieldTunnelId = 0x01;
  static constexpr std::uint16_t kFieldCapabilities = 0x02;
  static constexpr std::uint16_t kFieldNonceAndCertificate = 0x04;
  static constexpr std::uint16_t kFieldConsentMessage = 0x10;

  std::uint16_t server_version = 0;
  std::uint32_t status_code = 0;
  std::uint16_t fields_present = 0;
  std::uint16_t reserved = 0;
  std::optional<std::uint32_t> tunnel_id;
  std::optional<std::uint32_t> caps_flags;
  std::optional<std::uint16_t> nonce;
  std::vector<std::uint8_t> server_cert;      // empty unless bit 0x04
  std::vector<std::uint8_t> consent_message;  // raw UTF-16LE; empty unless bit 0x10

  // NotEnoughBytes: 10 for the fixed part, then 4 (tunnel id), 4 (capabilities), 4 (nonce and
  // certificate length), the certificate length, 2 (consent length), the consent length.
  static core::DecodeResult<TunnelRespPkt> decode(core::ReadCursor& cursor);
  bool operator==(const TunnelRespPkt&) const = default;
};

// Type 6, client to gateway: the client's name.
struct TunnelAuthPkt {
  std::uint16_t fields_present = 0;
  std::string client_name;  // UTF-8; sent as UTF-16LE with a terminating NUL

  // NotEnoughBytes (the packet length); InvalidField "client name length" for a name of more than
  // 65535 bytes in UTF-16, "packet length" where the packet would not fit 32 bits.
  core::EncodeResult<void> encode(core::WriteCursor& cursor) const;
  const char* name() const { return "TunnelAuthPkt"; }
  std::size_t size() const;
};

// Type 7, gateway to client.
struct TunnelAuthRespPkt {
  static constexpr std::uint16_t kFieldRedirFlags = 0x1;
  static constexpr std::uint16_t kFieldIdleTimeout = 0x2;
  static constexpr std::uint16_t kFieldSohResponse = 0x4;

  std::uint32_t error_code = 0;
  std::uint16_t fields_present = 0;
  std::uint16_t reserved = 0;
  // The gateway's device-redirection policy.
  std::optional<std::uint32_t> redir_flags;
  std::optional<std::uint32_t> idle_timeout;
  // Present (possibly empty) exactly when bit 0x4 is set.
  std::optional<std::vector<std::uint8_t>> soh_response;

  // NotEnoughBytes: 8, then 4 (redirection flags), 4 (idle timeout), 2 (response length), the
  // response length.
  static core::DecodeResult<TunnelAuthRespPkt> decode(core::ReadCursor& cursor);
  bool operator==(const TunnelAuthRespPkt&) const = default;
};

// Type 8, client to gateway: the target server to connect to.
struct ChannelPkt {
  std::vector<std::string> resources;  // UTF-8 host names; the client sends one
  std::uint16_t port = 0;
  std::uint16_t protocol = 3;

  // NotEnoughBytes (the packet length); InvalidField "resources count" (more than 255),
  // "resource name UTF-16 length" (a name of more than 65535 bytes in UTF-16, no offset),
  // "packet length" (the packet would not fit 32 bits).
  core::EncodeResult<void> encode(core::WriteCursor& cursor) const;
  const char* name() const { return "ChannelPkt"; }
  std::size_t size() const;
};

// Type 9, gateway to client.
struct ChannelResp {
  static constexpr std::uint16_t kFieldChannelId = 0x1;
  static constexpr std::uint16_t kFieldUdpPort = 0x2;
  static constexpr std::uint16_t kFieldBlob = 0x4;

  std::uint32_t error_code = 0;
  std::uint16_t fields_present = 0;
  std::uint16_t reserved = 0;
  std::optional<std::uint32_t> channel_id;
  std::uint16_t udp_port = 0;      // 0 unless bit 0x2
  std::vector<std::uint8_t> blob;  // empty unless bit 0x4

  // NotEnoughBytes: 8, then 4 (channel id), 2 (bit-0x2 value), 2 (blob length), the blob length.
  static core::DecodeResult<ChannelResp> decode(core::ReadCursor& cursor);
  bool operator==(const ChannelResp&) const = default;
};

// Type 10, both ways: a piece of the tunnelled byte stream. Both ways a view: encoding copies from
// `data` into the packet, and a decoded packet's `data` points into the received bytes.
struct DataPkt {
  core::Bytes data;

  // NotEnoughBytes (2, then the data length).
  static core::DecodeResult<DataPkt> decode(core::ReadCursor& cursor);
  // NotEnoughBytes (data + 10); InvalidField "data payload length" for more than 65535 bytes of
  // data, after the header is written.
  core::EncodeResult<void> encode(core::WriteCursor& cursor) const;
  // The packet's first 10 bytes (header and data length), for a payload sent from where it is;
  // the errors of `encode`, the room needed being 10.
  core::EncodeResult<void> encode_head(core::WriteCursor& cursor) const;
  static constexpr std::size_t kHeadSize = 10;
  const char* name() const { return "DataPkt"; }
  std::size_t size() const { return 10 + data.size(); }
};

// Type 11, gateway to client: a message for the user.
struct ServiceMessagePkt {
  // Decoded leniently (an unpaired surrogate becomes U+FFFD, an odd last byte is dropped), with
  // the NULs at its end removed.
  std::string message;

  // NotEnoughBytes (2, then the message length).
  static core::DecodeResult<ServiceMessagePkt> decode(core::ReadCursor& cursor);
  bool operator==(const ServiceMessagePkt&) const = default;
};

// Type 12, gateway to client: authenticate again and create the tunnel again with this context.
struct ReauthMessagePkt {
  std::uint64_t reauth_tunnel_context = 0;

  // NotEnoughBytes (8).
  static core::DecodeResult<ReauthMessagePkt> decode(core::ReadCursor& cursor);
  bool operator==(const ReauthMessagePkt&) const = default;
};

// Type 13, client to gateway: the header alone.
struct KeepalivePkt {
  // NotEnoughBytes (8), with the header's context.
  core::EncodeResult<void> encode(core::WriteCursor& cursor) const;
  const char* name() const { return "KeepalivePkt"; }
  std::size_t size() const { return PktHdr::kSize; }
};

// Received as type 16 (the gateway closes the channel) or 17; the client answers as type 17.
struct ChannelClosePkt {
  std::uint32_t status = 0;

  // NotEnoughBytes (4).
  static core::DecodeResult<ChannelClosePkt> decode(core::ReadCursor& cursor);
  // Writes the packet under `ty`. NotEnoughBytes (12).
  core::EncodeResult<void> encode_as(PktTy ty, core::WriteCursor& cursor) const;
  std::size_t size() const { return 12; }
  bool operator==(const ChannelClosePkt&) const = default;
};

}  // namespace tessel::mstsgu
