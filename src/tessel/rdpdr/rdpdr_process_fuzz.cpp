// The device-redirection channel with the no-op back end over a sequence of server messages. Input:
// steps, each a control byte, a 16-bit little-endian length and that many bytes of one server
// message (the rest of the input when fewer remain). The control byte, before the message:
//   bit 0: add_dynamic_drive;  bit 1: remove_drive;  bits 2-4: the drive's id (1 to 8);
//   bit 5: poll_deferred_messages.
// Whatever the channel sends must encode, and a device is never both accepted and refused.
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "tessel/rdpdr/rdpdr.hpp"

namespace {

using namespace tessel;
using namespace tessel::rdpdr;

void require(bool ok) {
  if (!ok) std::abort();
}

void check(const pdu::PduResult<Messages>& result) {
  if (!result) return;
  for (const auto& message : *result) require(message.encode_unframed_pdu().has_value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  spdlog::set_level(spdlog::level::off);
  Rdpdr channel(std::make_unique<NoopRdpdrBackend>(), "FUZZ");
  channel.with_drives(std::vector<RdpdrDrive>{{"Home", 1}, {"Data", 2}})
      .with_printer_driver_and_network(9, "Printer", "Driver", false)
      .with_smartcard(0);

  std::size_t at = 0;
  while (at < size) {
    const std::uint8_t control = data[at++];
    std::size_t length = 0;
    if (at + 2 <= size) {
      length = data[at] | data[at + 1] << 8;
      at += 2;
    } else {
      at = size;
    }
    length = std::min(length, size - at);
    const std::uint32_t drive = 1 + ((control >> 2) & 7);
    if (control & 0x01) check(channel.add_dynamic_drive(drive, "Dyn"));
    if (control & 0x02) check(channel.remove_drive(drive));
    check(channel.process(core::Bytes(data + at, length)));
    if (control & 0x20) check(channel.poll_deferred_messages());
    at += length;

    for (std::uint32_t id : channel.active_device_ids())
      require(std::find(channel.rejected_device_ids().begin(), channel.rejected_device_ids().end(), id) ==
              channel.rejected_device_ids().end());
    require(channel.backend() != nullptr);
  }
  return 0;
}
