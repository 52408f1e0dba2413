// Format Data Request and Format Data Response, with the Unicode-text and file-list forms of the
// response's data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tessel/cliprdr/pdu/file_list.hpp"
#include "tessel/cliprdr/pdu/format_list.hpp"
#include "tessel/cliprdr/pdu/header.hpp"
#include "tessel/pdu/maybe_owned.hpp"

namespace tessel::cliprdr {

// CLIPRDR_FORMAT_DATA_REQUEST.
struct FormatDataRequest {
  ClipboardFormatId format;

  // From the byte after msgType. Errors: NotEnoughBytes (6, then 4).
  static DecodeResult<FormatDataRequest> decode(core::ReadCursor& cursor);
  EncodeResult<void> encode(core::WriteCursor& cursor) const;
  const char* name() const { return "CLIPRDR_FORMAT_DATA_REQUEST"; }
  std::size_t size() const { return PartialHeader::kSize + 4; }
  std::string debug() const;
  bool operator==(const FormatDataRequest&) const = default;
};

// CLIPRDR_FORMAT_DATA_RESPONSE. Decoded data borrow from the received message until `into_owned`.
struct FormatDataResponse {
  bool is_error = false;
  pdu::MaybeOwnedBytes data;

  // The text as UTF-16LE with a 2-byte terminator.
  static FormatDataResponse new_unicode_string(std::string_view text);
  // The encoded packed file list. Errors: those of `PackedFileList::encode`.
  static EncodeResult<FormatDataResponse> new_file_list(const PackedFileList& list);
  // A failure answer without data.
  static FormatDataResponse new_error() { return FormatDataResponse{true, {}}; }

  // The text up to the first zero unit (all of it, an odd last byte dropped, when there is none).
  // Errors: the string reader's InvalidField for text that is not UTF-16.
  DecodeResult<std::string> to_unicode_string() const;
  // Errors: those of `PackedFileList::decode`.
  DecodeResult<PackedFileList> to_file_list() const;

  // From the byte after msgType: bit 0x0002 of msgFlags gives `is_error`. Errors: NotEnoughBytes
  // (6, then dataLen).
  static DecodeResult<FormatDataResponse> decode(core::ReadCursor& cursor);
  // Errors: InvalidField "dataLen", NotEnoughBytes.
  EncodeResult<void> encode(core::WriteCursor& cursor) const;
  const char* name() const { return "CLIPRDR_FORMAT_DATA_RESPONSE"; }
  std::size_t size() const { return PartialHeader::kSize + data.size(); }
  FormatDataResponse into_owned() &&;
  // The flag and the data's length, never the data.
  std::string debug() const;
  bool operator==(const FormatDataResponse&) const = default;
};

}  // namespace tessel::cliprdr
