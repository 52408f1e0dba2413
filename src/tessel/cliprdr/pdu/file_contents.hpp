// File Contents Request and File Contents Response: the size or a byte range of one file of the
// other side's file list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "tessel/cliprdr/pdu/header.hpp"
#include "tessel/core/flags.hpp"
#include "tessel/pdu/maybe_owned.hpp"

namespace tessel::cliprdr {

struct FileContentsFlags : core::Flags<FileContentsFlags, std::uint32_t> {
  using Flags::Flags;
  static const FileContentsFlags SIZE;
  static const FileContentsFlags RANGE;
  std::string debug() const;
};
inline constexpr FileContentsFlags FileContentsFlags::SIZE{0x1};
inline constexpr FileContentsFlags FileContentsFlags::RANGE{0x2};

// CLIPRDR_FILECONTENTS_REQUEST. `requested_size` (cbRequested) is a wire value that nothing here
// allocates from; whoever answers bounds what it reads.
struct FileContentsRequest {
  std::uint32_t stream_id = 0;
  std::int32_t index = 0;  // lindex: the file's position in the file list
  FileContentsFlags flags;
  std::uint64_t position = 0;
  std::uint32_t requested_size = 0;
  std::optional<std::uint32_t> data_id;  // clipDataId

  // From the byte after msgType; the body is 24 bytes, or 28 with a clip data id when dataLen is
  // above 24. Errors: NotEnoughBytes (6, then 24 or 28); then, in this order, InvalidField
  // "lindex" (negative), "dwFlags" (SIZE with RANGE), "cbRequested" (SIZE not asking for 8
  // bytes), "position" (SIZE at a position other than 0), "dwFlags" (neither SIZE nor RANGE).
  static DecodeResult<FileContentsRequest> decode(core::ReadCursor& cursor);
  // Writes the fields as they are.
  EncodeResult<void> encode(core::WriteCursor& cursor) const;
  const char* name() const { return "CLIPRDR_FILECONTENTS_REQUEST"; }
  std::size_t size() const { return PartialHeader::kSize + (data_id ? 28 : 24); }
  std::string debug() const;
  bool operator==(const FileContentsRequest&) const = default;
};

// CLIPRDR_FILECONTENTS_RESPONSE. Decoded data borrow from the received message until `into_owned`.
struct FileContentsResponse {
  bool is_error = false;
  std::uint32_t stream_id = 0;
  pdu::MaybeOwnedBytes data;

  // The answer to a SIZE request: the size as 8 bytes little-endian.
  static FileContentsResponse new_size_response(std::uint32_t stream_id, std::uint64_t size);
  // A failure answer without data.
  static FileContentsResponse new_error(std::uint32_t stream_id) { return FileContentsResponse{true, stream_id, {}}; }

  // From the byte after msgType: bit 0x0002 of msgFlags gives `is_error`. Errors: NotEnoughBytes
  // (6, then dataLen); InvalidField "requestedFileContentsData" when dataLen is below 4.
  static DecodeResult<FileContentsResponse> decode(core::ReadCursor& cursor);
  // Errors: InvalidField "dataLen", NotEnoughBytes.
  EncodeResult<void> encode(core::WriteCursor& cursor) const;
  const char* name() const { return "CLIPRDR_FILECONTENTS_RESPONSE"; }
  std::size_t size() const { return PartialHeader::kSize + 4 + data.size(); }
  FileContentsResponse into_owned() &&;
  // The flag, the stream id and the data's length, never the data.
  std::string debug() const;
  bool operator==(const FileContentsResponse&) const = default;
};

}  // namespace tessel::cliprdr
