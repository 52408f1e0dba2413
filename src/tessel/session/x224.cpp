/*
 * Turns one frame from the server into a list of outputs. A frame is read first as a Send Data
 * Indication and, failing that, as an MCS disconnect. The channel ID then picks one of three
 * paths: the I/O channel, whose payload is split into share-control PDUs, the message channel, or
 * a static channel's handler. Share data passes through the caller's bulk decompressor, which
 * keeps history, so frames must be processed in the order they arrive. Failures come back as
 * session errors, and what the session must act on comes back as outputs.
 */
#include "tessel/session/x224.hpp"

#include <fmt/format.h>

#include "tessel/pdu/rdp/headers.hpp"
#include "tessel/pdu/rdp/heartbeat.hpp"
#include "tessel/pdu/x224.hpp"
#include "tessel/session/log.hpp"

namespace tessel::session::x224 {
namespace {

using pdu::BasicSecurityHeaderFlags;
using pdu::ShareDataPdu;
using pdu::ShareDataPduType;
using Out = ProcessorOutput;
using Outputs = std::vector<ProcessorOutput>;

// The logger is made on the first call and kept in a function-local static, so nothing depends on
// the order in which globals are initialised.
const std::shared_ptr<spdlog::logger>& logger() {
  static const std::shared_ptr<spdlog::logger> log = module_logger("tessel_session::x224");
  return log;
}

// Builds a free-text error: the context names the area that failed and the text tells what went
// wrong there.
SessionError reason(const char* context, std::string text) {
  return SessionError(context, {SessionErrorKind::Reason{std::move(text)}});
}
SessionError decode_error(core::DecodeError e) {
  return SessionError("decode error", {SessionErrorKind::Decode(std::move(e))});
}
SessionError encode_error(core::EncodeError e) {
  return SessionError("encode error", {SessionErrorKind::Encode(std::move(e))});
}

// The switch has no default, so a compiler can warn when a new enumerator is left out. A value
// outside the listed ones leaves the switch and is logged as Unknown.
const char* disconnect_reason_name(pdu::DisconnectReason r) {
  switch (r) {
    case pdu::DisconnectReason::DomainDisconnected:
      return "DomainDisconnected";
    case pdu::DisconnectReason::ProviderInitiated:
      return "ProviderInitiated";
    case pdu::DisconnectReason::TokenPurged:
      return "TokenPurged";
    case pdu::DisconnectReason::UserRequested:
      return "UserRequested";
    case pdu::DisconnectReason::ChannelPurged:
      return "ChannelPurged";
  }
  return "Unknown";
}

// Decompresses share data when its flags say so; the byte passed on is compressedType as received.
SessionResult<std::vector<std::uint8_t>> decompress_share_data(core::Bytes data, std::uint8_t flags, std::uint8_t type,
                                                               bulk::BulkCompressor* bulk) {
  // Zero flags mean the body is plain. It is copied as it stands, the decompressor is left alone,
  // and a null decompressor is then no error.
  if (flags == 0) return std::vector<std::uint8_t>(data.begin(), data.end());
  if (bulk == nullptr)
    return std::unexpected(reason("slow-path", "received compressed share data without a decompressor"));
  // Flags and type arrive split and are joined again into one byte here: flags 0x20 with type 0x01
  // give 0x21. Flags that do not include the compressed bit still come this way, so the
  // decompressor sees them too.
  auto result = bulk->decompress(data, static_cast<std::uint8_t>(flags | type));
  if (!result) return std::unexpected(reason("slow-path", "bulk decompression failed: " + result.error().to_string()));
  std::vector<std::uint8_t> out(result->begin(), result->end());
  logger()->debug("Decompressed slow-path share data compressed_size={} decompressed_size={}", data.size(), out.size());
  return out;
}

// Formats the bytes for the log as decimal numbers: the bytes 1 and 255 give "[1, 255]", and no
// bytes give "[]".
std::string hex_bytes(core::Bytes bytes) {
  std::string out = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) out += fmt::format("{}{}", i == 0 ? "" : ", ", bytes[i]);
  return out + "]";
}

// Maps one share-data PDU to outputs. An empty list means the PDU was taken in and needs no
// action, while an error fails the whole frame. The flags and type matter only to the branches
// that call decompress_share_data; a caller that has already decompressed the body passes zeros.
SessionResult<Outputs> process_share_data(const ShareDataPdu& pdu, std::uint8_t flags, std::uint8_t type,
                                          bulk::BulkCompressor* bulk) {
  // Read only by the branches whose body is kept as plain bytes; the others fetch their decoded
  // structure through get.
  const std::vector<std::uint8_t>* raw = pdu.bytes();
  switch (pdu.type) {
    case ShareDataPduType::MonitorLayoutPdu:
      return Outputs{Out{Out::MonitorLayout{pdu.get<pdu::MonitorLayoutPdu>()->monitors}}};
    case ShareDataPduType::SaveSessionInfo: {
      const auto& info = *pdu.get<pdu::SaveSessionInfoPdu>();
      logger()->debug("Got Session Save Info PDU: info_type={}", static_cast<std::uint32_t>(info.info_type));
      // Each info type but the extended one counts as a logon. The notice goes first in the list,
      // ahead of the reconnect data that an extended PDU may add.
      Outputs out{Out{Out::LogonNotice{info.info_type != pdu::InfoType::LogonExtended}}};
      if (const auto* ext = std::get_if<pdu::LogonInfoExtended>(&info.info_data.value); ext && ext->auto_reconnect)
        out.push_back(Out{Out::ServerAutoReconnect{ext->auto_reconnect->logon_id, ext->auto_reconnect->random_bits}});
      return out;
    }
    case ShareDataPduType::SetErrorInfoPdu: {
      const pdu::ErrorInfo& info = pdu.get<pdu::ServerSetErrorInfoPdu>()->error_info;
      // Code 0 reports that there is no error, so the session goes on and nothing is output. Any
      // other code becomes a disconnect that carries the error info.
      if (info.code() == 0) {
        logger()->debug("Received None server error");
        return Outputs{};
      }
      return Outputs{Out{Out::Disconnect{DisconnectDescription{info}}}};
    }
    case ShareDataPduType::ShutdownDenied: {
      logger()->debug("ShutdownDenied received, session will be closed");
      // The client ends the session itself here. The ultimatum frame is listed before the
      // disconnect, so a caller that works through the outputs in order has the frame to send
      // before it closes.
      auto frame = core::encode_vec(pdu::X224<pdu::DisconnectProviderUltimatum>{
          pdu::DisconnectProviderUltimatum{pdu::DisconnectReason::UserRequested}});
      if (!frame) return std::unexpected(encode_error(std::move(frame).error()));
      return Outputs{Out{Out::ResponseFrame{std::move(*frame)}},
                     Out{Out::Disconnect{DisconnectDescription{pdu::DisconnectReason::UserRequested}}}};
    }
    case ShareDataPduType::Update: {
      std::vector<std::uint8_t> bytes = TESSEL_TRY(decompress_share_data(*raw, flags, type, bulk));
      logger()->debug("Got slow-path graphics update ({} bytes)", bytes.size());
      return Outputs{Out{Out::SlowPathGraphics{std::move(bytes)}}};
    }
    case ShareDataPduType::Pointer: {
      std::vector<std::uint8_t> bytes = TESSEL_TRY(decompress_share_data(*raw, flags, type, bulk));
      logger()->debug("Got slow-path pointer update ({} bytes)", bytes.size());
      return Outputs{Out{Out::SlowPathPointer{std::move(bytes)}}};
    }
    case ShareDataPduType::PlaySound: {
      // A beep the server asks for: the session goes on without it. Compressed data still passes
      // the decompressor, whose history the next PDUs build on.
      std::vector<std::uint8_t> bytes = TESSEL_TRY(decompress_share_data(*raw, flags, type, bulk));
      // Duration and frequency take four bytes each, so a shorter body is logged as raw bytes
      // instead of being read past its end.
      if (bytes.size() >= 8) {
        core::ReadCursor c(bytes);
        const std::uint32_t duration = c.read_u32();
        const std::uint32_t frequency = c.read_u32();
        logger()->debug("Got Play Sound PDU: duration={} ms frequency={} Hz", duration, frequency);
      } else {
        logger()->debug("Got Play Sound PDU: {}", hex_bytes(bytes));
      }
      return Outputs{};
    }
    case ShareDataPduType::SetKeyboardIndicators:
      logger()->debug("Got Keyboard Indicators PDU: {}", hex_bytes(*raw));
      return Outputs{};
    case ShareDataPduType::ArcStatusPdu: {
      // Only exactly four zero bytes count as a failed reconnect. Four bytes with one of them set,
      // or eight zero bytes, are an error.
      if (raw->size() == 4 && raw->at(0) == 0 && raw->at(1) == 0 && raw->at(2) == 0 && raw->at(3) == 0)
        return Outputs{Out{Out::AutoReconnectFailed{}}};
      return std::unexpected(reason("IO channel", "invalid auto-reconnect status PDU"));
    }
    default:
      return std::unexpected(reason("IO channel", fmt::format("unhandled PDU: \"{}\"", pdu.describe())));
  }
}

}  // namespace

