/*
 * Translates the bitmap codec list of the capability exchange between wire bytes and records, and
 * builds the client's own list from command switches. BitmapCodecs reads a count and then that
 * many Codec entries; each entry's GUID selects how its length-delimited properties are parsed.
 * RemoteFX properties nest further: a client container holds RfxCaps, which holds one RfxCapset
 * with its list of RfxICap records. Encoding follows the same nesting, with sizes computed from
 * the inside out before anything is written. On failure an encoder may already have advanced the
 * cursor, so the output must then be discarded.
 */
#include "tessel/pdu/rdp/capability_sets/bitmap_codecs.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "tessel/core/int.hpp"

namespace tessel::pdu::capability_sets {
namespace {

using core::DecodeError;
using core::EncodeError;
using core::fail;

// Builds the error context by joining adjacent string literals, so both arguments must be
// literals. It is undefined again at the end.
#define CTX(record, op) "tessel_pdu::rdp::capability_sets::bitmap_codecs::" record "::" op

// Decoders demand these constants exactly and encoders write them, so changing one alters both
// what is accepted and what is sent.
constexpr std::uint16_t kCbyCaps = 0xCBC0;
constexpr std::uint16_t kCbyCapset = 0xCBC1;
constexpr std::uint16_t kClyCapset = 0xCFC0;
constexpr std::uint16_t kClwVersion10 = 0x0100;
constexpr std::uint16_t kTileSize = 0x0040;
constexpr std::uint8_t kRfxCodecId = 1;
constexpr std::uint8_t kColConvIct = 1;
constexpr std::uint8_t kXformDwt53A = 1;

std::string join(const auto& items) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += ", ";
    out += item.debug();
  }
  return out;
}

}  // namespace

// ---- Guid ----

core::DecodeResult<Guid> Guid::decode(core::ReadCursor& c) {
  TESSEL_TRY(core::require_remaining(CTX("Guid", "decode"), c, kSize));
  Guid g;
  g.data1 = c.read_u32();
  g.data2 = c.read_u16();
  g.data3 = c.read_u16();
  // The last eight bytes are kept in wire order, unlike the three integers before them.
  // Codec::decode compares whole Guid values, so the split must match the one used for the
  // CODEC_GUID constants.
  g.data4 = c.read_array<8>();
  return g;
}

core::EncodeResult<void> Guid::encode(core::WriteCursor& c) const {
  TESSEL_TRY(core::require_remaining(CTX("Guid", "encode"), c, kSize));
  c.write_u32(data1);
  c.write_u16(data2);
  c.write_u16(data3);
  c.write_array(data4);
  return {};
}

std::string Guid::debug() const {
  // Usual GUID text form: the first two bytes of data4 make the fourth group and the other six the
  // fifth.
  return fmt::format("{:08X}-{:04X}-{:04X}-{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}", data1, data2, data3,
                     data4[0], data4[1], data4[2], data4[3], data4[4], data4[5], data4[6], data4[7]);
}

// ---- NsCodec ----

core::DecodeResult<NsCodec> NsCodec::decode(core::ReadCursor& c) {
  TESSEL_TRY(core::require_remaining(CTX("NsCodec", "decode"), c, kSize));
  NsCodec n;
  n.is_dynamic_fidelity_allowed = c.read_u8() != 0;
  n.is_subsampling_allowed = c.read_u8() != 0;
  // Out-of-range levels are pulled to the nearest limit instead of failing: 0 becomes 1 and 9
  // becomes 7.
  n.color_loss_level = std::clamp<std::uint8_t>(c.read_u8(), 1, 7);
  return n;
}

core::EncodeResult<void> NsCodec::encode(core::WriteCursor& c) const {
  TESSEL_TRY(core::require_remaining(CTX("NsCodec", "encode"), c, kSize));
  c.write_u8(is_dynamic_fidelity_allowed ? 1 : 0);
  c.write_u8(is_subsampling_allowed ? 1 : 0);
  // Written as held, without the clamp that decode applies, so the caller has to keep it within 1
  // to 7.
  c.write_u8(color_loss_level);
  return {};
}

std::string NsCodec::debug() const {
  return fmt::format("NsCodec {{ is_dynamic_fidelity_allowed: {}, is_subsampling_allowed: {}, color_loss_level: {} }}",
                     is_dynamic_fidelity_allowed, is_subsampling_allowed, color_loss_level);
}

