// One gateway packet: the header, then the body decoded by the header's type. A header that
// decodes encodes back to the same 8 bytes; the records that travel both ways (extended
// authentication, data, channel close) encode back to the bytes they were decoded from. The body
// also serves as the text of the records the client only sends, whose encoded size must match
// what they wrote.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "tessel/core/encode.hpp"
#include "tessel/mstsgu/proto/packets.hpp"

namespace {

using namespace tessel::mstsgu;
using tessel::core::Bytes;
using tessel::core::ReadCursor;

void check(bool ok) {
  if (!ok) std::abort();
}

// The encoded packet's body must be the bytes the decoder consumed, and its length field the
// packet's size.
void check_body(const std::vector<std::uint8_t>& encoded, PktTy ty, Bytes consumed) {
  check(encoded.size() == PktHdr::kSize + consumed.size());
  ReadCursor cursor(encoded);
  auto hdr = PktHdr::decode(cursor);
  check(hdr.has_value() && hdr->ty == ty && hdr->length == encoded.size());
  check(std::memcmp(encoded.data() + PktHdr::kSize, consumed.data(), consumed.size()) == 0);
}

std::vector<std::uint8_t> encoded(const auto& record) {
  auto bytes = tessel::core::encode_vec(record);
  check(bytes.has_value());
  return std::move(*bytes);
}

template <class T>
void encode_sized(const T& record) {
  std::vector<std::uint8_t> out(record.size());
  tessel::core::WriteCursor cursor(out);
  if (record.encode(cursor)) check(cursor.pos() == record.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Bytes input(data, size);
  ReadCursor cursor(input);
  auto hdr = PktHdr::decode(cursor);
  if (!hdr) return 0;
  check(encoded(*hdr) == std::vector<std::uint8_t>(data, data + PktHdr::kSize));

  const Bytes body = cursor.peek_remaining();
  const std::size_t start = cursor.pos();
  const auto consumed = [&] { return input.subspan(start, cursor.pos() - start); };
  switch (hdr->ty) {
    case PktTy::HandshakeResp:
      (void)HandshakeRespPkt::decode(cursor);
      break;
    case PktTy::ExtendedAuth:
      if (auto pkt = ExtendedAuthPkt::decode(cursor)) check_body(encoded(*pkt), hdr->ty, consumed());
      break;
    case PktTy::TunnelResp:
      (void)TunnelRespPkt::decode(cursor);
      break;
    case PktTy::TunnelAuthResponse:
      (void)TunnelAuthRespPkt::decode(cursor);
      break;
    case PktTy::ChannelResp:
      (void)ChannelResp::decode(cursor);
      break;
    case PktTy::Data:
      if (auto pkt = DataPkt::decode(cursor)) {
        check(pkt->data.empty() || (pkt->data.data() >= data && pkt->data.data() + pkt->data.size() <= data + size));
        check_body(encoded(*pkt), hdr->ty, consumed());
      }
      break;
    case PktTy::ServiceMessage:
      (void)ServiceMessagePkt::decode(cursor);
      break;
    case PktTy::ReauthMessage:
      (void)ReauthMessagePkt::decode(cursor);
      break;
    case PktTy::ChannelClose:
    case PktTy::ChannelCloseResponse:
      if (auto pkt = ChannelClosePkt::decode(cursor)) {
        std::vector<std::uint8_t> out(pkt->size());
        tessel::core::WriteCursor writer(out);
        check(pkt->encode_as(hdr->ty, writer).has_value());
        check_body(out, hdr->ty, consumed());
      }
      break;
    case PktTy::HandshakeReq:
    case PktTy::TunnelCreate:
    case PktTy::TunnelAuth:
    case PktTy::ChannelCreate:
    case PktTy::Keepalive:
    case PktTy::Invalid: {
      // Packets the client only sends: any bytes as their names.
      const std::string text(body.begin(), body.end());
      encode_sized(TunnelAuthPkt{0, text});
      encode_sized(ChannelPkt{{text, text.substr(text.size() / 2)}, 3389, 3});
      encode_sized(TunnelReqPkt{0x14, hdr->reserved, hdr->length});
      break;
    }
  }
  check(cursor.pos() <= size);
  return 0;
}