// Leaves the choice of channel and initiator to the caller, which lets the two Processor methods
// below share it after they have looked up the channel ID.
SessionResult<std::vector<std::uint8_t>> process_svc_messages(std::vector<svc::SvcMessage> messages,
                                                              std::uint16_t channel_id, std::uint16_t initiator_id,
                                                              std::size_t max_chunk_len) {
  auto frames =
      svc::client_encode_svc_messages_with_max_chunk_len(std::move(messages), channel_id, initiator_id, max_chunk_len);
  if (!frames) return std::unexpected(encode_error(std::move(frames).error()));
  return std::move(*frames);
}

// Starts with an empty list and an empty response buffer on each call, so no storage is reused
// between frames. When process_into fails, only the error is returned.
SessionResult<Outputs> Processor::process(core::Bytes frame, bulk::BulkCompressor* bulk_decompressor) {
  Outputs outputs;
  std::vector<std::uint8_t> response;
  TESSEL_TRY(process_into(frame, bulk_decompressor, outputs, response));
  return outputs;
}

SessionResult<void> Processor::process_into(core::Bytes frame, bulk::BulkCompressor* bulk_decompressor,
                                            Outputs& outputs, std::vector<std::uint8_t>& response_storage) {
  const auto append = [&outputs](Outputs more) {
    for (Out& o : more) outputs.push_back(std::move(o));
  };
  auto indication = pdu::decode_send_data_indication(frame);
  if (!indication) {
    // The failed decode may be a disconnect instead, so the frame is read again from its first
    // byte with a new cursor. If that does not give an ultimatum either, the error reported is the
    // one from the indication.
    core::ReadCursor c(frame);
    if (auto message = pdu::X224<pdu::McsMessage>::decode(c)) {
      if (const auto* ultimatum = std::get_if<pdu::DisconnectProviderUltimatum>(&message->body.value)) {
        logger()->debug("Received Disconnect Provider Ultimatum, session will be closed reason={}",
                        disconnect_reason_name(ultimatum->reason));
        outputs.push_back(Out{Out::Disconnect{DisconnectDescription{ultimatum->reason}}});
        return {};
      }
    }
    return std::unexpected(decode_error(std::move(indication).error()));
  }

  const std::uint16_t channel_id = indication->channel_id;
  // The I/O and message channels are compared before the static channels are searched, so an ID
  // equal to either of them never reaches a static channel handler.
  if (channel_id == io_channel_id_) {
    append(TESSEL_TRY(process_io_channel_data(*indication, bulk_decompressor)));
    return {};
  }
  if (message_channel_id_ && *message_channel_id_ == channel_id) {
    append(TESSEL_TRY(process_message_channel(indication->user_data.bytes())));
    return {};
  }
  if (svc::StaticVirtualChannel* channel = static_channels_.get_by_channel_id_mut(channel_id)) {
    // The list is a member kept for its storage, so it is emptied before the handler appends to
    // it. It is emptied again on failure, which drops answers the handler had added before the
    // error.
    svc_answers_.clear();
    if (auto processed = channel->process_into(indication->user_data.bytes(), svc_answers_); !processed) {
      svc_answers_.clear();
      return std::unexpected(SessionErrorExt::pdu(std::move(processed).error()));
    }
    // Answers go out under the initiator of the indication they answer.
    std::vector<std::uint8_t> bytes;
    // The caller's buffer is taken only when there is something to write. Without answers it stays
    // where it is with its capacity, and the response frame pushed below gets the empty local
    // vector.
    if (!svc_answers_.empty()) {
      bytes.swap(response_storage);
      bytes.clear();
    }
    auto encoded = svc::encode_svc_messages_into(svc_answers_, channel_id, indication->initiator_id, true,
                                                 static_channels_.maximum_chunk_size(), svc_scratch_, bytes);
    // The answers may view storage their handler reuses on its next call.
    svc_answers_.clear();
    if (!encoded) {
      // Hands the buffer back on failure, so that the caller keeps its capacity for the next
      // frame.
      response_storage.swap(bytes);
      return std::unexpected(encode_error(std::move(encoded).error()));
    }
    outputs.push_back(Out{Out::ResponseFrame{std::move(bytes)}});
    return {};
  }
  return std::unexpected(reason("X224", fmt::format("unexpected channel received: ID {}", channel_id)));
}