// ---- RfxICap ----

core::DecodeResult<RfxICap> RfxICap::decode(core::ReadCursor& c) {
  constexpr const char* ctx = CTX("RfxICap", "decode");
  TESSEL_TRY(core::require_remaining(ctx, c, kSize));
  // The fixed fields are checked but not stored, because encode can only write these same values
  // back. Positions in these errors lie just after the offending field.
  if (c.read_u16() != kClwVersion10)
    return fail(core::invalid_field_err<DecodeError>(ctx, "version", "invalid rfx icap version", c.pos()));
  if (c.read_u16() != kTileSize)
    return fail(core::invalid_field_err<DecodeError>(ctx, "tileSize", "invalid rfx icap tile size", c.pos()));
  RfxICap icap;
  icap.flags = RfxICapFlags(c.read_u8());
  if (c.read_u8() != kColConvIct)
    return fail(core::invalid_field_err<DecodeError>(ctx, "colorConv", "invalid rfx color conversion bits", c.pos()));
  if (c.read_u8() != kXformDwt53A)
    return fail(core::invalid_field_err<DecodeError>(ctx, "transformBits", "invalid rfx transform bits", c.pos()));
  const std::uint8_t entropy = c.read_u8();
  // Checked before the cast so that a decoded entropy_bits holds one of the two named values;
  // debug relies on that by printing anything other than Rlgr1 as Rlgr3.
  if (entropy != static_cast<std::uint8_t>(EntropyBits::Rlgr1) &&
      entropy != static_cast<std::uint8_t>(EntropyBits::Rlgr3))
    return fail(core::invalid_field_err<DecodeError>(ctx, "entropyBits", "invalid rfx entropy bits", c.pos()));
  icap.entropy_bits = static_cast<EntropyBits>(entropy);
  return icap;
}

core::EncodeResult<void> RfxICap::encode(core::WriteCursor& c) const {
  TESSEL_TRY(core::require_remaining(CTX("RfxICap", "encode"), c, kSize));
  c.write_u16(kClwVersion10);
  c.write_u16(kTileSize);
  c.write_u8(flags.bits);
  c.write_u8(kColConvIct);
  c.write_u8(kXformDwt53A);
  c.write_u8(static_cast<std::uint8_t>(entropy_bits));
  return {};
}

std::string RfxICap::debug() const {
  return fmt::format("RfxICap {{ flags: {:#04x}, entropy_bits: {} }}", flags.bits,
                     entropy_bits == EntropyBits::Rlgr1 ? "Rlgr1" : "Rlgr3");
}

// ---- RfxCapset ----

core::DecodeResult<RfxCapset> RfxCapset::decode(core::ReadCursor& c) {
  constexpr const char* ctx = CTX("RfxCapset", "decode");
  TESSEL_TRY(core::require_remaining(ctx, c, kFixedSize));
  if (c.read_u16() != kCbyCapset)
    return fail(core::invalid_field_err<DecodeError>(ctx, "blockType", "invalid rfx capset block type", c.pos()));
  // The block length is not compared with anything; the ICap count below decides where the block
  // ends.
  c.advance(4);  // blockLen
  if (c.read_u8() != kRfxCodecId)
    return fail(core::invalid_field_err<DecodeError>(ctx, "codecId", "invalid rfx codec ID", c.pos()));
  if (c.read_u16() != kClyCapset)
    return fail(core::invalid_field_err<DecodeError>(ctx, "capsetType", "invalid rfx capset type", c.pos()));
  const std::uint16_t count = c.read_u16();
  c.advance(2);  // icapLen: every ICap is 8 bytes whatever it says
  RfxCapset capset;
  // The count comes from the wire, so the reservation is capped by what the remaining bytes could
  // hold. A count of 65535 with 16 bytes left reserves 2 slots, and the loop then fails on the
  // third ICap.
  capset.icaps.reserve(std::min<std::size_t>(count, c.remaining() / RfxICap::kSize));
  for (std::uint16_t i = 0; i < count; ++i) capset.icaps.push_back(TESSEL_TRY(RfxICap::decode(c)));
  return capset;
}

