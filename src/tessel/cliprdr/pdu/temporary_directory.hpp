// The client's Temporary Directory PDU: a 520-byte UTF-16LE path field.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "tessel/cliprdr/pdu/header.hpp"
#include "tessel/pdu/maybe_owned.hpp"

namespace tessel::cliprdr {

// CLIPRDR_TEMP_DIRECTORY. Decoded bytes borrow from the received message until `into_owned`.
struct ClientTemporaryDirectory {
  static constexpr std::size_t kPathSize = 520;

  pdu::MaybeOwnedBytes path_bytes;  // the wszTempDir field as on the wire

  // The path with its terminator, zero-filled to 520 bytes. Errors: the string writer's
  // NotEnoughBytes when the path and its terminator need more than 520 bytes in UTF-16.
  static EncodeResult<ClientTemporaryDirectory> new_(std::string_view path);

  // From the byte after msgType. Errors: NotEnoughBytes (6, then 520).
  static DecodeResult<ClientTemporaryDirectory> decode(core::ReadCursor& cursor);
  // Errors: NotEnoughBytes.
  EncodeResult<void> encode(core::WriteCursor& cursor) const;
  const char* name() const { return "CLIPRDR_TEMP_DIRECTORY"; }
  std::size_t size() const { return PartialHeader::kSize + kPathSize; }
  ClientTemporaryDirectory into_owned() && { return {std::move(path_bytes).into_owned()}; }
  bool operator==(const ClientTemporaryDirectory&) const = default;
};

}  // namespace tessel::cliprdr
