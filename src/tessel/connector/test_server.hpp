// The server side of the connection sequence for the connector tests: server PDUs built with the
// record code (by hand where a server record only decodes), and readers of the client's frames.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "tessel/connector/connection.hpp"
#include "tessel/core/encode.hpp"
#include "tessel/pdu/mcs.hpp"
#include "tessel/pdu/mcs_connect.hpp"
#include "tessel/pdu/rdp/headers.hpp"
#include "tessel/pdu/rdp/server_license/license_pdu.hpp"
#include "tessel/pdu/x224.hpp"

namespace tessel::connector::testing {

using V = std::vector<std::uint8_t>;

// Low byte first: 0x1234 goes out as 34 12. put_u32 builds on this, low half first.
inline void put_u16(V& v, std::uint16_t x) {
  v.push_back(static_cast<std::uint8_t>(x));
  v.push_back(static_cast<std::uint8_t>(x >> 8));
}
inline void put_u32(V& v, std::uint32_t x) {
  put_u16(v, static_cast<std::uint16_t>(x));
  put_u16(v, static_cast<std::uint16_t>(x >> 16));
}
inline void append(V& v, const V& tail) { v.insert(v.end(), tail.begin(), tail.end()); }

// A failed encode is recorded as a test failure and gives empty bytes, so the calling test runs
// on.
template <class T>
V encode(const T& record) {
  auto bytes = core::encode_vec(record);
  EXPECT_TRUE(bytes) << bytes.error().to_string();
  return bytes ? *bytes : V{};
}

inline V read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened fails the test with its path, and the result is empty.
  EXPECT_TRUE(in.good()) << path;
  return V(std::istreambuf_iterator<char>(in), {});
}

// The frames of a byte stream cut by TPKT or fast-path length.
inline std::vector<V> split_frames(core::Bytes stream) {
  std::vector<V> out;
  std::size_t pos = 0;
  while (pos < stream.size()) {
    auto info = pdu::find_size(stream.subspan(pos));
    // Stops at the first piece with no readable size or with a length past the end of the stream.
    // The whole frames found before it are still returned.
    if (!info || !*info || pos + (*info)->length > stream.size()) {
      ADD_FAILURE() << "unframed bytes at " << pos;
      break;
    }
    out.emplace_back(stream.begin() + static_cast<std::ptrdiff_t>(pos),
                     stream.begin() + static_cast<std::ptrdiff_t>(pos + (*info)->length));
    pos += (*info)->length;
  }
  return out;
}

// X.224 Connection Confirm with an RDP Negotiation Response or Failure.
inline V connection_confirm(std::uint8_t flags, std::uint32_t protocol, bool failure = false) {
  // The third and fourth bytes hold the frame length, 0x13 = 19: these 11 bytes plus 1 + 1 + 2 + 4
  // below. 0x0E = 14 counts what follows that byte.
  V v{0x03, 0x00, 0x00, 0x13, 0x0E, 0xD0, 0x00, 0x00, 0x12, 0x34, 0x00};
  v.push_back(failure ? 0x03 : 0x02);
  v.push_back(flags);
  // The negotiation part's own length: type 1, flags 1, this field 2 and the value 4.
  put_u16(v, 8);
  put_u32(v, protocol);
  return v;
}
// The failure code travels in the four bytes that otherwise hold the selected protocol.
inline V negotiation_failure(std::uint32_t code) { return connection_confirm(0, code, true); }

template <class T>
V x224(T body) {
  return encode(pdu::X224<T>{std::move(body)});
}

inline V indication(std::uint16_t initiator, std::uint16_t channel, const V& data) {
  return x224(pdu::SendDataIndication{initiator, channel, pdu::MaybeOwnedBytes::owned(data)});
}

// The server data blocks of an MCS Connect Response.
struct ServerBlocks {
  std::uint8_t result = 0;
  std::uint16_t io_channel = 1003;
  std::vector<std::uint16_t> channel_ids;
  // When empty, these four bytes are left out of the core block. An empty value in either of the
  // next two fields leaves out that field's whole block.
  std::optional<std::uint32_t> early_capability_flags;
  std::optional<std::uint16_t> message_channel;
  std::optional<std::uint32_t> multitransport_flags;
  // With method and level both zero the security block ends after these two values.
  std::uint32_t encryption_method = 0;
  std::uint32_t encryption_level = 0;
};

inline ServerBlocks server_blocks(std::vector<std::uint16_t> channel_ids,
                                  std::optional<std::uint16_t> message_channel = {},
                                  std::optional<std::uint32_t> multitransport_flags = {},
                                  std::optional<std::uint32_t> early_capability_flags = {}) {
  ServerBlocks b;
  b.channel_ids = std::move(channel_ids);
  b.message_channel = message_channel;
  b.multitransport_flags = multitransport_flags;
  b.early_capability_flags = early_capability_flags;
  return b;
}

