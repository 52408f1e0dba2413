// Routing of the server's device I/O requests: by the type of the addressed device and by whether
// the server has accepted that device. Drives go to the back end; printers partly to the back end,
// partly answered here; smart-card calls are decoded and handed on without acknowledgement checks.
#include <algorithm>
#include <cstring>

#include "tessel/logging/logging.hpp"
#include "tessel/rdpdr/rdpdr.hpp"

namespace tessel::rdpdr {
namespace {

// The context of every error raised in this file, including those from the drive and printer
// routes.
constexpr const char* kContext = "tessel_rdpdr::Rdpdr::handle_device_io_request";
// A Close request carries 32 bytes of padding after its header.
constexpr std::size_t kClosePadding = 32;
// The largest printer write handed to the back end's normal handler.
constexpr std::uint32_t kMaxPrinterWrite = 0x01000000;

// The logger is looked up once, at the first call. The static pointer keeps it alive, so the
// returned reference stays valid between calls.
spdlog::logger& log() {
  static const std::shared_ptr<spdlog::logger> logger = logging::module_logger("tessel_rdpdr");
  return *logger;
}

bool contains(const std::vector<std::uint32_t>& ids, std::uint32_t id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// The location is a default argument, so it is evaluated where fail is called and the error can
// point at the check that failed, not at this helper.
std::unexpected<pdu::PduError> fail(const char* description, core::Loc loc = core::Loc::current()) {
  return std::unexpected(pdu::pdu_other_err(kContext, description, loc));
}

std::unexpected<pdu::PduError> decode_failed(core::DecodeError e, core::Loc loc = core::Loc::current()) {
  return std::unexpected(pdu::pdu_decode_err(kContext, std::move(e), loc));
}

// Reads a little-endian value without moving the cursor, so a later decode still starts at the
// same byte. The bytes 01 00 00 01 give 0x01000001. There is no bounds check here: the caller must
// make sure that offset + 4 bytes remain.
std::uint32_t peek_u32(const core::ReadCursor& cursor, std::size_t offset) {
  const auto rest = cursor.peek_remaining();
  return static_cast<std::uint32_t>(rest[offset]) | static_cast<std::uint32_t>(rest[offset + 1]) << 8 |
         static_cast<std::uint32_t>(rest[offset + 2]) << 16 | static_cast<std::uint32_t>(rest[offset + 3]) << 24;
}

// The message is pushed rather than put in an initializer list, because a list would copy it
// instead of moving it.
Messages one(svc::SvcMessage message) {
  Messages out;
  out.push_back(std::move(message));
  return out;
}

// A path with U+0000 inside names something other than what a host call would open: the request is
// refused here, before any back end sees the path. Nothing for a request without such a path.
pdu::PduResult<std::optional<Messages>> refuse_inner_nul(const ServerDriveIoRequest& request) {
  // The common part of the create and directory answers, built from the request so that the server
  // can match the completion to it.
  const DeviceIoResponse invalid =
      DeviceIoResponse::for_request(request.device_io_request(), NtStatus::STATUS_OBJECT_NAME_INVALID);
  // A NUL at the very end of the path does not count: the bytes of "ab" plus a terminator pass,
  // while "a", NUL, "b" is refused.
  if (const auto* create = std::get_if<DeviceCreateRequest>(&request.value); create && create->holds_nul())
    return one(rdpdr_message(RdpdrPdu{DeviceCreateResponse{invalid, 0, Information{}}}));
  if (const auto* query = std::get_if<ServerDriveQueryDirectoryRequest>(&request.value); query && query->holds_nul())
    return one(rdpdr_message(RdpdrPdu{ClientDriveQueryDirectoryResponse{invalid, std::nullopt}}));
  // Of the set-information requests only a rename carries a name, so the others fall through to
  // the back end unchanged.
  if (const auto* set = std::get_if<ServerDriveSetInformationRequest>(&request.value)) {
    const auto* rename = std::get_if<FileRenameInformation>(&set->set_buffer.value);
    if (rename && rename->holds_nul()) {
      auto response = ClientDriveSetInformationResponse::make(*set, NtStatus::STATUS_OBJECT_NAME_INVALID);
      if (!response) return std::unexpected(pdu::pdu_encode_err(kContext, std::move(response).error()));
      return one(rdpdr_message(RdpdrPdu{*response}));
    }
  }
  // An empty optional, not an empty list: route_drive_request goes on to the back end only when no
  // list is returned.
  return std::optional<Messages>{};
}

}  // namespace

// Expects the header already decoded and the cursor at the first byte after it. An empty result
// means that nothing is sent; an error goes back to the caller.
pdu::PduResult<Messages> Rdpdr::handle_device_io_request(const DeviceIoRequest& header, core::ReadCursor& cursor) {
  const auto type = type_of(header.device_id);
  if (!type) return Messages{};  // not configured: dropped without a word
  switch (*type) {
    case DeviceType::Smartcard: {
      auto request = DeviceControlRequest<ScardIoCtlCode>::decode(header, cursor);
      if (!request) return decode_failed(std::move(request).error());
      // The control code selects how the rest is read, so the request has to be decoded first.
      // Both decodes use the same cursor, and the second continues where the first stopped.
      auto call = ScardCall::decode(request->io_control_code, cursor);
      if (!call) return decode_failed(std::move(call).error());
      // The level is tested first because the debug texts are built before the logger could
      // discard them.
      if (log().should_log(spdlog::level::debug)) {
        log().debug("req={}", request->debug());
        log().debug("req.io_control_code={} call={}", request->io_control_code.debug(), call->debug());
      }
      // Checked only after decoding, so a malformed call is reported as a decode error even when
      // there is no back end.
      if (!backend_) return fail(kMissingBackendText);
      return backend_->handle_scard_call(*request, *call);
    }
    case DeviceType::Filesystem:
      return route_drive_request(header, cursor);
    case DeviceType::Print:
      return route_printer_request(header, cursor);
    // Serial and parallel devices end up here. The request is logged and dropped, without a
    // completion.
    default:
      log().warn("received packet for unsupported device type dev_io_req={}", header.debug());
      return Messages{};
  }
}

pdu::PduResult<Messages> Rdpdr::route_drive_request(const DeviceIoRequest& header, core::ReadCursor& cursor) {
  // Refusal is tested before acceptance so that the log tells a refused device from one still
  // waiting for its response. Both are dropped without an answer.
  if (contains(rejected_device_ids_, header.device_id)) {
    log().warn("Ignoring filesystem IRP for a rejected device device_id={} file_id={} completion_id={}",
               header.device_id, header.file_id, header.completion_id);
    return Messages{};
  }
  // In neither list: the announcement has not been answered yet, so the back end must not be asked
  // to serve the drive.
  if (!contains(active_device_ids_, header.device_id)) {
    log().warn(
        "Ignoring filesystem IRP before device announcement confirmation device_id={} file_id={} completion_id={}",
        header.device_id, header.file_id, header.completion_id);
    return Messages{};
  }
  if (!backend_) return fail(kMissingBackendText);
  // The padding is skipped here so that the check for trailing data below works for Close too.
  // With 32 bytes nothing is left and the request goes on, 31 fail as truncated, and 33 leave one
  // byte and fail as trailing data.
  if (header.major_function == MajorFunction::Close) {
    if (cursor.remaining() < kClosePadding) return fail("received truncated filesystem close IRP");
    cursor.advance(kClosePadding);
  }
  // Device controls take their own path because the back end may want the input buffer, which this
  // decode keeps.
  if (header.major_function == MajorFunction::DeviceControl) {
    auto request = DecodedDeviceControlRequest::decode_with_input_buffer(header, cursor);
    if (!request) return decode_failed(std::move(request).error());
    if (!cursor.is_empty()) return fail("received filesystem device-control IRP with trailing RDPDR data");
    if (log().should_log(spdlog::level::debug))
      log().debug("Dispatching filesystem device-control IRP req={}", request->debug());
    return backend_->handle_drive_device_control(*request);
  }
  auto request = ServerDriveIoRequest::decode(header, cursor);
  if (!request) return decode_failed(std::move(request).error());
  // A request with bytes left over is an error and is not dispatched, so the back end acts only on
  // bodies whose length matches what was decoded.
  if (!cursor.is_empty()) return fail("received filesystem IRP with trailing RDPDR data");
  if (log().should_log(spdlog::level::debug)) log().debug("req={}", request->debug());
  // An error from the refusal check returns from this function at once. Otherwise refused holds
  // either the finished answer or nothing.
  auto refused = TESSEL_TRY(refuse_inner_nul(*request));
  if (refused) return std::move(*refused);
  return backend_->handle_drive_io_request(*request);
}

pdu::PduResult<Messages> Rdpdr::route_printer_request(const DeviceIoRequest& header, core::ReadCursor& cursor) {
  if (contains(rejected_device_ids_, header.device_id)) {
    log().warn("Ignoring printer IRP for a rejected device device_id={} file_id={} completion_id={}", header.device_id,
               header.file_id, header.completion_id);
    return Messages{};
  }
  // The same two gates as for drives: a printer is served only after the server has accepted it.
  if (!contains(active_device_ids_, header.device_id)) {
    log().warn("Ignoring printer IRP before device announcement confirmation device_id={} file_id={} completion_id={}",
               header.device_id, header.file_id, header.completion_id);
    return Messages{};
  }
  switch (header.major_function) {
    case MajorFunction::Create:
    case MajorFunction::Close:
    case MajorFunction::Write: {
      // The path length is the last of the fixed fields: 4 + 8 + 4 + 4 + 4 + 4 bytes come before
      // it, hence offset 28 and the 32 bytes required. A shorter body is left to the decoder
      // below. This answer needs no back end.
      if (header.major_function == MajorFunction::Create && cursor.remaining() >= 32 && peek_u32(cursor, 28) != 0) {
        // A printer is opened only with an empty path.
        return one(rdpdr_message(RdpdrPdu{DeviceCreateResponse{
            DeviceIoResponse::for_request(header, NtStatus::STATUS_INVALID_PARAMETER), 0, Information{}}}));
      }
      if (header.major_function == MajorFunction::Close) {
        if (cursor.remaining() < kClosePadding) return fail("received truncated printer close IRP");
        cursor.advance(kClosePadding);
      }
      if (!backend_) return fail(kMissingBackendText);
      // Must come before the decode, which would otherwise process the oversized data. The
      // comparison is strict: a length of 0x01000000 is served, 0x01000001 is rejected. With fewer
      // than 4 bytes there is no length to read, and the decoder deals with the body.
      if (header.major_function == MajorFunction::Write && cursor.remaining() >= 4 &&
          peek_u32(cursor, 0) > kMaxPrinterWrite)
        return backend_->reject_printer_write(header);  // the data is never decoded
      auto request = PrinterIoRequest::decode(header, cursor);
      if (!request) return decode_failed(std::move(request).error());
      if (!cursor.is_empty()) return fail("received printer IRP with trailing RDPDR data");
      if (log().should_log(spdlog::level::debug))
        log().debug("Dispatching printer IRP to backend req={}", request->debug());
      return backend_->handle_printer_io_request(*request);
    }
    // The request is decoded only to check its form and to log it. Whatever the control code, the
    // answer is success with no output, and the back end is not involved.
    case MajorFunction::DeviceControl: {
      auto request = DecodedDeviceControlRequest::decode_with_input_buffer(header, cursor);
      if (!request) return decode_failed(std::move(request).error());
      if (!cursor.is_empty()) return fail("received printer device-control IRP with trailing RDPDR data");
      if (log().should_log(spdlog::level::debug))
        log().debug("Completing printer device-control IRP req={}", request->debug());
      return one(rdpdr_message(
          RdpdrPdu{DeviceControlResponse{DeviceIoResponse::for_request(header, NtStatus::STATUS_SUCCESS), nullptr}}));
    }
    // Read, query information and the other functions are completed as unsupported without
    // decoding their bodies. The server gets an answer for each, unlike requests to a printer it
    // has not accepted.
    default:
      log().debug("Completing unsupported printer IRP major={} minor={} file_id={} completion_id={}",
                  major_function_name(header.major_function), header.minor_function.value, header.file_id,
                  header.completion_id);
      return one(unsupported_printer_io_response(header.device_id, header.completion_id));
  }
}

}  // namespace tessel::rdpdr