SessionResult<Outputs> Processor::process_io_channel_data(const pdu::SendDataIndication& indication,
                                                          bulk::BulkCompressor* bulk_decompressor) {
  // A multitransport request is not framed as share control: hand it over whole.
  if (auto probe = pdu::decode_io_channel(indication);
      probe && std::holds_alternative<pdu::MultitransportRequestPdu>(*probe))
    return process_io_channel(indication, bulk_decompressor);

  const core::Bytes data = indication.user_data.bytes();
  // An indication without user data gives no outputs and is not an error.
  if (data.empty()) return Outputs{};

  // One indication may hold several share-control PDUs back to back.
  Outputs out;
  // At the top of each round the offset lies on the first byte of a PDU and below the data size.
  // PDUs of 22 and 42 bytes move it from 0 to 22 and then to 64, where it equals the size and the
  // loop returns.
  std::size_t offset = 0;
  while (true) {
    if (data.size() - offset < 2) return std::unexpected(reason("X224", "truncated Share Control PDU length"));
    // The length is little-endian and counts the whole PDU, these two bytes included: 0x16 0x00
    // means 22 bytes.
    const std::size_t total_length = data[offset] | (std::size_t{data[offset + 1]} << 8);
    // A zero length would leave the offset in place and loop forever, and one beyond the remaining
    // bytes would make subspan read outside the data.
    if (total_length == 0 || total_length > data.size() - offset) {
      // A first length that does not fit is not rejected here. The whole payload goes to the
      // decoder, which accepts it or reports its own error. After the first PDU, such a length is
      // an error.
      if (offset == 0) return process_io_channel(indication, bulk_decompressor);
      return std::unexpected(
          reason("X224", fmt::format("invalid concatenated Share Control PDU length: {}", total_length)));
    }
    // The slice borrows the frame's bytes without a copy, so it must not outlive the frame. It
    // keeps the initiator and channel of the original indication.
    pdu::SendDataIndication one{indication.initiator_id, indication.channel_id,
                                pdu::MaybeOwnedBytes::borrowed(data.subspan(offset, total_length))};
    Outputs outputs = TESSEL_TRY(process_io_channel(one, bulk_decompressor));
    for (Out& o : outputs) out.push_back(std::move(o));
    offset += total_length;
    if (offset == data.size()) return out;
  }
}

