/*
 * Converts the request for one clipboard format and the answer that carries its data to and from
 * wire bytes. Both directions go through `PartialHeader` first, then check the room for the body
 * before touching it. A response holds raw bytes with an error flag, and the text and file-list
 * readers interpret those bytes only when called. Responses built here own their bytes, while
 * decoded ones borrow the cursor's buffer until `into_owned`.
 */
#include "tessel/cliprdr/pdu/format_data.hpp"

#include <fmt/format.h>

#include "tessel/pdu/utils.hpp"

namespace tessel::cliprdr {

DecodeResult<FormatDataRequest> FormatDataRequest::decode(core::ReadCursor& cursor) {
  // The header is read only to move past it: the body is a fixed 4 bytes, whatever dataLen says.
  TESSEL_TRY(PartialHeader::decode(cursor));
  TESSEL_TRY(core::require_remaining("FormatDataRequest::decode", cursor, 4));
  return FormatDataRequest{ClipboardFormatId{cursor.read_u32()}};
}

EncodeResult<void> FormatDataRequest::encode(core::WriteCursor& cursor) const {
  TESSEL_TRY((PartialHeader{0, 4}.encode(cursor)));
  TESSEL_TRY(core::require_remaining("FormatDataRequest::encode", cursor, 4));
  cursor.write_u32(format.value);
  return {};
}

std::string FormatDataRequest::debug() const { return fmt::format("FormatDataRequest {{ format: {} }}", format.value); }

FormatDataResponse FormatDataResponse::new_unicode_string(std::string_view text) {
  std::vector<std::uint8_t> data = pdu::to_utf16_bytes(text);
  // Two zero bytes form one UTF-16 terminator, so "hi" becomes 4 + 2 = 6 bytes.
  data.push_back(0);
  data.push_back(0);
  return FormatDataResponse{false, pdu::MaybeOwnedBytes::owned(std::move(data))};
}

EncodeResult<FormatDataResponse> FormatDataResponse::new_file_list(const PackedFileList& list) {
  // The cursor cannot grow the vector, so `size()` has to match what `encode` writes.
  std::vector<std::uint8_t> data(list.size());
  core::WriteCursor cursor(data);
  TESSEL_TRY(list.encode(cursor));
  return FormatDataResponse{false, pdu::MaybeOwnedBytes::owned(std::move(data))};
}

DecodeResult<std::string> FormatDataResponse::to_unicode_string() const {
  return pdu::decode_string(data.bytes(), pdu::StringEncoding::Utf16, true);
}

DecodeResult<PackedFileList> FormatDataResponse::to_file_list() const {
  core::ReadCursor cursor(data.bytes());
  return PackedFileList::decode(cursor);
}

DecodeResult<FormatDataResponse> FormatDataResponse::decode(core::ReadCursor& cursor) {
  const PartialHeader header = TESSEL_TRY(PartialHeader::decode(cursor));
  TESSEL_TRY(core::require_remaining("FormatDataResponse::decode", cursor, header.data_length));
  // Only the fail bit decides: flags 3 read as an error and flags 0 as success.
  return FormatDataResponse{(header.message_flags & kResponseFail) != 0,
                            pdu::MaybeOwnedBytes::borrowed(cursor.read_slice(header.data_length))};
}

EncodeResult<void> FormatDataResponse::encode(core::WriteCursor& cursor) const {
  constexpr const char* kContext = "FormatDataResponse::encode";
  const std::uint32_t length = TESSEL_TRY(detail::data_length(kContext, data.size()));
  // Exactly one of the two flags is written, so a response decoded with flags 0 is encoded with
  // flags 1.
  TESSEL_TRY((PartialHeader{is_error ? kResponseFail : kResponseOk, length}.encode(cursor)));
  TESSEL_TRY(core::require_remaining(kContext, cursor, data.size()));
  cursor.write_slice(data.bytes());
  return {};
}

FormatDataResponse FormatDataResponse::into_owned() && {
  return FormatDataResponse{is_error, std::move(data).into_owned()};
}

std::string FormatDataResponse::debug() const {
  return fmt::format("FormatDataResponse {{ is_error: {}, data: <{} bytes> }}", is_error, data.size());
}

}  // namespace tessel::cliprdr
