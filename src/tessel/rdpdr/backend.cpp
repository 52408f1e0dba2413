/*
 * Gives the device redirection backends their fallback answers. A request is met in one of three
 * ways: success with nothing to send, an error handed back to the caller, or a reply message that
 * carries a failure status. The reply messages all pass through one wrapping helper.
 */
#include "tessel/rdpdr/backend.hpp"

namespace tessel::rdpdr {

svc::SvcMessage rdpdr_message(RdpdrPdu pdu) { return svc::SvcMessage(std::move(pdu)); }

// Reports success without doing anything, unlike add_drive and remove_drive, which fail.
pdu::PduResult<void> RdpdrBackend::restore_drive(std::uint32_t /*device_id*/) { return {}; }

pdu::PduResult<void> RdpdrBackend::add_drive(std::uint32_t /*device_id*/) {
  return std::unexpected(pdu::pdu_other_err("tessel_rdpdr::backend::RdpdrBackend::add_drive",
                                            "dynamic drive activation is not supported by this RDPDR backend"));
}

pdu::PduResult<Messages> RdpdrBackend::remove_drive(std::uint32_t /*device_id*/) {
  return std::unexpected(pdu::pdu_other_err("tessel_rdpdr::backend::RdpdrBackend::remove_drive",
                                            "dynamic drive removal is not supported by this RDPDR backend"));
}

// Passes on only the inner request, so a backend that implements handle_drive_io_request receives
// device control there as well.
pdu::PduResult<Messages> RdpdrBackend::handle_drive_device_control(const DecodedDeviceControlRequest& request) {
  return handle_drive_io_request(ServerDriveIoRequest{request.request});
}

pdu::PduResult<Messages> RdpdrBackend::handle_user_logged_on(const Rdpdr& /*channel*/) { return Messages{}; }

// Declines through a reply, so the call itself succeeds. The response is built from the request's
// own header, which ties the status to that request.
pdu::PduResult<Messages> RdpdrBackend::handle_printer_io_request(const PrinterIoRequest& request) {
  const DeviceIoRequest header = request.into_device_io_request();
  Messages out;
  out.push_back(rdpdr_message(
      RdpdrPdu{DeviceCloseResponse{DeviceIoResponse::for_request(header, NtStatus::STATUS_NOT_SUPPORTED)}}));
  return out;
}

// Returns an error and no message; NoopRdpdrBackend answers the same call with a reply.
pdu::PduResult<Messages> RdpdrBackend::reject_printer_write(const DeviceIoRequest& /*header*/) {
  return std::unexpected(pdu::pdu_other_err("tessel_rdpdr::backend::RdpdrBackend::reject_printer_write",
                                            "printer backend does not support safe oversized-write rejection"));
}

pdu::PduResult<Messages> NoopRdpdrBackend::handle_drive_io_request(const ServerDriveIoRequest& /*request*/) {
  return std::unexpected(pdu::pdu_other_err("tessel_rdpdr::backend::NoopRdpdrBackend::handle_drive_io_request",
                                            "filesystem I/O is not supported by the noop RDPDR backend"));
}

// Answers with a failed write of length 0, built from the header alone.
pdu::PduResult<Messages> NoopRdpdrBackend::reject_printer_write(const DeviceIoRequest& header) {
  Messages out;
  out.push_back(rdpdr_message(
      RdpdrPdu{DeviceWriteResponse{DeviceIoResponse::for_request(header, NtStatus::STATUS_INVALID_PARAMETER), 0}}));
  return out;
}

}  // namespace tessel::rdpdr
