/*
 * Turns one packet from the gateway into a set of actions, with no I/O and no state kept between
 * calls. The header is decoded and its length checked first, then the body is decoded according to
 * the packet type. A failure at any step returns fresh actions holding just `end` and `error`, so
 * a failed packet carries no data or warning.
 */
#include "tessel/mstsgu/tunnel_packet.hpp"

#include <fmt/format.h>

#include <utility>

#include "tessel/mstsgu/proto/packets.hpp"

namespace tessel::mstsgu {

namespace {

TunnelPacketActions ended(GwError error) {
  TunnelPacketActions actions;
  actions.end = true;
  actions.error.emplace(std::move(error));
  return actions;
}

TunnelPacketActions undecodable(core::DecodeError cause) {
  return ended(GwErrorExt::custom(ctx::pkt_decode, std::move(cause)));
}

}  // namespace

std::string channel_closed_text(std::uint32_t status) {
  if (auto label = gateway_code_label(status)) return fmt::format("RD Gateway closed the channel ({})", *label);
  return fmt::format("RD Gateway closed the channel (0x{:08x})", status);
}

TunnelPacketActions handle_tunnel_packet(core::Bytes packet, bool reauth_pending) {
  core::ReadCursor cursor(packet);
  auto header = PktHdr::decode(cursor);
  if (!header) return ended(GwErrorExt::custom(ctx::header_decode, std::move(header).error()));
  // The length is compared with the header size first because the subtraction is unsigned: a
  // length of 7 would wrap to a huge count instead of going negative.
  if (header->length < PktHdr::kSize || cursor.remaining() < header->length - PktHdr::kSize) {
    return ended(GwError(ctx::read_packet, {GwErrorKind::PacketEof{}}));
  }

  TunnelPacketActions actions;
  switch (header->ty) {
    case PktTy::Data: {
      auto data = DataPkt::decode(cursor);
      if (!data) return undecodable(std::move(data).error());
      actions.data = data->data;
      break;
    }
    case PktTy::ServiceMessage: {
      auto message = ServiceMessagePkt::decode(cursor);
      if (!message) return undecodable(std::move(message).error());
      actions.warning = "RD Gateway service message: " + message->message;
      break;
    }
    case PktTy::ReauthMessage: {
      auto message = ReauthMessagePkt::decode(cursor);
      if (!message) return undecodable(std::move(message).error());
      // The body is decoded before this check, so a malformed message reports PktDecode even while
      // a run is pending.
      if (reauth_pending) return ended(GwError(ctx::reauthentication_pending, {GwErrorKind::Connect{}}));
      actions.reauth_context = message->reauth_tunnel_context;
      actions.warning =
          fmt::format("RD Gateway requested reauthentication (context 0x{:016x})", message->reauth_tunnel_context);
      break;
    }
    case PktTy::Keepalive:
      break;
    case PktTy::ChannelClose:
    case PktTy::ChannelCloseResponse: {
      auto close = ChannelClosePkt::decode(cursor);
      if (!close) return undecodable(std::move(close).error());
      actions.warning = channel_closed_text(close->status);
      // A ChannelCloseResponse is itself an answer, so it ends the task without another packet
      // being sent.
      actions.answer_close = header->ty == PktTy::ChannelClose;
      actions.end = true;
      break;
    }
    // A known type that has no place here, such as a late TunnelResp, just warns and the task goes
    // on.
    default:
      actions.warning = std::string("Unhandled gw packet type ") + pkt_ty_name(header->ty);
      break;
  }
  return actions;
}

}  // namespace tessel::mstsgu