core::EncodeResult<void> RfxCapset::encode(core::WriteCursor& c) const {
  constexpr const char* ctx = CTX("RfxCapset", "encode");
  TESSEL_TRY(core::require_remaining(ctx, c, size()));
  // The block length covers this whole block, header included: 13 fixed bytes plus 8 per ICap, or
  // 21 for one. Both narrowings come before the first write, so too many ICaps leave the cursor
  // where it was.
  auto block_len = core::try_narrow<std::uint32_t>(size());
  if (!block_len)
    return fail(
        core::invalid_field_err_with_source<EncodeError>(ctx, "len", "too many elements", c.pos(), block_len.error()));
  // The count field has 16 bits, which limits a capset to 65535 ICaps.
  auto count = core::try_narrow<std::uint16_t>(icaps.size());
  if (!count)
    return fail(
        core::invalid_field_err_with_source<EncodeError>(ctx, "len", "too many elements", c.pos(), count.error()));
  c.write_u16(kCbyCapset);
  c.write_u32(*block_len);
  c.write_u8(kRfxCodecId);
  c.write_u16(kClyCapset);
  c.write_u16(*count);
  c.write_u16(static_cast<std::uint16_t>(RfxICap::kSize));
  for (const RfxICap& icap : icaps) TESSEL_TRY(icap.encode(c));
  return {};
}

std::string RfxCapset::debug() const { return fmt::format("RfxCapset {{ icaps: [{}] }}", join(icaps)); }

// ---- RfxCaps ----

core::DecodeResult<RfxCaps> RfxCaps::decode(core::ReadCursor& c) {
  constexpr const char* ctx = CTX("RfxCaps", "decode");
  TESSEL_TRY(core::require_remaining(ctx, c, kFixedSize));
  if (c.read_u16() != kCbyCaps)
    return fail(core::invalid_field_err<DecodeError>(ctx, "blockType", "invalid rfx caps block type", c.pos()));
  // This length covers only the 8 header bytes (type 2, length 4, count 2), not the capset that
  // follows, so it is a constant whatever the number of ICaps.
  if (c.read_u32() != kFixedSize)
    return fail(core::invalid_field_err<DecodeError>(ctx, "blockLen", "invalid rfx caps block length", c.pos()));
  // Exactly one capset is accepted, since the record has room for one.
  if (c.read_u16() != 1)
    return fail(core::invalid_field_err<DecodeError>(ctx, "numCapsets", "invalid rfx caps num capsets", c.pos()));
  return RfxCaps{TESSEL_TRY(RfxCapset::decode(c))};
}

core::EncodeResult<void> RfxCaps::encode(core::WriteCursor& c) const {
  TESSEL_TRY(core::require_remaining(CTX("RfxCaps", "encode"), c, size()));
  c.write_u16(kCbyCaps);
  // Unlike the capset's own block length, this excludes the nested data and needs no narrowing
  // check.
  c.write_u32(static_cast<std::uint32_t>(kFixedSize));
  c.write_u16(1);
  return capset.encode(c);
}

std::string RfxCaps::debug() const { return fmt::format("RfxCaps {{ capset: {} }}", capset.debug()); }

// ---- RfxClientCapsContainer ----

core::DecodeResult<RfxClientCapsContainer> RfxClientCapsContainer::decode(core::ReadCursor& c) {
  TESSEL_TRY(core::require_remaining(CTX("RfxClientCapsContainer", "decode"), c, kFixedSize));
  // Neither this length nor capsLength is used; the extent follows from the nested blocks. Bytes
  // left after them in the codec's properties are ignored.
  c.advance(4);  // length
  RfxClientCapsContainer container;
  container.capture_flags = CaptureFlags(c.read_u32());
  c.advance(4);  // capsLength
  container.caps_data = TESSEL_TRY(RfxCaps::decode(c));
  return container;
}

core::EncodeResult<void> RfxClientCapsContainer::encode(core::WriteCursor& c) const {
  constexpr const char* ctx = CTX("RfxClientCapsContainer", "encode");
  TESSEL_TRY(core::require_remaining(ctx, c, size()));
  // The outer length includes the 12 bytes of this header, while capsLength counts only what
  // follows it. With one ICap they are 41 and 29.
  auto length = core::try_narrow<std::uint32_t>(size());
  if (!length)
    return fail(
        core::invalid_field_err_with_source<EncodeError>(ctx, "len", "too many elements", c.pos(), length.error()));
  auto caps_length = core::try_narrow<std::uint32_t>(caps_data.size());
  if (!caps_length)
    return fail(core::invalid_field_err_with_source<EncodeError>(ctx, "capsLen", "too many elements", c.pos(),
                                                                 caps_length.error()));
  c.write_u32(*length);
  c.write_u32(capture_flags.bits);
  c.write_u32(*caps_length);
  return caps_data.encode(c);
}

