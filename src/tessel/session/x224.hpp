// The slow-path processor: every server frame of the active session that arrives as TPKT/X.224.
//
// Send Data Indications are dispatched by MCS channel: share-control and share-data PDUs of the
// I/O channel, auto-detect, heartbeat and multitransport PDUs of the message channel, and the
// traffic of the joined static channels, whose answers are encoded right away. What the processor
// does not answer itself goes to the active stage as `ProcessorOutput` values.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <typeindex>
#include <variant>
#include <vector>

#include "tessel/bulk/bulk.hpp"
#include "tessel/pdu/mcs.hpp"
#include "tessel/pdu/rdp/autodetect.hpp"
#include "tessel/pdu/rdp/finalization_messages.hpp"
#include "tessel/pdu/rdp/multitransport.hpp"
#include "tessel/pdu/rdp/server_error_info.hpp"
#include "tessel/session/error.hpp"
#include "tessel/svc/svc.hpp"

namespace tessel::session::x224 {

// Why the server ends the session: an MCS disconnect, or the code of a Set Error Info PDU.
struct DisconnectDescription {
  std::variant<pdu::DisconnectReason, pdu::ErrorInfo> value;
  bool operator==(const DisconnectDescription&) const = default;
};

struct ProcessorOutput {
  struct ResponseFrame {
    std::vector<std::uint8_t> bytes;
    bool operator==(const ResponseFrame&) const = default;
  };
  struct Disconnect {
    DisconnectDescription description;
    bool operator==(const Disconnect&) const = default;
  };
  struct DeactivateAll {
    bool operator==(const DeactivateAll&) const = default;
  };
  struct LogonNotice {
    bool logon = false;  // false for the extended logon type
    bool operator==(const LogonNotice&) const = default;
  };
  struct MultitransportRequest {
    pdu::MultitransportRequestPdu pdu;
    bool operator==(const MultitransportRequest&) const = default;
  };
  // The random bits are the auto-reconnect secret: never logged.
  struct ServerAutoReconnect {
    std::uint32_t logon_id = 0;
    std::array<std::uint8_t, 16> random_bits{};
    bool operator==(const ServerAutoReconnect&) const = default;
  };
  struct AutoReconnectFailed {
    bool operator==(const AutoReconnectFailed&) const = default;
  };
  struct AutoDetect {
    pdu::AutoDetectRequest request;
    bool operator==(const AutoDetect&) const = default;
  };
  // A slow-path graphics update (updateType first), decompressed.
  struct SlowPathGraphics {
    std::vector<std::uint8_t> bytes;
    bool operator==(const SlowPathGraphics&) const = default;
  };
  // A slow-path pointer update (messageType first), decompressed.
  struct SlowPathPointer {
    std::vector<std::uint8_t> bytes;
    bool operator==(const SlowPathPointer&) const = default;
  };
  struct MonitorLayout {
    std::vector<pdu::Monitor> monitors;
    bool operator==(const MonitorLayout&) const = default;
  };

  std::variant<ResponseFrame, Disconnect, DeactivateAll, LogonNotice, MultitransportRequest, ServerAutoReconnect,
               AutoReconnectFailed, AutoDetect, SlowPathGraphics, SlowPathPointer, MonitorLayout>
      value;

  template <class T>
  const T* get() const {
    return std::get_if<T>(&value);
  }
  bool operator==(const ProcessorOutput&) const = default;
};

// Chunks the messages and frames each chunk as a Send Data Request from `initiator_id`.
SessionResult<std::vector<std::uint8_t>> process_svc_messages(std::vector<svc::SvcMessage> messages,
                                                              std::uint16_t channel_id, std::uint16_t initiator_id,
                                                              std::size_t max_chunk_len);

class Processor {
 public:
  Processor(svc::StaticChannelSet static_channels, std::uint16_t user_channel_id, std::uint16_t io_channel_id,
            std::optional<std::uint16_t> message_channel_id, std::uint32_t share_id)
      : static_channels_(std::move(static_channels)),
        share_id_(share_id),
        user_channel_id_(user_channel_id),
        io_channel_id_(io_channel_id),
        message_channel_id_(message_channel_id) {}

  // Processes one TPKT/X.224 frame.
  SessionResult<std::vector<ProcessorOutput>> process(core::Bytes frame, bulk::BulkCompressor* bulk_decompressor);
  // The same, appending to `outputs`, a list the caller keeps from frame to frame (and empties
  // between them). The answers of a static channel are written into `response_storage`'s buffer,
  // which moves into the response frame; handed back frame after frame, with the list, a steady
  // stream of static channel traffic allocates nothing. On an error `outputs` holds what came
  // before it.
  SessionResult<void> process_into(core::Bytes frame, bulk::BulkCompressor* bulk_decompressor,
                                   std::vector<ProcessorOutput>& outputs, std::vector<std::uint8_t>& response_storage);

  // Frames carrying the messages of the static channel whose handler has the given type.
  SessionResult<std::vector<std::uint8_t>> process_svc_processor_messages(std::type_index processor_type,
                                                                          std::vector<svc::SvcMessage> messages);
  template <class P>
  SessionResult<std::vector<std::uint8_t>> process_svc_processor_messages(svc::SvcProcessorMessages<P> messages) {
    return process_svc_processor_messages(typeid(P), std::move(messages.messages));
  }
  SessionResult<std::vector<std::uint8_t>> process_svc_messages_by_name(const svc::ChannelName& channel_name,
                                                                        std::vector<svc::SvcMessage> messages);
  SessionResult<std::vector<std::uint8_t>> encode_multitransport_response(
      const pdu::MultitransportResponsePdu& response);

  svc::StaticChannelSet& static_channels() { return static_channels_; }
  const svc::StaticChannelSet& static_channels() const { return static_channels_; }
  std::uint32_t share_id() const { return share_id_; }
  void set_share_id(std::uint32_t share_id) { share_id_ = share_id; }
  std::uint16_t user_channel_id() const { return user_channel_id_; }
  std::uint16_t io_channel_id() const { return io_channel_id_; }
  std::optional<std::uint16_t> message_channel_id() const { return message_channel_id_; }

 private:
  SessionResult<std::vector<ProcessorOutput>> process_io_channel_data(const pdu::SendDataIndication& indication,
                                                                      bulk::BulkCompressor* bulk_decompressor);
  SessionResult<std::vector<ProcessorOutput>> process_io_channel(const pdu::SendDataIndication& indication,
                                                                 bulk::BulkCompressor* bulk_decompressor);
  SessionResult<std::vector<ProcessorOutput>> process_message_channel(core::Bytes user_data);

  svc::StaticChannelSet static_channels_;
  // Kept from frame to frame for their storage: a static channel's answers and the framing's work buffer.
  std::vector<svc::SvcMessage> svc_answers_;
  std::vector<std::uint8_t> svc_scratch_;
  std::uint32_t share_id_;
  std::uint16_t user_channel_id_;
  std::uint16_t io_channel_id_;
  std::optional<std::uint16_t> message_channel_id_;
};

}  // namespace tessel::session::x224
