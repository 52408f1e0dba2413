// The MCS domain part of the connection: erect the domain, attach the user (which gives the user
// channel id) and join every channel of the connection.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <variant>
#include <vector>

#include "tessel/connector/connector.hpp"

namespace tessel::connector {

namespace channel_connection_state {
struct Consumed {};
struct SendErectDomainRequest {};
struct SendAttachUserRequest {};
struct WaitAttachUserConfirm {};
struct SendChannelJoinRequest {
  std::uint16_t user_channel_id = 0;
  std::set<std::uint16_t> join_channel_ids;
};
struct WaitChannelJoinConfirm {
  std::uint16_t user_channel_id = 0;
  std::set<std::uint16_t> remaining_channel_ids;
};
struct AllJoined {
  std::uint16_t user_channel_id = 0;
};
}  // namespace channel_connection_state

class ChannelConnectionState final : public State {
 public:
  using Value =
      std::variant<channel_connection_state::Consumed, channel_connection_state::SendErectDomainRequest,
                   channel_connection_state::SendAttachUserRequest, channel_connection_state::WaitAttachUserConfirm,
                   channel_connection_state::SendChannelJoinRequest, channel_connection_state::WaitChannelJoinConfirm,
                   channel_connection_state::AllJoined>;
  Value value;

  ChannelConnectionState() = default;
  template <class T>
  ChannelConnectionState(T v) : value(std::move(v)) {}  // NOLINT: implicit by design

  std::string debug() const override;
  const char* name() const override;
  bool is_terminal() const override { return std::holds_alternative<channel_connection_state::AllJoined>(value); }
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(value);
  }
};

class ChannelConnectionSequence final : public Sequence {
 public:
  // Joins `channel_ids`, the I/O channel and, once attached, the user channel.
  static ChannelConnectionSequence create(std::uint16_t io_channel_id, const std::vector<std::uint16_t>& channel_ids);
  // For servers that let the client skip the joins: erects the domain and attaches the user only.
  static ChannelConnectionSequence without_channel_join();

  const pdu::PduHint* next_pdu_hint() const override;
  const State& state() const override { return state_; }
  const ChannelConnectionState& channel_state() const { return state_; }
  ConnectorResult<Written> step(core::Bytes input, std::optional<std::uint64_t> arrival_ms,
                                core::WriteBuf& output) override;
  // The user channel id once every channel is joined.
  std::optional<std::uint16_t> user_channel_id() const;
  std::string debug() const;

 private:
  ChannelConnectionSequence(std::optional<std::set<std::uint16_t>> ids)
      : state_(channel_connection_state::SendErectDomainRequest{}), channel_ids_(std::move(ids)) {}

  ChannelConnectionState state_;
  std::optional<std::set<std::uint16_t>> channel_ids_;
};

}  // namespace tessel::connector