std::string RfxClientCapsContainer::debug() const {
  return fmt::format("RfxClientCapsContainer {{ capture_flags: {:#x}, caps_data: {} }}", capture_flags.bits,
                     caps_data.debug());
}

// ---- RemoteFxContainer and CodecProperty ----

std::size_t RemoteFxContainer::size() const {
  if (const auto* client = std::get_if<ClientContainer>(&value)) return client->size();
  // A server container keeps just the number of bytes received, not their content, so its size is
  // that number.
  return std::get<ServerContainer>(value).length;
}

std::string RemoteFxContainer::debug() const {
  if (const auto* client = std::get_if<ClientContainer>(&value)) return "ClientContainer(" + client->debug() + ")";
  return fmt::format("ServerContainer({})", std::get<ServerContainer>(value).length);
}

std::size_t CodecProperty::size() const {
  return std::visit(
      [](const auto& p) -> std::size_t {
        using T = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<T, NsCodec>) {
          return NsCodec::kSize;
        } else if constexpr (std::is_same_v<T, RemoteFx> || std::is_same_v<T, ImageRemoteFx>) {
          return p.container.size();
        } else {
          // Ignore and None carry no property bytes. For an unrecognised codec the properties were
          // dropped at decode, so they do not count here either.
          return 0;
        }
      },
      value);
}

std::string CodecProperty::debug() const {
  return std::visit(
      [](const auto& p) -> std::string {
        using T = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<T, NsCodec>) {
          return "NsCodec(" + p.debug() + ")";
        } else if constexpr (std::is_same_v<T, RemoteFx>) {
          return "RemoteFx(" + p.container.debug() + ")";
        } else if constexpr (std::is_same_v<T, ImageRemoteFx>) {
          return "ImageRemoteFx(" + p.container.debug() + ")";
        } else if constexpr (std::is_same_v<T, Ignore>) {
          return "Ignore";
        } else {
          return "None";
        }
      },
      value);
}

// ---- Codec ----

namespace {

// Shared by the two RemoteFX GUIDs. The offset is the place of the properties in the outer
// message, passed in for the error because the slice itself has no position.
core::DecodeResult<RemoteFxContainer> decode_remotefx(core::Bytes properties, std::size_t offset) {
  if (properties.empty())
    return fail(
        core::invalid_field_err<DecodeError>(CTX("Codec", "decode"), "remotefx property", "must not be empty", offset));
  // A client container starts with its length (33 + 8n), whose low byte is never zero; the
  // server's properties start with a zero byte.
  if (properties[0] == 0) return RemoteFxContainer{RemoteFxContainer::ServerContainer{properties.size()}};
  // A separate cursor over the slice keeps the nested decoders from reading past this codec's
  // properties into the next codec.
  core::ReadCursor inner(properties);
  return RemoteFxContainer{TESSEL_TRY(RfxClientCapsContainer::decode(inner))};
}

}  // namespace

core::DecodeResult<Codec> Codec::decode(core::ReadCursor& c) {
  constexpr const char* ctx = CTX("Codec", "decode");
  TESSEL_TRY(core::require_remaining(ctx, c, kFixedSize));
  const Guid guid = TESSEL_TRY(Guid::decode(c));
  Codec codec;
  codec.id = CodecId{c.read_u8()};
  const std::uint16_t length = c.read_u16();
  // The fixed-size check above covers only the GUID, id and length field, so the variable part
  // needs its own check before it is sliced.
  if (c.remaining() < length) return fail(core::not_enough_bytes_err<DecodeError>(ctx, c.remaining(), length, c.pos()));
  const std::size_t properties_at = c.pos();
  // Taking the whole slice first moves the outer cursor to the next codec, however much of the
  // properties the branches below use.
  const core::Bytes properties = c.read_slice(length);

  if (guid == CODEC_GUID_NSCODEC) {
    core::ReadCursor inner(properties);
    codec.property.value = TESSEL_TRY(NsCodec::decode(inner));
  } else if (guid == CODEC_GUID_REMOTEFX) {
    codec.property.value = CodecProperty::RemoteFx{TESSEL_TRY(decode_remotefx(properties, properties_at))};
  } else if (guid == CODEC_GUID_IMAGE_REMOTEFX) {
    codec.property.value = CodecProperty::ImageRemoteFx{TESSEL_TRY(decode_remotefx(properties, properties_at))};
  } else if (guid == CODEC_GUID_IGNORE) {
    codec.property.value = CodecProperty::Ignore{};
  } else {
    // An unknown GUID is not an error, so a peer may offer codecs this code does not know. Only
    // the id is kept; the GUID and properties are lost.
    codec.property.value = CodecProperty::None{};
  }
  return codec;
}