// Decodes exactly one PDU; splitting a payload that holds several is the job of
// process_io_channel_data.
SessionResult<Outputs> Processor::process_io_channel(const pdu::SendDataIndication& indication,
                                                     bulk::BulkCompressor* bulk_decompressor) {
  auto decoded = pdu::decode_io_channel(indication);
  if (!decoded) return std::unexpected(decode_error(std::move(decoded).error()));
  if (std::holds_alternative<pdu::ServerDeactivateAll>(*decoded)) return Outputs{Out{Out::DeactivateAll{}}};
  // Such a request is acted on only when it arrives on the message channel. Here it is logged and
  // dropped without an output.
  if (const auto* request = std::get_if<pdu::MultitransportRequestPdu>(&*decoded)) {
    logger()->debug("Ignoring Initiate Multitransport Request received outside the MCS message channel request_id={}",
                    request->request_id);
    return Outputs{};
  }
  // std::get throws when the variant holds something else, so a further alternative of the decoded
  // type has to be handled above this line.
  const pdu::ShareDataMessage& message = std::get<pdu::ShareDataMessage>(*decoded);
  std::uint8_t flags = message.compression_flags.bits;
  const auto type = static_cast<std::uint8_t>(message.compression_type);
  // A structured body cannot be parsed while it is compressed, so it is held as bytes,
  // decompressed here and decoded again under its PDU type. Otherwise the flags go along, and the
  // branches with raw bodies decompress for themselves.
  if (message.pdu.compressed) {
    std::vector<std::uint8_t> body =
        TESSEL_TRY(decompress_share_data(*message.pdu.bytes(), flags, type, bulk_decompressor));
    auto pdu = ShareDataPdu::decode_with_type(body, message.pdu.type);
    if (!pdu) return std::unexpected(decode_error(std::move(pdu).error()));
    // Decompressed once: the body now counts as uncompressed.
    return process_share_data(*pdu, 0, 0, bulk_decompressor);
  }
  return process_share_data(message.pdu, flags, type, bulk_decompressor);
}