inline void put_block(V& v, std::uint16_t type, const V& body) {
  put_u16(v, type);
  // The length includes the 4-byte block header, so a 2-byte body is announced as 6.
  put_u16(v, static_cast<std::uint16_t>(body.size() + 4));
  append(v, body);
}

// Writes the two-byte PER form even for small lengths: 300 becomes 81 2C. The form holds up to
// 16383; a larger value would spill into the marker bits.
inline void put_per_length(V& v, std::size_t n) {
  v.push_back(static_cast<std::uint8_t>(0x80 | (n >> 8)));
  v.push_back(static_cast<std::uint8_t>(n));
}

// 0x82 announces two length bytes, high byte first: 300 becomes 82 01 2C. The limit is 65535.
inline void put_ber_length(V& v, std::size_t n) {
  v.push_back(0x82);
  v.push_back(static_cast<std::uint8_t>(n >> 8));
  v.push_back(static_cast<std::uint8_t>(n));
}

inline V connect_response(const ServerBlocks& s) {
  V blocks;
  V core;
  put_u32(core, 0x00080004);
  put_u32(core, 0);
  if (s.early_capability_flags) put_u32(core, *s.early_capability_flags);
  put_block(blocks, 0x0C01, core);
  V security;
  put_u32(security, s.encryption_method);
  put_u32(security, s.encryption_level);
  if (s.encryption_method != 0 || s.encryption_level != 0) {
    // The 32 is the number of 0x5A bytes added below; the zero is a second length with no bytes
    // behind it.
    put_u32(security, 32);
    put_u32(security, 0);
    security.insert(security.end(), 32, 0x5A);
  }
  put_block(blocks, 0x0C02, security);
  V network;
  put_u16(network, s.io_channel);
  put_u16(network, static_cast<std::uint16_t>(s.channel_ids.size()));
  for (auto id : s.channel_ids) put_u16(network, id);
  // An odd number of ids is padded to a multiple of four bytes: three ids give 2 + 2 + 6 + 2 = 12.
  if (s.channel_ids.size() % 2 == 1) put_u16(network, 0);
  put_block(blocks, 0x0C03, network);
  if (s.message_channel) {
    V m;
    put_u16(m, *s.message_channel);
    put_block(blocks, 0x0C04, m);
  }
  if (s.multitransport_flags) {
    V m;
    put_u32(m, *s.multitransport_flags);
    put_block(blocks, 0x0C08, m);
  }

  // T.124 Conference Create Response around the blocks, as real servers write it.
  V connect_pdu{0x14, 0x76, 0x0A, 0x01, 0x01, 0x00, 0x01, 0xC0, 0x00, 0x4D, 0x63, 0x44, 0x6E};
  put_per_length(connect_pdu, blocks.size());
  append(connect_pdu, blocks);
  V gcc{0x00, 0x05, 0x00, 0x14, 0x7C, 0x00, 0x01};
  // Taken after the blocks were appended, so this length covers the inner header, the inner length
  // and the blocks.
  put_per_length(gcc, connect_pdu.size());
  append(gcc, connect_pdu);

  // In BER, 0A 01 is a one-byte enumerated value, here the result, and 02 01 00 is the integer
  // zero.
  V body{0x0A, 0x01, s.result, 0x02, 0x01, 0x00};
  append(body, encode(pdu::DomainParameters::target()));
  // The BER octet string tag; its content is the whole conference response.
  body.push_back(0x04);
  put_ber_length(body, gcc.size());
  append(body, gcc);
  // The two-byte BER tag of Connect Response, application 102 (0x66).
  V ber{0x7F, 0x66};
  put_ber_length(ber, body.size());
  append(ber, body);
  return x224(pdu::X224Data{pdu::MaybeOwnedBytes::owned(std::move(ber))});
}

inline V attach_user_confirm(std::uint16_t user_id, std::uint8_t result = 0) {
  return x224(pdu::AttachUserConfirm{result, user_id});
}
inline V channel_join_confirm(std::uint16_t user_id, std::uint16_t channel, std::uint8_t result = 0) {
  // The channel appears twice, as the one requested and the one joined, so the confirm agrees with
  // itself.
  return x224(pdu::ChannelJoinConfirm{result, user_id, channel, channel});
}

// A client frame carrying a Send Data Request.
inline pdu::SendDataRequest read_request(const V& frame) {
  core::ReadCursor c(frame);
  auto decoded = pdu::X224<pdu::McsMessage>::decode(c);
  EXPECT_TRUE(decoded) << decoded.error().to_string();
  // EXPECT_TRUE does not leave the function, so the return is needed before the body is touched.
  // The caller then gets an empty request.
  if (!decoded) return {};
  const auto* request = std::get_if<pdu::SendDataRequest>(&decoded->body.value);
  EXPECT_NE(request, nullptr);
  if (request == nullptr) return {};
  pdu::SendDataRequest out = *request;
  // The decoded data may borrow from `frame`; owning it lets the result outlive the frame.
  out.user_data = std::move(out.user_data).into_owned();
  return out;
}

