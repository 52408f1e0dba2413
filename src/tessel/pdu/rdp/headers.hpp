// Share control and share data headers: the framing of every slow-path PDU on the I/O channel,
// and the helpers that read and write those PDUs in one step.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "tessel/core/cursor.hpp"
#include "tessel/core/error.hpp"
#include "tessel/core/write_buf.hpp"
#include "tessel/pdu/input.hpp"
#include "tessel/pdu/mcs.hpp"
#include "tessel/pdu/rdp/capability_sets.hpp"
#include "tessel/pdu/rdp/client_info.hpp"
#include "tessel/pdu/rdp/finalization_messages.hpp"
#include "tessel/pdu/rdp/multitransport.hpp"
#include "tessel/pdu/rdp/security_header.hpp"
#include "tessel/pdu/rdp/server_error_info.hpp"
#include "tessel/pdu/rdp/session_info.hpp"

namespace tessel::pdu {

// The pduType2 codes.
enum class ShareDataPduType : std::uint8_t {
  Update = 2,
  Control = 20,
  Pointer = 27,
  Input = 28,
  Synchronize = 31,
  RefreshRectangle = 33,
  PlaySound = 34,
  SuppressOutput = 35,
  ShutdownRequest = 36,
  ShutdownDenied = 37,
  SaveSessionInfo = 38,
  FontList = 39,
  FontMap = 40,
  SetKeyboardIndicators = 41,
  BitmapCachePersistentList = 43,
  BitmapCacheErrorPdu = 44,
  SetKeyboardImeStatus = 45,
  OffscreenCacheErrorPdu = 46,
  SetErrorInfoPdu = 47,
  DrawNineGridErrorPdu = 48,
  DrawGdiPusErrorPdu = 49,
  ArcStatusPdu = 50,
  StatusInfoPdu = 54,
  MonitorLayoutPdu = 55,
  FrameAcknowledgePdu = 56,
};

bool is_share_data_pdu_type(std::uint8_t code);

enum class StreamPriority : std::uint8_t { Undefined = 0, Low = 1, Medium = 2, High = 4 };

// TS_FRAME_ACKNOWLEDGE_PDU.
struct FrameAcknowledgePdu {
  std::uint32_t frame_id = 0;
  bool operator==(const FrameAcknowledgePdu&) const = default;
};

// TS_DEACTIVATE_ALL_PDU: always written with a one-byte empty source descriptor.
struct ServerDeactivateAll {
  bool operator==(const ServerDeactivateAll&) const = default;
};

// A share-data PDU: its pduType2 and its body. A PDU whose body arrived compressed keeps its type
// and holds the compressed bytes; the session decompresses them and decodes the body with
// `decode_with_type`. The types carried only as bytes (updates, pointers, sounds and the
// cache/status reports) hold their whole body.
struct ShareDataPdu {
  using Body = std::variant<std::monostate, SynchronizePdu, ControlPdu, FontPdu, MonitorLayoutPdu, SaveSessionInfoPdu,
                            FrameAcknowledgePdu, ServerSetErrorInfoPdu, input::InputEventPdu, SuppressOutputPdu,
                            RefreshRectanglePdu, std::vector<std::uint8_t>>;

  ShareDataPduType type = ShareDataPduType::ShutdownRequest;
  bool compressed = false;
  Body body;

  static ShareDataPdu synchronize(std::uint16_t target_user_id) {
    return {ShareDataPduType::Synchronize, false, SynchronizePdu{target_user_id}};
  }
  static ShareDataPdu control(ControlPdu pdu) { return {ShareDataPduType::Control, false, pdu}; }
  static ShareDataPdu font_list(FontPdu pdu) { return {ShareDataPduType::FontList, false, pdu}; }
  static ShareDataPdu font_map(FontPdu pdu) { return {ShareDataPduType::FontMap, false, pdu}; }
  static ShareDataPdu frame_acknowledge(std::uint32_t frame_id) {
    return {ShareDataPduType::FrameAcknowledgePdu, false, FrameAcknowledgePdu{frame_id}};
  }
  static ShareDataPdu shutdown_request() { return {ShareDataPduType::ShutdownRequest, false, std::monostate{}}; }
  static ShareDataPdu suppress_output(SuppressOutputPdu pdu) {
    return {ShareDataPduType::SuppressOutput, false, std::move(pdu)};
  }
  static ShareDataPdu refresh_rectangle(RefreshRectanglePdu pdu) {
    return {ShareDataPduType::RefreshRectangle, false, std::move(pdu)};
  }
  static ShareDataPdu input(input::InputEventPdu pdu) { return {ShareDataPduType::Input, false, std::move(pdu)}; }