// Called only when the frame's channel equals message_channel_id_, so the optional holds a value
// and can be dereferenced for the answer below.
SessionResult<Outputs> Processor::process_message_channel(core::Bytes user_data) {
  core::ReadCursor c(user_data);
  auto header = pdu::BasicSecurityHeader::decode(c);
  if (!header) return std::unexpected(decode_error(std::move(header).error()));
  // Clears bits 4 and 5 before the comparisons, so 0x1010 is treated as 0x1000. The rest must
  // match exactly: one more bit, as in 0x1008, makes the PDU unrecognised.
  const std::uint16_t flags = header->flags.bits & ~std::uint16_t{0x0030};

  if (flags == BasicSecurityHeaderFlags::TRANSPORT_REQ.bits) {
    // The first cursor has already moved past the security header, which this decoder reads too,
    // so decoding starts over at the first byte. The two branches below do the same.
    core::ReadCursor whole(user_data);
    auto request = pdu::MultitransportRequestPdu::decode(whole);
    if (!request) return std::unexpected(decode_error(std::move(request).error()));
    logger()->debug("Received Initiate Multitransport Request");
    return Outputs{Out{Out::MultitransportRequest{*request}}};
  }
  if (flags == BasicSecurityHeaderFlags::AUTODETECT_REQ.bits) {
    core::ReadCursor whole(user_data);
    auto request = pdu::AutoDetectReqPdu::decode(whole);
    if (!request) return std::unexpected(decode_error(std::move(request).error()));
    if (const auto* rtt = std::get_if<pdu::RttRequest>(&request->request.value)) {
      // The answer repeats the request's sequence number, which lets the server pair the two. It
      // goes out under the client's own user channel, unlike static channel answers, which use the
      // indication's initiator.
      pdu::AutoDetectRspPdu response{BasicSecurityHeaderFlags::AUTODETECT_RSP,
                                     pdu::AutoDetectResponse{pdu::RttResponse{rtt->sequence_number}}};
      core::WriteBuf buf;
      auto written = pdu::encode_send_data_request(user_channel_id_, *message_channel_id_, response, buf);
      if (!written) return std::unexpected(encode_error(std::move(written).error()));
      logger()->debug("Responded to auto-detect RTT request sequence_number={}", rtt->sequence_number);
      const core::Bytes filled = buf.filled();
      return Outputs{Out{Out::ResponseFrame{std::vector<std::uint8_t>(filled.begin(), filled.end())}}};
    }
    if (std::holds_alternative<pdu::NetworkCharacteristicsResult>(request->request.value)) {
      logger()->debug("Received network characteristics from server");
      return Outputs{Out{Out::AutoDetect{std::move(request->request)}}};
    }
    logger()->debug("Auto-detect request not yet implemented");
    return Outputs{};
  }
  if (flags == BasicSecurityHeaderFlags::HEARTBEAT.bits) {
    core::ReadCursor whole(user_data);
    auto heartbeat = pdu::HeartbeatPdu::decode(whole);
    if (!heartbeat) return std::unexpected(decode_error(std::move(heartbeat).error()));
    logger()->debug("Received Heartbeat PDU period={} count1={} count2={}", heartbeat->period, heartbeat->count1,
                    heartbeat->count2);
    return Outputs{};
  }
  // Unknown PDUs on this channel are skipped, where an unhandled share-data PDU is an error. The
  // log shows the flags before masking.
  logger()->debug("Unrecognized message-channel PDU, ignoring flags={:#06x}", header->flags.bits);
  return Outputs{};
}

