// Graphics pipeline messages as a server sends them to the active stage, for tests and benchmarks.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "tessel/core/encode.hpp"
#include "tessel/dvc/pdu.hpp"
#include "tessel/egfx/pdu/cmd.hpp"
#include "tessel/pdu/mcs.hpp"
#include "tessel/pdu/x224.hpp"

namespace tessel::egfx::testing {

// Where the frames go: the server's MCS user, the "drdynvc" static channel and the pipeline's
// dynamic channel.
struct ChannelIds {
  std::uint16_t server = 1002;
  std::uint16_t drdynvc = 1004;
  std::uint32_t graphics = 7;
};

// A "drdynvc" PDU whole in one static channel chunk, in its Send Data Indication.
inline std::vector<std::uint8_t> drdynvc_frame(const ChannelIds& ids, const std::vector<std::uint8_t>& pdu) {
  std::vector<std::uint8_t> chunk;
  for (const std::uint32_t v : {static_cast<std::uint32_t>(pdu.size()), std::uint32_t{0x03}})  // first and last
    for (int shift = 0; shift < 32; shift += 8) chunk.push_back(static_cast<std::uint8_t>(v >> shift));
  chunk.insert(chunk.end(), pdu.begin(), pdu.end());
  return core::encode_vec(pdu::X224<pdu::SendDataIndication>{
                              pdu::SendDataIndication{ids.server, ids.drdynvc, pdu::MaybeOwnedBytes::owned(chunk)}})
      .value();
}

// One pipeline message (an uncompressed bulk segment around `pdus`) as the frames that carry it:
// a Data First PDU and Data PDUs of at most `dvc::kDataChunkSize` bytes, or one Data PDU.
inline std::vector<std::vector<std::uint8_t>> graphics_message(const ChannelIds& ids, const std::vector<GfxPdu>& pdus) {
  std::vector<std::uint8_t> message{0xE0, 0x04};
  for (const GfxPdu& pdu : pdus) {
    const std::vector<std::uint8_t> b = core::encode_vec(pdu).value();
    message.insert(message.end(), b.begin(), b.end());
  }
  std::vector<std::vector<std::uint8_t>> frames;
  for (std::size_t at = 0; at < message.size(); at += dvc::kDataChunkSize) {
    std::vector<std::uint8_t> piece(
        message.begin() + static_cast<std::ptrdiff_t>(at),
        message.begin() + static_cast<std::ptrdiff_t>(std::min(message.size(), at + dvc::kDataChunkSize)));
    const auto data = dvc::DataBytes::owned(std::move(piece));
    frames.push_back(drdynvc_frame(
        ids,
        at == 0 && message.size() > dvc::kDataChunkSize
            ? core::encode_vec(dvc::DataFirstPdu::make(ids.graphics, static_cast<std::uint32_t>(message.size()), data))
                  .value()
            : core::encode_vec(dvc::DataPdu::make(ids.graphics, data)).value()));
  }
  return frames;
}

}  // namespace tessel::egfx::testing
