// Helpers of the session tests: building server frames by hand and reading capture files.
#pragma once

#include <array>
#include <cstdint>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <string>
#include <vector>

#include "tessel/core/decode.hpp"
#include "tessel/core/encode.hpp"
#include "tessel/pdu/mcs.hpp"
#include "tessel/pdu/x224.hpp"
#include "tessel/session/image.hpp"
#include "tessel/svc/svc.hpp"

namespace tessel::session::testing {

using Bytes = std::vector<std::uint8_t>;

inline Bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void put_u16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}
inline void put_u32(Bytes& out, std::uint32_t v) {
  put_u16(out, static_cast<std::uint16_t>(v));
  put_u16(out, static_cast<std::uint16_t>(v >> 16));
}
inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// One fast-path update: code, fragmentation (0 single, 1 last, 2 first, 3 next), optional
// compression byte, then the size and the data.
inline Bytes fp_update(std::uint8_t code, std::uint8_t fragmentation, const Bytes& data, int compression = -1) {
  Bytes out{static_cast<std::uint8_t>(code | (fragmentation << 4) | (compression >= 0 ? 0x80 : 0))};
  if (compression >= 0) out.push_back(static_cast<std::uint8_t>(compression));
  put_u16(out, static_cast<std::uint16_t>(data.size()));
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

// A fast-path output PDU around the given updates (always the two-byte length form).
inline Bytes fp_pdu(const Bytes& updates) {
  const std::size_t length = updates.size() + 3;
  Bytes out{0x00, static_cast<std::uint8_t>(0x80 | (length >> 8)), static_cast<std::uint8_t>(length)};
  out.insert(out.end(), updates.begin(), updates.end());
  return out;
}

// A Send Data Indication frame carrying the user data.
inline Bytes indication(std::uint16_t initiator, std::uint16_t channel, const Bytes& user_data) {
  pdu::X224<pdu::SendDataIndication> frame{
      pdu::SendDataIndication{initiator, channel, pdu::MaybeOwnedBytes::owned(user_data)}};
  return core::encode_vec(frame).value();
}

// A share-control header (PDUTYPE_DATAPDU) with a share-data header around a body.
inline Bytes share_data(std::uint8_t pdu_type2, const Bytes& body, std::uint8_t compressed_type = 0,
                        std::uint32_t share_id = 0x10000) {
  Bytes out;
  put_u16(out, static_cast<std::uint16_t>(18 + body.size()));
  put_u16(out, 0x17);  // data PDU, version 1
  put_u16(out, 1002);
  put_u32(out, share_id);
  out.push_back(0);  // pad
  out.push_back(1);  // stream priority
  put_u16(out, static_cast<std::uint16_t>(18 + body.size()));
  out.push_back(pdu_type2);
  out.push_back(compressed_type);
  put_u16(out, 0);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

inline DecodedImage make_image(std::uint16_t width, std::uint16_t height) {
  return DecodedImage::create(PixelFormat::RgbA32, width, height).value();
}

// The pixel at (x, y) as red, green, blue.
inline std::array<std::uint8_t, 3> pixel(const DecodedImage& image, std::size_t x, std::size_t y) {
  const auto* p = image.data().data() + y * image.stride() + x * 4;
  return {p[0], p[1], p[2]};
}

// A static channel handler that answers nothing; N makes each one a type of its own.
template <int N>
class NullChannel final : public svc::SvcProcessor {
 public:
  explicit NullChannel(std::string name) : name_(std::move(name)) {}
  std::string fmt() const override { return name_; }
  svc::ChannelName channel_name() const override { return svc::ChannelName(name_); }
  pdu::PduResult<std::vector<svc::SvcMessage>> process(core::Bytes payload) override {
    received.emplace_back(payload.begin(), payload.end());
    return std::vector<svc::SvcMessage>{};
  }
  std::vector<Bytes> received;

 private:
  std::string name_;
};

}  // namespace tessel::session::testing
