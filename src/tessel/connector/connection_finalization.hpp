// Connection finalization: the client's Synchronize, Control (Cooperate), Control (Request
// Control) and Font List, then the server's PDUs until its Font Map.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <variant>
#include <vector>

#include "tessel/connector/connector.hpp"
#include "tessel/pdu/gcc/monitor_data.hpp"

namespace tessel::connector {

// The server's user id as the Control (Granted Control) PDU names it.
inline constexpr std::uint16_t kServerChannelId = 0x03EA;

enum class ConnectionFinalizationState : std::uint8_t {
  Consumed,
  SendSynchronize,
  SendControlCooperate,
  SendRequestControl,
  SendFontList,
  WaitForResponse,
  Finished,
};

const char* to_string(ConnectionFinalizationState state);

// Decompresses a share-data body with the session's bulk decompressor: `compression` is the
// compression flags with the compression type in the low bits, as the share-data header carries
// them. A server may compress the finalization of a deactivation-reactivation, whose bytes then
// continue the session's compression history.
using ShareDataDecompressor =
    std::function<ConnectorResult<std::vector<std::uint8_t>>(core::Bytes compressed, std::uint8_t compression)>;

class ConnectionFinalizationSequence {
 public:
  ConnectionFinalizationSequence(std::uint16_t io_channel_id, std::uint16_t user_channel_id, std::uint32_t share_id)
      : io_channel_id_(io_channel_id), user_channel_id_(user_channel_id), share_id_(share_id) {}

  ConnectorResult<Written> step(core::Bytes input, std::optional<std::uint64_t> arrival_ms, core::WriteBuf& output);

  // Without one, compressed share data ends the sequence as an unexpected message.
  void set_decompressor(ShareDataDecompressor decompressor) { decompressor_ = std::move(decompressor); }

  ConnectionFinalizationState state() const { return state_; }
  // The monitors of the server's last Monitor Layout PDU, if one came.
  const std::optional<std::vector<pdu::Monitor>>& monitor_layout() const { return monitor_layout_; }
  std::uint16_t io_channel_id() const { return io_channel_id_; }
  std::uint16_t user_channel_id() const { return user_channel_id_; }
  std::uint32_t share_id() const { return share_id_; }
  std::string debug() const;

 private:
  ConnectorResult<Written> wait_for_response(core::Bytes input);

  ConnectionFinalizationState state_ = ConnectionFinalizationState::SendSynchronize;
  std::uint16_t io_channel_id_;
  std::uint16_t user_channel_id_;
  std::uint32_t share_id_;
  std::optional<std::vector<pdu::Monitor>> monitor_layout_;
  ShareDataDecompressor decompressor_;
};

}  // namespace tessel::connector
