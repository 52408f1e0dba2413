/*
 * Encodes the client core data as a run of fixed fields followed by optional ones.
 * ClientCoreData::encode checks room for the whole block, writes the fixed part in wire order and
 * hands the same cursor to ClientCoreOptionalData::encode, which appends the present fields and
 * rejects a gap among them. The room checks rest on size(), so a field added to either encode must
 * be counted there too. Text goes through write_fixed_utf16, which keeps the field width constant
 * whatever the text length.
 */
#include "tessel/pdu/gcc/core_data/client.hpp"

#include "tessel/pdu/utils.hpp"

namespace tessel::pdu {

void write_fixed_utf16(core::WriteCursor& c, std::string_view text, std::size_t field_size) {
  // field_size counts bytes while the limit counts UTF-16 units, with one unit held back for the
  // terminator: 32 / 2 - 1 = 15 units, or 30 bytes, which leaves at least 2 zero bytes. The field
  // must be at least 2 bytes wide, since the unsigned subtraction would wrap for less.
  const std::vector<std::uint8_t> units = to_utf16_bytes_at_most(text, field_size / 2 - 1);
  c.write_slice(units);
  c.write_zeros(field_size - units.size());
}

// Must mirror the widths that encode writes, because encode checks the buffer against this sum.
// With every field present it comes to 102 bytes.
std::size_t ClientCoreOptionalData::size() const {
  std::size_t n = 0;
  n += post_beta2_color_depth ? 2 : 0;
  n += client_product_id ? 2 : 0;
  n += serial_number ? 4 : 0;
  n += high_color_depth ? 2 : 0;
  n += supported_color_depths ? 2 : 0;
  n += early_capability_flags ? 2 : 0;
  n += dig_product_id ? 64 : 0;
  // One byte of value and one of padding.
  n += connection_type ? 2 : 0;
  n += server_selected_protocol ? 4 : 0;
  n += desktop_physical_width ? 4 : 0;
  n += desktop_physical_height ? 4 : 0;
  n += desktop_orientation ? 2 : 0;
  n += desktop_scale_factor ? 4 : 0;
  n += device_scale_factor ? 4 : 0;
  return n;
}

core::EncodeResult<void> ClientCoreOptionalData::encode(core::WriteCursor& c) const {
  static constexpr const char* kCtx = "tessel_pdu::gcc::core_data::client::ClientCoreOptionalData::encode";
  // ClientCoreData::encode has already checked this room; the check here covers direct calls.
  TESSEL_TRY(core::require_remaining(kCtx, c, size()));

  // Walks the fields in wire order; a present field after an absent one is a gap in the run.
  bool previous_present = true;
  const char* previous_name = "";
  const char* previous_reason = "";
  // The first step cannot fail, as previous_present starts out true. With post_beta2_color_depth
  // and high_color_depth set but client_product_id and serial_number empty, the fourth step fails
  // and names serialNumber, the last absent field before it. Absent fields at the end are fine,
  // since no present field follows them. When a gap is reported, the fields before it are already
  // in the buffer.
  auto step = [&](bool present, const char* name, const char* reason, auto write) -> core::EncodeResult<void> {
    if (present) {
      if (!previous_present)
        return core::fail(core::invalid_field_err<core::EncodeError>(kCtx, previous_name, previous_reason, c.pos()));
      write();
    }
    previous_present = present;
    previous_name = name;
    previous_reason = reason;
    return {};
  };

  TESSEL_TRY(step(post_beta2_color_depth.has_value(), "postBeta2ColorDepth", "postBeta2ColorDepth must be present",
                  [&] { c.write_u16(static_cast<std::uint16_t>(*post_beta2_color_depth)); }));
  TESSEL_TRY(step(client_product_id.has_value(), "clientProductId", "clientProductId must be present",
                  [&] { c.write_u16(*client_product_id); }));
  TESSEL_TRY(step(serial_number.has_value(), "serialNumber", "serialNumber must be present",
                  [&] { c.write_u32(*serial_number); }));
  TESSEL_TRY(step(high_color_depth.has_value(), "highColorDepth", "highColorDepth must be present",
                  [&] { c.write_u16(static_cast<std::uint16_t>(*high_color_depth)); }));
  TESSEL_TRY(step(supported_color_depths.has_value(), "supportedColorDepths", "supportedColorDepths must be present",
                  [&] { c.write_u16(supported_color_depths->bits); }));
  TESSEL_TRY(step(early_capability_flags.has_value(), "earlyCapabilityFlags", "earlyCapabilityFlags must be present",
                  [&] { c.write_u16(early_capability_flags->bits); }));
  TESSEL_TRY(step(dig_product_id.has_value(), "digProductId", "digProductId must be present",
                  [&] { write_fixed_utf16(c, *dig_product_id, 64); }));
  TESSEL_TRY(step(connection_type.has_value(), "connectionType", "connectionType must be present", [&] {
    c.write_u8(static_cast<std::uint8_t>(*connection_type));
    c.write_u8(0);  // pad1octet
  }));
  TESSEL_TRY(step(server_selected_protocol.has_value(), "serverSelectedProtocol",
                  "serverSelectedProtocol must be present", [&] { c.write_u32(server_selected_protocol->bits); }));
  TESSEL_TRY(step(desktop_physical_width.has_value(), "desktopPhysicalWidth", "desktopPhysicalWidth must be present",
                  [&] { c.write_u32(*desktop_physical_width); }));
  TESSEL_TRY(step(desktop_physical_height.has_value(), "desktopPhysicalHeight",
                  "desktopPhysicalHeight must be present", [&] { c.write_u32(*desktop_physical_height); }));
  TESSEL_TRY(step(desktop_orientation.has_value(), "desktopOrientation", "desktopOrientation must be present",
                  [&] { c.write_u16(*desktop_orientation); }));
  TESSEL_TRY(step(desktop_scale_factor.has_value(), "desktopScaleFactor", "desktopScaleFactor must be present",
                  [&] { c.write_u32(*desktop_scale_factor); }));
  TESSEL_TRY(step(device_scale_factor.has_value(), "deviceScaleFactor", "deviceScaleFactor must be present",
                  [&] { c.write_u32(*device_scale_factor); }));
  return {};
}

core::EncodeResult<void> ClientCoreData::encode(core::WriteCursor& c) const {
  // Covers the optional tail as well, so a short buffer fails before the first byte is written. A
  // gap in the optional fields shows up only after the 128 fixed bytes have gone out.
  TESSEL_TRY(core::require_remaining("tessel_pdu::gcc::core_data::client::ClientCoreData::encode", c, size()));
  c.write_u32(version.value);
  c.write_u16(desktop_width);
  c.write_u16(desktop_height);
  c.write_u16(static_cast<std::uint16_t>(color_depth));
  c.write_u16(static_cast<std::uint16_t>(SecureAccessSequence::Del));
  c.write_u32(keyboard_layout);
  c.write_u32(client_build);
  write_fixed_utf16(c, client_name, 32);
  c.write_u32(keyboard_type.value);
  c.write_u32(keyboard_subtype);
  c.write_u32(keyboard_functional_keys_count);
  write_fixed_utf16(c, ime_file_name, 64);
  return optional_data.encode(c);
}

}  // namespace tessel::pdu
