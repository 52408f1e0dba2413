/*
 * Writes the completions a client sends back for drive and device I/O requests, and renders each
 * as one line of debug text. An encoder first checks the room for the whole record, then narrows a
 * computed payload length to 32 bits, and only then writes the shared 12-byte completion header,
 * the length and the payload. A record that is too short or too long is therefore refused before
 * its first byte is written. Records that report only a length get it from a stored field, which
 * the two make functions fill from the request being answered.
 */
#include "tessel/rdpdr/pdu/efs/responses.hpp"

#include "tessel/core/int.hpp"

namespace tessel::rdpdr {

using core::EncodeError;
using core::WriteCursor;

namespace {

// Taking 64 bits lets both the 32-bit fields and the std::size_t payload sizes in the debug texts
// go through one function.
std::string dec(std::uint64_t v) { return std::to_string(v); }

// A 32-bit length field; InvalidField "too many elements" when the value does not fit.
core::EncodeResult<std::uint32_t> len32(std::size_t n, const char* context, const char* field,
                                        const WriteCursor& cursor) {
  // 4294967295 is the largest size that passes; 4294967296 fails instead of wrapping to 0, which
  // would announce an empty payload in front of real data. The narrowing error is kept as the
  // source of the returned one.
  auto v = core::try_narrow<std::uint32_t>(n);
  if (!v)
    return core::fail(
        core::invalid_field_err_with_source<EncodeError>(context, field, "too many elements", cursor.pos(), v.error()));
  return *v;
}

}  // namespace

// Writes 17 bytes: the 12-byte header, the 4-byte file id and the information flags as a single
// byte.
core::EncodeResult<void> DeviceCreateResponse::encode(WriteCursor& c) const {
  TESSEL_TRY(core::require_remaining("tessel_rdpdr::pdu::efs::DeviceCreateResponse::encode", c, size()));
  // The header encoder checks its own 12 bytes again, but the check above has already covered
  // them, so a shortage is reported under this record's context and not the header's.
  TESSEL_TRY(device_io_reply.encode(c));
  c.write_u32(file_id);
  c.write_u8(information.bits);
  return {};
}
std::string DeviceCreateResponse::debug() const {
  return "DeviceCreateResponse { device_io_reply: " + device_io_reply.debug() + ", file_id: " + dec(file_id) +
         ", information: " + information.debug() + " }";
}

core::EncodeResult<void> DeviceCloseResponse::encode(WriteCursor& c) const {
  TESSEL_TRY(core::require_remaining("tessel_rdpdr::pdu::efs::DeviceCloseResponse::encode", c, size()));
  TESSEL_TRY(device_io_response.encode(c));
  // Four zero bytes always follow the header, so a close completion takes 16 bytes whatever its
  // status.
  c.write_u32(0);
  return {};
}
std::string DeviceCloseResponse::debug() const {
  return "DeviceCloseResponse { device_io_response: " + device_io_response.debug() + " }";
}

core::EncodeResult<void> DeviceReadResponse::encode(WriteCursor& c) const {
  TESSEL_TRY(core::require_remaining("tessel_rdpdr::pdu::efs::DeviceReadResponse::encode", c, size()));
  // Narrowed before the header is written, so an oversized payload leaves the cursor where it was
  // and the error carries the record's starting position.
  const std::uint32_t n = TESSEL_TRY(len32(read_data.size(), "DeviceReadResponse", "length", c));
  TESSEL_TRY(device_io_reply.encode(c));
  // The length counts the data alone, not itself or the header: 3 bytes of data give a length of 3
  // in a record of 12 + 4 + 3 = 19 bytes.
  c.write_u32(n);
  c.write_slice(read_data);
  return {};
}
// Shows the payload as a byte count only, so a large read does not flood the text.
std::string DeviceReadResponse::debug() const {
  return "DeviceReadResponse { device_io_reply: " + device_io_reply.debug() + ", read_data: <" + dec(read_data.size()) +
         " bytes> }";
}

core::EncodeResult<void> DeviceWriteResponse::encode(WriteCursor& c) const {
  TESSEL_TRY(core::require_remaining("tessel_rdpdr::pdu::efs::DeviceWriteResponse::encode", c, size()));
  TESSEL_TRY(device_io_reply.encode(c));
  // The length is the stored field, not something measured here; whoever builds the response must
  // set it. One zero byte follows it, for 17 bytes in all.
  c.write_u32(length);
  c.write_u8(0);
  return {};
}
std::string DeviceWriteResponse::debug() const {
  return "DeviceWriteResponse { device_io_reply: " + device_io_reply.debug() + ", length: " + dec(length) + " }";
}

// The header is the whole record, so there is no room check here and a shortage is reported under
// the header's own context.
core::EncodeResult<void> DeviceFlushBuffersResponse::encode(WriteCursor& c) const {
  return device_io_response.encode(c);
}
std::string DeviceFlushBuffersResponse::debug() const {
  return "DeviceFlushBuffersResponse { device_io_response: " + device_io_response.debug() + " }";
}

core::EncodeResult<void> DeviceControlResponse::encode(WriteCursor& c) const {
  TESSEL_TRY(core::require_remaining("tessel_rdpdr::pdu::efs::DeviceControlResponse::encode", c, size()));
  // A missing buffer and one of size 0 both announce length 0; only the debug text tells them
  // apart.
  const std::size_t payload = output_buffer ? output_buffer->size() : 0;
  const std::uint32_t n = TESSEL_TRY(len32(payload, "DeviceControlResponse", "OutputBufferLength", c));
  TESSEL_TRY(device_io_reply.encode(c));
  c.write_u32(n);
  // The length is already written from size(), so the buffer's encode must produce exactly that
  // many bytes or the reader loses its place. If it fails here, the header and length are already
  // in the output, and the caller must discard them.
  if (output_buffer) TESSEL_TRY(output_buffer->encode(c));
  return {};
}
std::string DeviceControlResponse::debug() const {
  return "DeviceControlResponse { device_io_reply: " + device_io_reply.debug() + ", output_buffer: " +
         (output_buffer ? std::string(output_buffer->name()) + " <" + dec(output_buffer->size()) + " bytes>"
                        : std::string("None")) +
         " }";
}

core::EncodeResult<void> ClientDriveQueryInformationResponse::encode(WriteCursor& c) const {
  TESSEL_TRY(core::require_remaining("tessel_rdpdr::pdu::efs::ClientDriveQueryInformationResponse::encode", c, size()));
  const std::uint32_t n =
      TESSEL_TRY(len32(buffer ? buffer->size() : 0, "ClientDriveQueryInformationResponse", "buffer.size()", c));
  TESSEL_TRY(device_io_response.encode(c));
  c.write_u32(n);
  // Without a buffer the record ends after the zero length, at 16 bytes; no filler byte is added,
  // unlike in the directory response.
  if (buffer) TESSEL_TRY(buffer->encode(c));
  return {};
}
std::string ClientDriveQueryInformationResponse::debug() const {
  return "ClientDriveQueryInformationResponse { device_io_response: " + device_io_response.debug() +
         ", buffer: " + (buffer ? buffer->debug() : std::string("None")) + " }";
}

core::EncodeResult<void> ClientDriveQueryVolumeInformationResponse::encode(WriteCursor& c) const {
  TESSEL_TRY(
      core::require_remaining("tessel_rdpdr::pdu::efs::ClientDriveQueryVolumeInformationResponse::encode", c, size()));
  // The buffer is measured once for the length and encoded later, so its size() and encode must
  // agree.
  const std::uint32_t n =
      TESSEL_TRY(len32(buffer ? buffer->size() : 0, "ClientDriveQueryVolumeInformationResponse", "length", c));
  TESSEL_TRY(device_io_reply.encode(c));
  c.write_u32(n);
  if (buffer) TESSEL_TRY(buffer->encode(c));
  return {};
}
std::string ClientDriveQueryVolumeInformationResponse::debug() const {
  return "ClientDriveQueryVolumeInformationResponse { device_io_reply: " + device_io_reply.debug() +
         ", buffer: " + (buffer ? buffer->debug() : std::string("None")) + " }";
}

core::EncodeResult<void> ClientDriveQueryDirectoryResponse::encode(WriteCursor& c) const {
  TESSEL_TRY(core::require_remaining("tessel_rdpdr::pdu::efs::ClientDriveQueryDirectoryResponse::encode", c, size()));
  const std::uint32_t n =
      TESSEL_TRY(len32(buffer ? buffer->size() : 0, "ClientDriveQueryDirectoryResponse", "length", c));
  TESSEL_TRY(device_io_reply.encode(c));
  c.write_u32(n);
  // With no entry to return, a single zero byte follows the length, which still says 0: 12 + 4 + 1
  // = 17 bytes. The filler is not counted in the length, but the room check has to include it.
  if (buffer)
    TESSEL_TRY(buffer->encode(c));
  else
    c.write_u8(0);
  return {};
}
std::string ClientDriveQueryDirectoryResponse::debug() const {
  return "ClientDriveQueryDirectoryResponse { device_io_reply: " + device_io_reply.debug() +
         ", buffer: " + (buffer ? buffer->debug() : std::string("None")) + " }";
}

core::EncodeResult<void> ClientDriveNotifyChangeDirectoryResponse::encode(WriteCursor& c) const {
  TESSEL_TRY(
      core::require_remaining("tessel_rdpdr::pdu::efs::ClientDriveNotifyChangeDirectoryResponse::encode", c, size()));
  const std::uint32_t n = TESSEL_TRY(len32(buffer.size(), "ClientDriveNotifyChangeDirectoryResponse", "length", c));
  TESSEL_TRY(device_io_reply.encode(c));
  c.write_u32(n);
  // The buffer is not optional here; when empty it writes nothing, and the record ends after a
  // length of 0.
  c.write_slice(buffer);
  return {};
}
std::string ClientDriveNotifyChangeDirectoryResponse::debug() const {
  return "ClientDriveNotifyChangeDirectoryResponse { device_io_reply: " + device_io_reply.debug() + ", buffer: <" +
         dec(buffer.size()) + " bytes> }";
}

// Builds the answer from the request: the device and completion ids are copied so the peer can
// match the two, and the length repeats the size of the request's set buffer, whatever the status.
// This can fail, unlike a plain constructor, because that size must fit 32 bits.
core::EncodeResult<ClientDriveSetInformationResponse> ClientDriveSetInformationResponse::make(
    const ServerDriveSetInformationRequest& req, NtStatus io_status) {
  auto n = core::try_narrow<std::uint32_t>(req.set_buffer.size());
  // No cursor exists yet at this point, so the error carries no position.
  if (!n)
    return core::fail(core::invalid_field_err_with_source<EncodeError>("ClientDriveSetInformationResponse", "length",
                                                                       "too many elements", std::nullopt, n.error()));
  return ClientDriveSetInformationResponse{DeviceIoResponse::for_request(req.device_io_request, io_status), *n};
}
core::EncodeResult<void> ClientDriveSetInformationResponse::encode(WriteCursor& c) const {
  TESSEL_TRY(core::require_remaining("tessel_rdpdr::pdu::efs::ClientDriveSetInformationResponse::encode", c, size()));
  TESSEL_TRY(device_io_reply.encode(c));
  // Only the length goes out; the data that was set is not sent back.
  c.write_u32(length);
  return {};
}
std::string ClientDriveSetInformationResponse::debug() const {
  return "ClientDriveSetInformationResponse { device_io_reply: " + device_io_reply.debug() +
         ", length: " + dec(length) + " }";
}

core::EncodeResult<void> ClientDriveQuerySecurityResponse::encode(WriteCursor& c) const {
  TESSEL_TRY(core::require_remaining("tessel_rdpdr::pdu::efs::ClientDriveQuerySecurityResponse::encode", c, size()));
  const std::uint32_t n = TESSEL_TRY(len32(security_descriptor ? security_descriptor->size() : 0,
                                           "ClientDriveQuerySecurityResponse", "security_descriptor.len()", c));
  TESSEL_TRY(device_io_response.encode(c));
  c.write_u32(n);
  // An absent descriptor and an empty one encode alike, as length 0 with nothing after it, while
  // the debug text shows "None" for the first and "<0 bytes>" for the second.
  if (security_descriptor) c.write_slice(*security_descriptor);
  return {};
}
std::string ClientDriveQuerySecurityResponse::debug() const {
  return "ClientDriveQuerySecurityResponse { device_io_response: " + device_io_response.debug() +
         ", security_descriptor: " +
         (security_descriptor ? "<" + dec(security_descriptor->size()) + " bytes>" : std::string("None")) + " }";
}

// Works like the set-information make: ids from the request, length from the size of its security
// descriptor, and an error without a position if that size exceeds 32 bits.
core::EncodeResult<ClientDriveSetSecurityResponse> ClientDriveSetSecurityResponse::make(
    const ServerDriveSetSecurityRequest& req, NtStatus io_status) {
  auto n = core::try_narrow<std::uint32_t>(req.security_descriptor.size());
  if (!n)
    return core::fail(core::invalid_field_err_with_source<EncodeError>(
        "ClientDriveSetSecurityResponse", "security_descriptor.len()", "too many elements", std::nullopt, n.error()));
  return ClientDriveSetSecurityResponse{DeviceIoResponse::for_request(req.device_io_request, io_status), *n};
}
core::EncodeResult<void> ClientDriveSetSecurityResponse::encode(WriteCursor& c) const {
  TESSEL_TRY(core::require_remaining("tessel_rdpdr::pdu::efs::ClientDriveSetSecurityResponse::encode", c, size()));
  TESSEL_TRY(device_io_response.encode(c));
  c.write_u32(length);
  return {};
}
std::string ClientDriveSetSecurityResponse::debug() const {
  return "ClientDriveSetSecurityResponse { device_io_response: " + device_io_response.debug() +
         ", length: " + dec(length) + " }";
}

core::EncodeResult<void> ClientDriveLockControlResponse::encode(WriteCursor& c) const {
  TESSEL_TRY(core::require_remaining("tessel_rdpdr::pdu::efs::ClientDriveLockControlResponse::encode", c, size()));
  TESSEL_TRY(device_io_reply.encode(c));
  // Five zero bytes follow the header, making 17 bytes; the record has no field of its own beyond
  // the header.
  c.write_zeros(5);
  return {};
}
std::string ClientDriveLockControlResponse::debug() const {
  return "ClientDriveLockControlResponse { device_io_reply: " + device_io_reply.debug() + " }";
}

}  // namespace tessel::rdpdr
