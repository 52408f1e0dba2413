/*
 * Runs the client's side of the connect sequence as a state machine that does no I/O of its own.
 * The caller sends what `take_outgoing` yields and passes each reply to `receive`, which picks a
 * handler by the current stage. A handler checks the reply, and `queue` then encodes the next
 * request and moves the stage on. The order is handshake, an NTLM exchange if one was offered,
 * tunnel, tunnel authorization and channel. The first failure ends the sequence for good.
 */
#include "tessel/mstsgu/tunnel.hpp"

#include <utility>

#include "tessel/core/utf.hpp"

namespace tessel::mstsgu {

namespace {

// The helpers below hand on the `loc` they were given, so that the error does not name this
// wrapper as its place.
GwError fail(const char* context, GwErrorKind kind, core::Loc loc = core::Loc::current()) {
  return GwError(context, std::move(kind), loc);
}

std::unexpected<GwError> decode_failed(const char* context, core::Loc loc = core::Loc::current()) {
  return std::unexpected(fail(context, {GwErrorKind::Decode{}}, loc));
}

std::unexpected<GwError> decode_failed(const char* context, core::DecodeError cause,
                                       core::Loc loc = core::Loc::current()) {
  return std::unexpected(fail(context, {GwErrorKind::Decode{}}, loc).with_source(std::move(cause)));
}

std::unexpected<GwError> connect_failed(const char* context, core::Loc loc = core::Loc::current()) {
  return std::unexpected(fail(context, {GwErrorKind::Connect{}}, loc));
}

std::unexpected<GwError> gateway_code(const char* context, std::uint32_t code, core::Loc loc = core::Loc::current()) {
  return std::unexpected(fail(context, {GwErrorKind::GatewayCode{code}}, loc));
}

}  // namespace

// An empty message counts as accepted and the callback is not asked. An odd byte count cannot be
// UTF-16 and is a decode failure, which is kept apart from a refusal by the user.
GwResult<void> evaluate_consent_message(core::Bytes message, const ConsentCallback* callback,
                                        bool decline_without_callback) {
  if (message.empty()) return {};
  if (message.size() % 2 != 0) return decode_failed(ctx::tunnel_consent);
  std::string text;
  if (!core::utf16_to_utf8(message, true, text)) return decode_failed(ctx::tunnel_consent);
  // Removes one closing NUL at most: 48 00 69 00 00 00 is shown as "Hi".
  if (!text.empty() && text.back() == '\0') text.pop_back();
  // A null pointer and an empty function both count as no callback; the pointer is tested first
  // because the second test dereferences it.
  const bool accepted = callback != nullptr && *callback ? (*callback)(text) : !decline_without_callback;
  if (!accepted) return std::unexpected(fail(ctx::tunnel_consent, {GwErrorKind::ConsentDeclined{}}));
  return {};
}

template <class Packet>
GwResult<std::vector<std::uint8_t>> encode_packet(const Packet& packet) {
  // The encoder writes into existing room and does not grow the buffer, so the buffer gets the
  // packet's full size beforehand.
  std::vector<std::uint8_t> bytes(packet.size());
  core::WriteCursor cursor(bytes);
  if (auto written = packet.encode(cursor); !written) {
    return std::unexpected(fail(ctx::packet_encode, {GwErrorKind::Encode{}}).with_source(std::move(written).error()));
  }
  bytes.resize(cursor.pos());
  return bytes;
}

// The template's body is in this file, so other files can link only to the types listed here; a
// new packet type needs its own line.
template GwResult<std::vector<std::uint8_t>> encode_packet(const HandshakeReqPkt&);
template GwResult<std::vector<std::uint8_t>> encode_packet(const ExtendedAuthPkt&);
template GwResult<std::vector<std::uint8_t>> encode_packet(const TunnelReqPkt&);
template GwResult<std::vector<std::uint8_t>> encode_packet(const TunnelAuthPkt&);
template GwResult<std::vector<std::uint8_t>> encode_packet(const ChannelPkt&);
template GwResult<std::vector<std::uint8_t>> encode_packet(const DataPkt&);
template GwResult<std::vector<std::uint8_t>> encode_packet(const KeepalivePkt&);

TunnelSequence::TunnelSequence(TunnelSequenceParams params) : params_(std::move(params)) {
  HandshakeReqPkt request;
  // Read from `params_`, as the parameter itself has been moved from by now.
  request.extended_auth = params_.extended_auth_offered ? extended_auth::ntlm_sspi : 0;
  // Fourteen fixed bytes always encode.
  outgoing_ = *encode_packet(request);
}

std::optional<std::vector<std::uint8_t>> TunnelSequence::take_outgoing() {
  auto out = std::move(outgoing_);
  // Moving out of an optional leaves it holding an emptied vector. Without the reset a second call
  // would return an empty packet and not nullopt.
  outgoing_.reset();
  return out;
}

// The stage changes only once the encoding has succeeded. A packet still waiting is overwritten,
// so the caller must take each one before passing in the next reply.
template <class Packet>
GwResult<void> TunnelSequence::queue(const Packet& packet, Stage next) {
  auto bytes = encode_packet(packet);
  if (!bytes) return std::unexpected(std::move(bytes).error());
  outgoing_ = std::move(*bytes);
  stage_ = next;
  return {};
}

GwResult<void> TunnelSequence::receive(const PktHdr& header, core::Bytes body) {
  GwResult<void> result;
  switch (stage_) {
    case Stage::Handshake:
      result = on_handshake(header, body);
      break;
    case Stage::ExtendedAuth:
      result = on_extended_auth(header, body);
      break;
    case Stage::Tunnel:
      result = on_tunnel(body);
      break;
    case Stage::TunnelAuth:
      result = on_tunnel_auth(body);
      break;
    case Stage::Channel:
      result = on_channel(header, body);
      break;
    case Stage::Done:
    case Stage::Failed:
      // Nothing is awaited: the caller reads no packet after the end.
      result = connect_failed(ctx::stream_closed);
      break;
  }
  // Any handler's failure is final: later calls end in the Failed case above, and a request still
  // waiting is dropped so that it cannot be sent.
  if (!result) {
    stage_ = Stage::Failed;
    outgoing_.reset();
  }
  return result;
}

GwResult<void> TunnelSequence::on_handshake(const PktHdr& header, core::Bytes body) {
  if (header.ty != PktTy::HandshakeResp) return decode_failed(ctx::handshake);
  core::ReadCursor cursor(body);
  auto response = HandshakeRespPkt::decode(cursor);
  if (!response) return decode_failed(ctx::handshake, std::move(response).error());
  // The gateway's error code says more than anything else in a refusal: it comes first.
  if (response->error_code != 0) return gateway_code(ctx::handshake, response->error_code);
  if (response->ver_major != 1 || response->ver_minor != 0 || response->server_version != 0) {
    return connect_failed(ctx::handshake);
  }
  // Leftover bytes are judged after the error code, so a refusal with extra bytes still reports
  // the gateway's code.
  if (!cursor.is_empty()) return decode_failed(ctx::handshake);
  // With no extended authentication offered, the exchange is skipped and the tunnel request
  // follows at once.
  if (!params_.extended_auth_offered) return queue(TunnelReqPkt{0x14, 0, params_.reauth_context}, Stage::Tunnel);
  if ((response->extended_auth & extended_auth::ntlm_sspi) == 0) {
    return std::unexpected(fail(ctx::handshake, {GwErrorKind::UnsupportedExtendedAuthentication{
                                                    ExtendedAuthMethod{ExtendedAuthMethod::NtlmSspi{}}}}));
  }
  if (!params_.new_extended_auth) return connect_failed(ctx::extended_authentication);
  auto context = params_.new_extended_auth();
  if (!context) return std::unexpected(std::move(context).error());
  ntlm_.emplace(std::move(*context));
  // There is no gateway token yet, hence nullopt. The returned pair is the token to send and
  // whether the context has finished.
  auto first = ntlm_->step_extended_auth(std::nullopt);
  if (!first) return std::unexpected(std::move(first).error());
  ntlm_complete_ = first->second;
  // The first token goes out even when empty: the gateway expects the exchange to begin.
  return queue_extended_auth(std::move(first->first));
}

GwResult<void> TunnelSequence::queue_extended_auth(std::vector<std::uint8_t> token) {
  ExtendedAuthPkt packet{0, std::move(token)};
  auto result = queue(packet, Stage::ExtendedAuth);
  // `queue` has already copied the token into the encoded packet, so this copy can be cleared,
  // whether or not the encoding worked.
  auth::wipe(packet.blob);
  return result;
}

GwResult<void> TunnelSequence::on_extended_auth(const PktHdr& header, core::Bytes body) {
  if (header.ty != PktTy::ExtendedAuth) return decode_failed(ctx::extended_authentication_response);
  core::ReadCursor cursor(body);
  auto reply = ExtendedAuthPkt::decode(cursor);
  if (!reply) return decode_failed(ctx::extended_authentication, std::move(reply).error());
  // Here leftover bytes are judged before the error code, the reverse of the handshake: a refusal
  // with extra bytes is reported as a decode failure.
  if (!cursor.is_empty()) return decode_failed(ctx::extended_authentication);
  if (reply->error_code != 0) return gateway_code(ctx::extended_authentication, reply->error_code);
  if (ntlm_complete_) {
    // A finished context has nothing more to take: only an empty closing blob is acceptable.
    if (!reply->blob.empty()) return connect_failed(ctx::extended_authentication);
    ntlm_.reset();
    return queue(TunnelReqPkt{0x14, 0, params_.reauth_context}, Stage::Tunnel);
  }
  if (reply->blob.empty()) return connect_failed(ctx::extended_authentication);
  auto next = ntlm_->step_extended_auth(core::Bytes(reply->blob));
  // The step reads the blob through a view, so the wipe has to wait until it has returned.
  auth::wipe(reply->blob);
  if (!next) return std::unexpected(std::move(next).error());
  // Only the first token may be empty; an empty one here ends the sequence, even if the context
  // says it has finished.
  if (next->first.empty()) return connect_failed(ctx::extended_authentication);
  ntlm_complete_ = next->second;
  return queue_extended_auth(std::move(next->first));
}

GwResult<void> TunnelSequence::on_tunnel(core::Bytes body) {
  // The header's type is not looked at here: the body is read as a tunnel response whatever it says.
  core::ReadCursor cursor(body);
  auto response = TunnelRespPkt::decode(cursor);
  if (!response) return decode_failed(ctx::tunnel_decode, std::move(response).error());
  if (response->status_code != 0) return gateway_code(ctx::tunnel, response->status_code);
  if (!cursor.is_empty()) return decode_failed(ctx::tunnel_decode);
  const ConsentCallback* callback = params_.consent ? &params_.consent : nullptr;
  if (auto consent = evaluate_consent_message(response->consent_message, callback, params_.decline_without_callback);
      !consent) {
    return consent;
  }
  TunnelAuthPkt request;
  request.fields_present = 0;
  request.client_name = params_.client_name;
  return queue(request, Stage::TunnelAuth);
}

// As with the tunnel response, the header's type is not examined; the stage alone decides how the
// body is read.
GwResult<void> TunnelSequence::on_tunnel_auth(core::Bytes body) {
  core::ReadCursor cursor(body);
  auto response = TunnelAuthRespPkt::decode(cursor);
  if (!response) return decode_failed(ctx::tunnel_auth, std::move(response).error());
  if (response->error_code != 0) return gateway_code(ctx::tunnel_auth, response->error_code);
  // Bytes after the response are the gateway's business.
  tunnel_auth_ = std::move(*response);
  ChannelPkt request;
  request.resources = {params_.server};
  request.port = params_.port;
  request.protocol = 3;
  return queue(request, Stage::Channel);
}

GwResult<void> TunnelSequence::on_channel(const PktHdr& header, core::Bytes body) {
  // The type is checked again from here on, unlike in the two stages before.
  if (header.ty != PktTy::ChannelResp) return decode_failed(ctx::channel_resp);
  core::ReadCursor cursor(body);
  auto response = ChannelResp::decode(cursor);
  if (!response) return decode_failed(ctx::channel_resp, std::move(response).error());
  if (response->error_code != 0) return gateway_code(ctx::channel_create, response->error_code);
  if (!cursor.is_empty()) return decode_failed(ctx::channel_resp);
  // Set directly and not through `queue`, because no request follows the channel response.
  stage_ = Stage::Done;
  return {};
}

}  // namespace tessel::mstsgu