namespace {

// Writes the 16-bit property length and then the container. length_at is the position of that
// length field, used when reporting an oversized container.
core::EncodeResult<void> encode_remotefx(core::WriteCursor& c, const RemoteFxContainer& container,
                                         std::size_t length_at) {
  // A client container takes 33 + 8n bytes, so n can be at most 8187 (65529 bytes) before the
  // length no longer fits.
  auto length = core::try_narrow<std::uint16_t>(container.size());
  if (!length)
    return fail(core::invalid_field_err_with_source<EncodeError>(CTX("Codec", "encode"), "len", "too many elements",
                                                                 length_at, length.error()));
  c.write_u16(*length);
  if (const auto* client = std::get_if<RemoteFxContainer::ClientContainer>(&container.value)) return client->encode(c);
  // The server content was not kept, so zeros of the same length stand in for it. The leading zero
  // is also what makes decode_remotefx take it for a server container again.
  c.write_zeros(*length);
  return {};
}

}  // namespace

core::EncodeResult<void> Codec::encode(core::WriteCursor& c) const {
  constexpr const char* ctx = CTX("Codec", "encode");
  TESSEL_TRY(core::require_remaining(ctx, c, size()));
  // Yields the address of a namespace-level constant, which stays valid after the visit. None
  // matches no branch and falls through to nullptr.
  const Guid* guid = std::visit(
      [](const auto& p) -> const Guid* {
        using T = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<T, NsCodec>) return &CODEC_GUID_NSCODEC;
        if constexpr (std::is_same_v<T, CodecProperty::RemoteFx>) return &CODEC_GUID_REMOTEFX;
        if constexpr (std::is_same_v<T, CodecProperty::ImageRemoteFx>) return &CODEC_GUID_IMAGE_REMOTEFX;
        if constexpr (std::is_same_v<T, CodecProperty::Ignore>) return &CODEC_GUID_IGNORE;
        return nullptr;
      },
      property.value);
  // A None codec has no GUID to write. A list decoded from a peer with unknown codecs therefore
  // cannot be encoded until those entries are removed.
  if (guid == nullptr) return fail(core::other_err<EncodeError>(ctx, "invalid codec"));

  TESSEL_TRY(guid->encode(c));
  c.write_u8(id.value);
  // Taken after the GUID and id, so it points at the length field that each branch below writes
  // first.
  const std::size_t length_at = c.pos();
  if (const auto* ns = std::get_if<NsCodec>(&property.value)) {
    c.write_u16(static_cast<std::uint16_t>(NsCodec::kSize));
    return ns->encode(c);
  }
  if (const auto* rfx = std::get_if<CodecProperty::RemoteFx>(&property.value))
    return encode_remotefx(c, rfx->container, length_at);
  if (const auto* image = std::get_if<CodecProperty::ImageRemoteFx>(&property.value))
    return encode_remotefx(c, image->container, length_at);
  // Only Ignore gets here, as None was refused above and the other alternatives have returned.
  c.write_u16(0);  // Ignore
  return {};
}

std::string Codec::debug() const { return fmt::format("Codec {{ id: {}, property: {} }}", id.value, property.debug()); }

// ---- BitmapCodecs ----

core::DecodeResult<BitmapCodecs> BitmapCodecs::decode(core::ReadCursor& c) {
  TESSEL_TRY(core::require_remaining(CTX("BitmapCodecs", "decode"), c, 1));
  const std::uint8_t count = c.read_u8();
  BitmapCodecs out;
  // Capped like the ICap list: each codec needs at least 19 bytes (GUID 16, id 1, length 2), so a
  // count of 200 with 38 bytes left reserves only 2.
  out.codecs.reserve(std::min<std::size_t>(count, c.remaining() / Codec::kFixedSize));
  for (std::uint8_t i = 0; i < count; ++i) out.codecs.push_back(TESSEL_TRY(Codec::decode(c)));
  return out;
}

