// T.124 Conference Create Request and Response in the PER form RDP uses: a ConnectData keyed by
// the T.124 object identifier, carrying one H.221 non-standard user data set with the GCC blocks.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tessel/core/cursor.hpp"
#include "tessel/core/error.hpp"
#include "tessel/pdu/gcc.hpp"

namespace tessel::pdu {

class ConferenceCreateRequest {
 public:
  // The blocks plus the fixed bytes of the connect PDU must fit 16 bits.
  static constexpr std::size_t kMaxBlocksSize = 65523;

  static core::EncodeResult<ConferenceCreateRequest> create(ClientGccBlocks gcc_blocks);

  const ClientGccBlocks& gcc_blocks() const { return gcc_blocks_; }

  core::EncodeResult<void> encode(core::WriteCursor& c) const;
  const char* name() const { return "ConferenceCreateRequest"; }
  std::size_t size() const;

 private:
  explicit ConferenceCreateRequest(ClientGccBlocks blocks) : gcc_blocks_(std::move(blocks)) {}
  ClientGccBlocks gcc_blocks_;
};

class ConferenceCreateResponse {
 public:
  static constexpr std::size_t kMaxBlocksSize = 65522;

  static core::DecodeResult<ConferenceCreateResponse> create(std::uint16_t user_id, ServerGccBlocks gcc_blocks);
  static core::DecodeResult<ConferenceCreateResponse> decode(core::ReadCursor& c);

  // The MCS user id the server gave the client (the T.124 node id).
  std::uint16_t user_id() const { return user_id_; }
  const ServerGccBlocks& gcc_blocks() const { return gcc_blocks_; }

 private:
  ConferenceCreateResponse(std::uint16_t user_id, ServerGccBlocks blocks)
      : user_id_(user_id), gcc_blocks_(std::move(blocks)) {}
  std::uint16_t user_id_;
  ServerGccBlocks gcc_blocks_;
};

}  // namespace tessel::pdu
