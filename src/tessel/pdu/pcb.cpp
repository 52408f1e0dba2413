/*
 * Encodes the preconnection blob: four 32-bit fields, then an optional UTF-16 string with its unit
 * count and a terminating zero. The encoder takes its room check and the size field from the size
 * method, so both must change together.
 */
#include "tessel/pdu/pcb.hpp"

#include "tessel/core/int.hpp"
#include "tessel/pdu/utils.hpp"

namespace tessel::pdu {

std::size_t PreconnectionBlob::size() const {
  // cchPCB and the terminating zero unit come with a payload.
  return 16 + (payload ? 2 + 2 * utf16_len(*payload) + 2 : 0);
}

core::EncodeResult<void> PreconnectionBlob::encode(core::WriteCursor& c) const {
  static constexpr const char* kCtx = "tessel_pdu::pcb::PreconnectionBlob::encode";
  if (payload && version == kVersion1)
    return core::fail(core::invalid_field_err<core::EncodeError>(
        "PreconnectionBlob", "version", "there is no string payload in Preconnection PDU V1", c.pos()));
  const std::size_t total = size();
  // Covers the whole blob, so the writes below need no checks of their own.
  TESSEL_TRY(core::require_remaining(kCtx, c, total));
  auto cb_size = core::try_narrow<std::uint32_t>(total);
  if (!cb_size)
    return core::fail(
        core::invalid_field_err_with_source<core::EncodeError>(kCtx, "cbSize", "too many elements", c.pos(),
                                                               cb_size.error()));
  c.write_u32(*cb_size);
  c.write_u32(0);  // flags
  c.write_u32(version);
  c.write_u32(id);
  if (payload) {
    const std::vector<std::uint8_t> text = to_utf16_bytes(*payload);
    // Counts 16-bit units, not bytes, and includes the terminating zero: "ab" gives 3.
    auto cch = core::try_narrow<std::uint16_t>(text.size() / 2 + 1);
    if (!cch)
      return core::fail(core::invalid_field_err_with_source<core::EncodeError>(kCtx, "cchPCB", "too many elements",
                                                                               c.pos(), cch.error()));
    c.write_u16(*cch);
    c.write_slice(text);
    c.write_u16(0);
  }
  return {};
}

}  // namespace tessel::pdu
