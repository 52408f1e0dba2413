/*
 * Encodes and decodes the two messages by which one side fetches a file's size or a range of its
 * bytes from the other. A request is read in full and then checked for the rules between its
 * fields, so that a decoded one asks for exactly one of size or range; encoding applies no such
 * checks. The response carries a stream id and raw bytes without saying which kind of request it
 * answers, so the receiver has to know that from the stream id. Decoded response data point into
 * the message buffer until into_owned() is called.
 */
#include "tessel/cliprdr/pdu/file_contents.hpp"

#include <fmt/format.h>

#include "tessel/pdu/utils.hpp"

namespace tessel::cliprdr {

std::string FileContentsFlags::debug() const { return detail::flags_debug(bits, {{0x1, "SIZE"}, {0x2, "RANGE"}}); }

DecodeResult<FileContentsRequest> FileContentsRequest::decode(core::ReadCursor& cursor) {
  constexpr const char* kContext = "FileContentsRequest::decode";
  const PartialHeader header = TESSEL_TRY(PartialHeader::decode(cursor));
  // The optional id has no flag of its own; the length alone tells. dataLen 24 means none, 28
  // means one, and any other value above 24 also demands 28 bytes.
  const bool has_data_id = header.data_length > 24;
  TESSEL_TRY(core::require_remaining(kContext, cursor, has_data_id ? 28 : 24));
  // The start of the body, which the field errors below report whichever field they name.
  const std::size_t at = cursor.pos();
  FileContentsRequest request;
  request.stream_id = cursor.read_u32();
  request.index = cursor.read_i32();
  request.flags = FileContentsFlags(cursor.read_u32());
  const std::uint32_t low = cursor.read_u32();
  const std::uint32_t high = cursor.read_u32();
  // The low half comes first on the wire: low 0 and high 1 make 4294967296.
  request.position = pdu::combine_u64(low, high);
  request.requested_size = cursor.read_u32();
  if (has_data_id) request.data_id = cursor.read_u32();

  auto invalid = [&](const char* field, const char* reason) {
    return core::fail(core::invalid_field_err<core::DecodeError>(kContext, field, reason, at));
  };
  const bool size = request.flags.contains(FileContentsFlags::SIZE);
  const bool range = request.flags.contains(FileContentsFlags::RANGE);
  // Reading is complete by now, so a rejected request has still been consumed from the cursor. The
  // order of the checks decides which error a request that breaks several rules gets.
  if (request.index < 0) return invalid("lindex", "file index must be non-negative per MS-RDPECLIP 2.2.5.3");
  if (size && range) return invalid("dwFlags", "SIZE and RANGE flags are mutually exclusive per MS-RDPECLIP 2.2.5.3");
  // Eight is the width of the 64-bit size that new_size_response() sends back.
  if (size && request.requested_size != 8)
    return invalid("cbRequested", "SIZE request must have cbRequested=8 per MS-RDPECLIP 2.2.5.3");
  if (size && request.position != 0)
    return invalid("position", "SIZE request must have position=0 per MS-RDPECLIP 2.2.5.3");
  // A flags value of 0, or one with unrelated bits alone, ends here.
  if (!size && !range) return invalid("dwFlags", "exactly one of SIZE or RANGE must be set");
  return request;
}

EncodeResult<void> FileContentsRequest::encode(core::WriteCursor& cursor) const {
  // Must agree with the test in decode(): 28 is above 24, which is how the reader knows to take
  // the id.
  const std::uint32_t body = data_id ? 28 : 24;
  TESSEL_TRY((PartialHeader{0, body}.encode(cursor)));
  TESSEL_TRY(core::require_remaining("FileContentsRequest::encode", cursor, body));
  cursor.write_u32(stream_id);
  cursor.write_i32(index);
  cursor.write_u32(flags.bits);
  const auto [low, high] = pdu::split_u64(position);
  cursor.write_u32(low);
  cursor.write_u32(high);
  cursor.write_u32(requested_size);
  if (data_id) cursor.write_u32(*data_id);
  return {};
}

std::string FileContentsRequest::debug() const {
  return fmt::format(
      "FileContentsRequest {{ stream_id: {}, index: {}, flags: {}, position: {}, requested_size: {}, data_id: {} }}",
      stream_id, index, flags.debug(), position, requested_size,
      data_id ? fmt::format("Some({})", *data_id) : std::string("None"));
}

FileContentsResponse FileContentsResponse::new_size_response(std::uint32_t stream_id, std::uint64_t size) {
  std::vector<std::uint8_t> data(8);
  // Shifting makes the byte order independent of the host: size 0x0102 gives 02 01 and then six
  // zeros.
  for (int i = 0; i < 8; ++i) data[i] = static_cast<std::uint8_t>(size >> (8 * i));
  return FileContentsResponse{false, stream_id, pdu::MaybeOwnedBytes::owned(std::move(data))};
}

DecodeResult<FileContentsResponse> FileContentsResponse::decode(core::ReadCursor& cursor) {
  constexpr const char* kContext = "FileContentsResponse::decode";
  const std::size_t at = cursor.pos();
  const PartialHeader header = TESSEL_TRY(PartialHeader::decode(cursor));
  TESSEL_TRY(core::require_remaining(kContext, cursor, header.data_length));
  // Guards the subtraction below, where a dataLen of 3 would wrap to a huge slice length. A
  // dataLen of 4 is valid and gives empty data, which is what an encoded new_error() looks like.
  if (header.data_length < 4)
    return core::fail(
        core::invalid_field_err<core::DecodeError>(kContext, "requestedFileContentsData", "invalid data size", at));
  FileContentsResponse response;
  response.is_error = (header.message_flags & kResponseFail) != 0;
  response.stream_id = cursor.read_u32();
  response.data = pdu::MaybeOwnedBytes::borrowed(cursor.read_slice(header.data_length - 4));
  return response;
}

EncodeResult<void> FileContentsResponse::encode(core::WriteCursor& cursor) const {
  constexpr const char* kContext = "FileContentsResponse::encode";
  // Worked out before writing, so that data too long for the 32-bit length fails with nothing
  // written.
  const std::uint32_t length = TESSEL_TRY(detail::data_length(kContext, 4 + data.size()));
  TESSEL_TRY((PartialHeader{is_error ? kResponseFail : kResponseOk, length}.encode(cursor)));
  TESSEL_TRY(core::require_remaining(kContext, cursor, 4 + data.size()));
  cursor.write_u32(stream_id);
  cursor.write_slice(data.bytes());
  return {};
}

FileContentsResponse FileContentsResponse::into_owned() && {
  return FileContentsResponse{is_error, stream_id, std::move(data).into_owned()};
}

std::string FileContentsResponse::debug() const {
  return fmt::format("FileContentsResponse {{ is_error: {}, stream_id: {}, data: <{} bytes> }}", is_error, stream_id,
                     data.size());
}

}  // namespace tessel::cliprdr
