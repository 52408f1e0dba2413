// One device-redirection message: the shared header and the body its packet id names. A Device
// I/O Request is then read the three ways a device type calls for (drive request, printer request,
// device control with its input buffer). Every record that decodes must encode again into exactly
// its size, and a record the decoder and encoder share must decode back to the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <variant>
#include <vector>

#include "tessel/core/encode.hpp"
#include "tessel/rdpdr/pdu/pdu.hpp"

namespace {

using namespace tessel::rdpdr;
using tessel::core::ReadCursor;

void check(bool ok) {
  if (!ok) std::abort();
}

template <class R>
std::vector<std::uint8_t> encoded(const R& record) {
  auto bytes = tessel::core::encode_vec(record);
  check(bytes.has_value() && bytes->size() == record.size());
  return std::move(*bytes);
}

void drive_request(const DeviceIoRequest& header, ReadCursor cursor) {
  auto request = ServerDriveIoRequest::decode(header, cursor);
  if (!request) return;
  (void)request->debug();
  check(request->device_io_request() == header);
  // The completions a back end builds from what it was asked.
  if (const auto* set = std::get_if<ServerDriveSetInformationRequest>(&request->value)) {
    (void)encoded(set->set_buffer);
    auto response = ClientDriveSetInformationResponse::make(*set, NtStatus::STATUS_SUCCESS);
    check(response.has_value() && response->length == set->set_buffer.size());
    (void)encoded(RdpdrPdu{*response});
  }
  if (const auto* sec = std::get_if<ServerDriveSetSecurityRequest>(&request->value)) {
    auto response = ClientDriveSetSecurityResponse::make(*sec, NtStatus::STATUS_SUCCESS);
    check(response.has_value());
    (void)encoded(RdpdrPdu{*response});
  }
}

void io_request(const DeviceIoRequest& header, const ReadCursor& rest) {
  drive_request(header, rest);
  ReadCursor printer_cursor = rest;
  if (auto printer = PrinterIoRequest::decode(header, printer_cursor)) {
    (void)printer->debug();
    check(printer->into_device_io_request() == header);
  }
  ReadCursor control_cursor = rest;
  if (auto control = DecodedDeviceControlRequest::decode_with_input_buffer(header, control_cursor)) {
    check(control->input_buffer.size() == control->request.input_buffer_length);
    (void)control->debug();
  }
}

// The information classes the set request admits, and the others, read straight from the input:
// the first byte chooses the level, the second the Length field.
void information_class(std::span<const std::uint8_t> data) {
  if (data.size() < 2) return;
  ReadCursor cursor(data.subspan(2));
  auto record = FileInformationClass::decode(FileInformationClassLevel{data[0] % 40u}, data[1], cursor);
  if (!record) return;
  (void)record->debug();
  const auto bytes = encoded(*record);
  ReadCursor again(bytes);
  auto back = FileInformationClass::decode(FileInformationClassLevel{data[0] % 40u}, 1, again);
  check(back.has_value() && *back == *record);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  information_class(input);

  ReadCursor cursor(input);
  auto header = SharedHeader::decode(cursor);
  if (!header) return 0;
  auto pdu = RdpdrPdu::decode_body(*header, cursor);
  if (!pdu) return 0;
  (void)pdu->debug();
  const auto bytes = encoded(*pdu);

  if (const auto* io = std::get_if<DeviceIoRequest>(&pdu->value)) io_request(*io, cursor);

  // Records whose encoding keeps everything the decoder read decode back to the same value. (A
  // device announcement does not: its DOS name is cut to 7 bytes on the way out.)
  if (!std::holds_alternative<ClientDeviceListAnnounce>(pdu->value)) {
    ReadCursor again(bytes);
    auto back_header = SharedHeader::decode(again);
    check(back_header.has_value());
    auto back = RdpdrPdu::decode_body(*back_header, again);
    check(back.has_value() && *back == *pdu && again.is_empty());
  }
  return 0;
}