core::EncodeResult<void> BitmapCodecs::encode(core::WriteCursor& c) const {
  constexpr const char* ctx = CTX("BitmapCodecs", "encode");
  TESSEL_TRY(core::require_remaining(ctx, c, size()));
  // The count is a single byte, so a list of 256 codecs or more is refused before anything is
  // written.
  auto count = core::try_narrow<std::uint8_t>(codecs.size());
  if (!count)
    return fail(
        core::invalid_field_err_with_source<EncodeError>(ctx, "len", "too many elements", c.pos(), count.error()));
  c.write_u8(*count);
  for (const Codec& codec : codecs) TESSEL_TRY(codec.encode(c));
  return {};
}

std::size_t BitmapCodecs::size() const {
  // Starts at 1 for the count byte, so an empty list still takes one byte.
  std::size_t total = 1;
  for (const Codec& codec : codecs) total += codec.size();
  return total;
}

std::string BitmapCodecs::debug() const { return fmt::format("BitmapCodecs [{}]", join(codecs)); }

// ---- codec switches ----

std::expected<std::map<std::string, bool>, std::string> parse_codecs_config(std::span<const std::string> switches) {
  std::map<std::string, bool> out;
  for (const std::string& s : switches) {
    const std::size_t colon = s.find(':');
    if (colon == std::string::npos) {
      // A bare name means on. Assignment also lets a later switch replace an earlier one of the
      // same name: "remotefx" after "remotefx:off" turns it on.
      out[s] = true;
      continue;
    }
    // Only the first colon separates, so "a:b:on" has the value "b:on" and is rejected.
    const std::string value = s.substr(colon + 1);
    bool on;
    if (value == "on") {
      on = true;
    } else if (value == "off") {
      on = false;
    } else {
      // The first bad value ends parsing and nothing parsed so far is returned. Matching is exact,
      // so "ON" and an empty value fail too.
      return std::unexpected("Unhandled configuration: " + value);
    }
    out[s.substr(0, colon)] = on;
  }
  return out;
}

// Turns the switches into the codec list to advertise. With no switches the result is a single
// RemoteFX entry.
std::expected<BitmapCodecs, std::string> client_codecs_capabilities(std::span<const std::string> switches) {
  // Tested on the raw switches before parsing, so "help" wins over errors in other switches. The
  // text is returned through the error channel, and the caller has to expect it there.
  if (std::ranges::find(switches, "help") != switches.end())
    return std::unexpected(
        std::string("\nList of codecs:\n"
                    "- `remotefx` (on by default)\n"
                    "- `qoi` (on by default, when feature \"qoi\")\n"
                    "- `qoiz` (on by default, when feature \"qoiz\")\n"));

  auto config = parse_codecs_config(switches);
  if (!config) return std::unexpected(std::move(config).error());

  BitmapCodecs out;
  auto remotefx = config->find("remotefx");
  // On unless switched off: a missing entry counts as on, and only "remotefx:off" disables it.
  const bool with_remotefx = remotefx == config->end() || remotefx->second;
  // Erased once handled, even when off, so that whatever is left in the map below is a name nobody
  // claimed.
  if (remotefx != config->end()) config->erase(remotefx);
  if (with_remotefx) {
    // Offers one ICap with no flags set and Rlgr3 entropy coding.
    RfxClientCapsContainer container{CaptureFlags::empty(),
                                     RfxCaps{RfxCapset{{RfxICap{RfxICapFlags::empty(), EntropyBits::Rlgr3}}}}};
    out.codecs.push_back(
        Codec{CodecId::RemoteFx, CodecProperty{CodecProperty::RemoteFx{RemoteFxContainer{container}}}});
  }

  std::string unknown;
  bool first = true;
  // The map iterates in name order, so the names are listed alphabetically and not in the order
  // given.
  for (const auto& entry : *config) {
    if (!first) unknown += ", ";
    first = false;
    unknown += entry.first;
  }
  // A leftover name is an error even if its switch says off, and the list built above is then
  // discarded.
  if (!unknown.empty()) return std::unexpected("Unknown codecs: " + unknown);
  return out;
}

#undef CTX

}  // namespace tessel::pdu::capability_sets