  template <class T>
  const T* get() const {
    return std::get_if<T>(&body);
  }
  // The raw body of a byte-string PDU, or the compressed bytes.
  const std::vector<std::uint8_t>* bytes() const { return get<std::vector<std::uint8_t>>(); }

  // Decodes a body of the given type (for decompressed data); every byte of `bytes` is its input.
  static core::DecodeResult<ShareDataPdu> decode_with_type(core::Bytes bytes, ShareDataPduType type);
  static core::DecodeResult<ShareDataPdu> decode_body(core::ReadCursor& c, ShareDataPduType type);
  core::EncodeResult<void> encode(core::WriteCursor& c) const;
  const char* name() const { return "ShareDataPdu"; }
  std::size_t size() const;
  // The protocol name of the PDU, as error texts show it.
  std::string describe() const;
  bool operator==(const ShareDataPdu&) const = default;
};

// TS_SHAREDATAHEADER with its PDU.
struct ShareDataHeader {
  ShareDataPdu share_data_pdu;
  StreamPriority stream_priority = StreamPriority::Medium;
  CompressionFlags compression_flags;
  CompressionType compression_type = CompressionType::K8;

  static core::DecodeResult<ShareDataHeader> decode(core::ReadCursor& c);
  core::EncodeResult<void> encode(core::WriteCursor& c) const;
  const char* name() const { return "ShareDataHeader"; }
  std::size_t size() const { return 8 + share_data_pdu.size(); }
  bool operator==(const ShareDataHeader&) const = default;
};

using ShareControlPdu = std::variant<ServerDemandActive, ClientConfirmActive, ShareDataHeader, ServerDeactivateAll>;

// TS_SHARECONTROLHEADER with its PDU; the share id is part of the header for every type.
struct ShareControlHeader {
  ShareControlPdu share_control_pdu;
  std::uint16_t pdu_source = 0;
  std::uint32_t share_id = 0;

  static core::DecodeResult<ShareControlHeader> decode(core::ReadCursor& c);
  core::EncodeResult<void> encode(core::WriteCursor& c) const;
  const char* name() const { return "ShareControlHeader"; }
  std::size_t size() const;
  bool operator==(const ShareControlHeader&) const = default;
};

struct ShareControlMessage {
  ShareControlPdu pdu;
  std::uint32_t share_id = 0;
  std::uint16_t initiator_id = 0;
  std::uint16_t channel_id = 0;
  std::uint16_t pdu_source = 0;
};

struct ShareDataMessage {
  ShareDataPdu pdu;
  std::uint32_t share_id = 0;
  std::uint16_t initiator_id = 0;
  std::uint16_t channel_id = 0;
  std::uint16_t pdu_source = 0;
  CompressionType compression_type = CompressionType::K8;
  CompressionFlags compression_flags;
};

using IoChannelPdu = std::variant<ShareDataMessage, ServerDeactivateAll, MultitransportRequestPdu>;

core::DecodeResult<IoChannelPdu> decode_io_channel(const SendDataIndication& indication);
core::DecodeResult<ShareDataMessage> decode_share_data(const SendDataIndication& indication);
core::DecodeResult<ShareControlMessage> decode_share_control(const SendDataIndication& indication);

// Appends a Send Data Request from `initiator_id` on `channel_id` carrying the PDU in a share data
// header (priority Medium, no compression) inside a share control header.
core::EncodeResult<std::size_t> encode_share_data(std::uint16_t initiator_id, std::uint16_t channel_id,
                                                  std::uint32_t share_id, ShareDataPdu pdu, core::WriteBuf& buf);
core::EncodeResult<std::size_t> encode_share_control(std::uint16_t initiator_id, std::uint16_t channel_id,
                                                     std::uint32_t share_id, ShareControlPdu pdu, core::WriteBuf& buf);

// Names a share-control PDU for error texts.
std::string describe_unexpected_share_control_pdu(const ShareControlPdu& pdu);

}  // namespace tessel::pdu