inline V user_data(const pdu::SendDataRequest& request) {
  auto b = request.user_data.bytes();
  return V(b.begin(), b.end());
}

// Steps a sequence and returns what it wrote.
struct StepOutput {
  ConnectorResult<Written> written;
  V bytes;
};
// Each call uses a fresh buffer, so `bytes` holds this step's output alone. It is copied out
// before the buffer is destroyed, also when the step fails.
inline StepOutput step(Sequence& sequence, const V& input = {}, std::optional<std::uint64_t> arrival = std::nullopt) {
  core::WriteBuf buf;
  auto written = sequence.step(input, arrival, buf);
  auto f = buf.filled();
  return StepOutput{std::move(written), V(f.begin(), f.end())};
}

constexpr std::uint16_t kServerUserId = 1002;

// A share-control PDU from the server on the I/O channel.
inline V share_control(std::uint16_t io_channel, std::uint32_t share_id, pdu::ShareControlPdu pdu) {
  // The same user id is given as the sender in both the MCS indication and the share-control
  // header.
  return indication(kServerUserId, io_channel,
                    encode(pdu::ShareControlHeader{std::move(pdu), kServerUserId, share_id}));
}
inline V share_data(std::uint16_t io_channel, std::uint32_t share_id, pdu::ShareDataPdu pdu) {
  return share_control(io_channel, share_id,
                       pdu::ShareDataHeader{std::move(pdu), pdu::StreamPriority::Medium, {}, pdu::CompressionType::K8});
}
inline pdu::ShareDataPdu set_error_info(std::uint32_t code) {
  // The code must be one that ErrorInfo::from_u64 accepts, because the result is dereferenced at
  // once.
  return {pdu::ShareDataPduType::SetErrorInfoPdu, false, pdu::ServerSetErrorInfoPdu{*pdu::ErrorInfo::from_u64(code)}};
}

inline pdu::LicenseHeader server_license_header(pdu::PreambleType type, std::size_t message_size) {
  pdu::LicenseHeader h;
  h.preamble_message_type = type;
  h.preamble_version = pdu::PreambleVersion::V3;
  // Narrowed to 16 bits, so the size must not exceed 65535.
  h.preamble_message_size = static_cast<std::uint16_t>(message_size);
  return h;
}

inline pdu::LicensingErrorMessage licensing_error(
    pdu::LicenseErrorCode code,
    pdu::LicensingStateTransition transition = pdu::LicensingStateTransition::NoTransition) {
  pdu::LicensingErrorMessage m;
  m.error_code = code;
  m.state_transition = transition;
  // Taken once the other fields are set, as the size is that of the record.
  m.license_header = server_license_header(pdu::PreambleType::ErrorAlert, m.size() - 4);
  return m;
}

// A licensing PDU from the server on the I/O channel.
template <class T>
V license(std::uint16_t io_channel, const T& record) {
  return indication(kServerUserId, io_channel, encode(record));
}

inline V autodetect_request(std::uint16_t seq, std::uint16_t type, std::optional<V> payload = std::nullopt) {
  V v;
  put_u16(v, 0x1000);  // SEC_AUTODETECT_REQ
  put_u16(v, 0);
  // Counts the header from this byte on, without the payload: 1 + 1 + 2 + 2 = 6, or 8 with the
  // payload length field.
  v.push_back(payload ? 8 : 6);
  v.push_back(0x00);
  put_u16(v, seq);
  put_u16(v, type);
  if (payload) {
    put_u16(v, static_cast<std::uint16_t>(payload->size()));
    append(v, *payload);
  }
  return v;
}

inline V multitransport_request(std::uint32_t request_id, std::uint16_t protocol = 1) {
  V v;
  put_u16(v, 0x0002);  // SEC_TRANSPORT_REQ
  put_u16(v, 0);
  put_u32(v, request_id);
  put_u16(v, protocol);
  put_u16(v, 0);
  // Sixteen fixed bytes end the request, so a test can recognise them in the client's reply.
  v.insert(v.end(), 16, 0xC0);
  return v;
}

// A minimal static channel.
class TestChannel : public svc::SvcProcessor {
 public:
  explicit TestChannel(const char* name) : name_(name) {}
  std::string fmt() const override { return name_; }
  pdu::ChannelName channel_name() const override { return pdu::ChannelName(name_); }
  // Accepts input without looking at it and answers with no messages.
  pdu::PduResult<std::vector<svc::SvcMessage>> process(core::Bytes) override { return std::vector<svc::SvcMessage>{}; }

 private:
  // Holds the pointer, not a copy, so the text must outlive the channel; a string literal does.
  const char* name_;
};
// Each N gives a distinct C++ type with the same behaviour, for tests that need several channels
// told apart by type.
template <int N>
class NumberedChannel final : public TestChannel {
 public:
  using TestChannel::TestChannel;
};

inline std::string report(const ConnectorError& e) { return tessel::error::report(e); }

}  // namespace tessel::connector::testing