// Finds the channel by the type of its handler, so the handler must be in the set and have a
// channel ID. These messages are not tied to an incoming frame and use the client's user channel
// as initiator.
SessionResult<std::vector<std::uint8_t>> Processor::process_svc_processor_messages(
    std::type_index processor_type, std::vector<svc::SvcMessage> messages) {
  const std::optional<std::uint16_t> channel_id = static_channels_.get_channel_id_by_type_id(processor_type);
  if (!channel_id) return std::unexpected(reason("SVC", "channel not found"));
  return process_svc_messages(std::move(messages), *channel_id, user_channel_id_,
                              static_channels_.maximum_chunk_size());
}

SessionResult<std::vector<std::uint8_t>> Processor::process_svc_messages_by_name(
    const svc::ChannelName& channel_name, std::vector<svc::SvcMessage> messages) {
  const std::optional<std::uint16_t> channel_id = static_channels_.get_channel_id_by_channel_name(channel_name);
  if (!channel_id) return std::unexpected(reason("SVC", "channel not found"));
  return process_svc_messages(std::move(messages), *channel_id, user_channel_id_,
                              static_channels_.maximum_chunk_size());
}

SessionResult<std::vector<std::uint8_t>> Processor::encode_multitransport_response(
    const pdu::MultitransportResponsePdu& response) {
  // The message channel is optional, and without one there is no channel ID to send the response
  // on.
  if (!message_channel_id_) return std::unexpected(reason("message channel", "no message channel negotiated"));
  core::WriteBuf buf;
  auto written = pdu::encode_send_data_request(user_channel_id_, *message_channel_id_, response, buf);
  if (!written) return std::unexpected(encode_error(std::move(written).error()));
  const core::Bytes filled = buf.filled();
  return std::vector<std::uint8_t>(filled.begin(), filled.end());
}

}  // namespace tessel::session::x224
