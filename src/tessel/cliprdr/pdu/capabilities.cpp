/*
 * Turns the clipboard capability message into values and back, and works out what both sides
 * support. Decoding and encoding run from outer to inner: the partial header, a set count with
 * padding, then each 12-byte set. Negotiation keeps no state of its own. It overwrites the sets of
 * the object it is called on, so flags() gives the agreed features only after downgrade() has run
 * with the server's sets; before that it gives what the own side offers.
 */
#include "tessel/cliprdr/pdu/capabilities.hpp"

#include <fmt/format.h>

#include "tessel/core/int.hpp"

namespace tessel::cliprdr {
namespace {

constexpr std::uint16_t kGeneralCapabilitySetType = 1;  // CB_CAPSTYPE_GENERAL

}  // namespace

std::string ClipboardGeneralCapabilityFlags::debug() const {
  return detail::flags_debug(bits, {{0x02, "USE_LONG_FORMAT_NAMES"},
                                    {0x04, "STREAM_FILECLIP_ENABLED"},
                                    {0x08, "FILECLIP_NO_FILE_PATHS"},
                                    {0x10, "CAN_LOCK_CLIPDATA"},
                                    {0x20, "HUGE_FILE_SUPPORT_ENABLED"}});
}

DecodeResult<CapabilitySet> CapabilitySet::decode(core::ReadCursor& cursor) {
  TESSEL_TRY(core::require_remaining("CapabilitySet::decode", cursor, 4));
  // Taken before the type is read, so that a wrong type is reported at the set's first byte.
  const std::size_t at = cursor.pos();
  const std::uint16_t type = cursor.read_u16();
  cursor.read_u16();  // lengthCapability
  if (type != kGeneralCapabilitySetType)
    return core::fail(core::invalid_field_err<core::DecodeError>("CapabilitySet::decode", "capabilitySetType",
                                                                 "invalid clipboard capability set type", at));
  // Checked once the type is known, since the 8 bytes of version and flags belong to the general
  // set; with the 4 bytes above they make up kSize.
  TESSEL_TRY(core::require_remaining("GeneralCapabilitySet::decode", cursor, 8));
  CapabilitySet set;
  set.general.version = ClipboardProtocolVersion{cursor.read_u32()};
  set.general.general_flags = ClipboardGeneralCapabilityFlags(cursor.read_u32());
  return set;
}

EncodeResult<void> CapabilitySet::encode(core::WriteCursor& cursor) const {
  TESSEL_TRY(core::require_remaining("CapabilitySet::encode", cursor, kSize));
  cursor.write_u16(kGeneralCapabilitySetType);
  cursor.write_u16(static_cast<std::uint16_t>(kSize));
  cursor.write_u32(general.version.value);
  cursor.write_u32(general.general_flags.bits);
  return {};
}

Capabilities Capabilities::new_(ClipboardProtocolVersion version, ClipboardGeneralCapabilityFlags flags) {
  return Capabilities{{CapabilitySet{GeneralCapabilitySet{version, flags}}}};
}

void Capabilities::downgrade(const Capabilities& server) {
  // The weakest outcome, which stands when either list is empty. It is built in a local because
  // `own` below refers into the vector that the last statement replaces.
  GeneralCapabilitySet negotiated{ClipboardProtocolVersion::V1, ClipboardGeneralCapabilityFlags()};
  if (!capabilities.empty() && !server.capabilities.empty()) {
    const GeneralCapabilitySet& own = capabilities.front().general;
    const GeneralCapabilitySet& theirs = server.capabilities.front().general;
    // Own flags 0x12 against the server's 0x06 leave 0x02. Versions are compared for equality and
    // not ranked: V2 against V1 gives V1, while two equal unknown values such as 3 are kept.
    negotiated.general_flags = own.general_flags & theirs.general_flags;
    negotiated.version = own.version == theirs.version ? own.version : ClipboardProtocolVersion::V1;
  }
  capabilities = {CapabilitySet{negotiated}};
}

ClipboardGeneralCapabilityFlags Capabilities::flags() const {
  return capabilities.empty() ? ClipboardGeneralCapabilityFlags() : capabilities.front().general.general_flags;
}

DecodeResult<Capabilities> Capabilities::decode(core::ReadCursor& cursor) {
  TESSEL_TRY(PartialHeader::decode(cursor));
  TESSEL_TRY(core::require_remaining("Capabilities::decode", cursor, 4));
  const std::uint16_t count = cursor.read_u16();
  cursor.read_u16();  // pad
  Capabilities caps;
  // An error in one set fails the whole decode and drops the sets read before it. The loop ends at
  // the first set the data does not hold, so a large count costs no memory up front.
  for (std::uint16_t i = 0; i < count; ++i) caps.capabilities.push_back(TESSEL_TRY(CapabilitySet::decode(cursor)));
  return caps;
}

EncodeResult<void> Capabilities::encode(core::WriteCursor& cursor) const {
  constexpr const char* kContext = "Capabilities::encode";
  // dataLen leaves out the header itself: 4 bytes of count and padding plus 12 per set, so one set
  // gives 16.
  const std::uint32_t length = TESSEL_TRY(detail::data_length(kContext, size() - PartialHeader::kSize));
  // Narrowed before the first write, so that a list too long for the 16-bit count fails with
  // nothing written.
  auto count = core::try_narrow<std::uint16_t>(capabilities.size());
  if (!count)
    return core::fail(core::invalid_field_err_with_source<core::EncodeError>(
        "CLIPRDR_CAPS", "cCapabilitiesSets", "too many elements", std::nullopt, count.error()));
  TESSEL_TRY((PartialHeader{0, length}.encode(cursor)));
  TESSEL_TRY(core::require_remaining(kContext, cursor, size() - PartialHeader::kSize));
  cursor.write_u16(*count);
  cursor.write_u16(0);
  for (const CapabilitySet& set : capabilities) TESSEL_TRY(set.encode(cursor));
  return {};
}

std::string Capabilities::debug() const {
  std::string out = "Capabilities { capabilities: [";
  for (std::size_t i = 0; i < capabilities.size(); ++i) {
    if (i != 0) out += ", ";
    const GeneralCapabilitySet& g = capabilities[i].general;
    out += fmt::format("General(GeneralCapabilitySet {{ version: {}, general_flags: {} }})",
                       g.version.value == 1   ? std::string("V1")
                       : g.version.value == 2 ? std::string("V2")
                                              : fmt::format("Unknown({})", g.version.value),
                       g.general_flags.debug());
  }
  return out + "] }";
}

}  // namespace tessel::cliprdr
