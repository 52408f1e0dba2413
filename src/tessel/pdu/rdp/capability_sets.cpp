/*
 * Converts capability sets, and the demand and confirm PDUs that carry them, between wire bytes
 * and a variant with one alternative per set type. Tables in the variant's order tie each
 * alternative to its type code, name and decoder. Decoding a set finds its code, cuts out a body
 * of the stated length and hands it to the matching decoder; encoding visits the variant instead.
 * The demand PDU puts a descriptor text and a count before its sets, and the server and client
 * PDUs each add one field around that.
 */
#include "tessel/pdu/rdp/capability_sets.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <utility>

#include "tessel/core/int.hpp"
#include "tessel/pdu/utils.hpp"

namespace tessel::pdu {
namespace {

using core::DecodeError;
using core::EncodeError;
using core::fail;
using Value = CapabilitySet::Value;

// Sizes the tables below. std::array fills absent entries with zero or null, so a new alternative
// needs its code and name added by hand at the same position.
constexpr std::size_t kAlternatives = std::variant_size_v<Value>;

// capabilitySetType and a printable name of each alternative, in the order of `Value`.
constexpr std::array<std::uint16_t, kAlternatives> kTypes = {1,  2,  3,  4,  19, 8,  12, 13, 15, 16, 17, 20, 5,  7, 9,
                                                             14, 18, 25, 26, 27, 28, 29, 30, 10, 21, 22, 23, 24, 6};
// Read by debug() alone. Nothing checks a name against its alternative, so the order has to be
// kept in step with kTypes.
constexpr std::array<const char*, kAlternatives> kNames = {"General",
                                                           "Bitmap",
                                                           "Order",
                                                           "BitmapCache",
                                                           "BitmapCacheRev2",
                                                           "Pointer",
                                                           "Sound",
                                                           "Input",
                                                           "Brush",
                                                           "GlyphCache",
                                                           "OffscreenBitmapCache",
                                                           "VirtualChannel",
                                                           "Control",
                                                           "WindowActivation",
                                                           "Share",
                                                           "Font",
                                                           "BitmapCacheHostSupport",
                                                           "DesktopComposition",
                                                           "MultiFragmentUpdate",
                                                           "LargePointer",
                                                           "SurfaceCommands",
                                                           "BitmapCodecs",
                                                           "FrameAcknowledge",
                                                           "ColorCache",
                                                           "DrawNineGridCache",
                                                           "DrawGdiPlus",
                                                           "Rail",
                                                           "WindowList",
                                                           "BitmapCacheV3"};

// Named because decode holds these two types to an exact length.
constexpr std::uint16_t kRailType = 23;
constexpr std::uint16_t kWindowListType = 24;

// True for instances of RawCapabilitySet, whose body stays as plain bytes. The templates below use
// it to choose between copying a body and parsing it.
template <class T>
constexpr bool kIsRaw = false;
template <std::uint16_t N>
constexpr bool kIsRaw<capability_sets::RawCapabilitySet<N>> = true;

// The raw alternatives carry their type code themselves; it must agree with the table.
template <std::size_t I>
constexpr bool raw_type_agrees() {
  using T = std::variant_alternative_t<I, Value>;
  if constexpr (kIsRaw<T>)
    return T::kType == kTypes[I];
  else
    return true;
}
// Runs the check over all indices at compile time, so a raw alternative that moves without its
// code in kTypes stops the build. Parsed alternatives pass without being compared.
static_assert([]<std::size_t... I>(std::index_sequence<I...>) {
  return (raw_type_agrees<I>() && ...);
}(std::make_index_sequence<kAlternatives>{}));

template <std::size_t I>
core::DecodeResult<Value> decode_alternative(core::Bytes body) {
  using T = std::variant_alternative_t<I, Value>;
  if constexpr (kIsRaw<T>) {
    // The bytes are copied, so the set does not depend on the input buffer.
    return Value(std::in_place_index<I>, T{{body.begin(), body.end()}});
  } else {
    // A cursor over the body alone keeps a record's parser from running into the next set. Bytes
    // it leaves unread are dropped without an error.
    core::ReadCursor inner(body);
    T record = TESSEL_TRY(T::decode(inner));
    return Value(std::in_place_index<I>, std::move(record));
  }
}

constexpr auto kDecoders = []<std::size_t... I>(std::index_sequence<I...>) {
  return std::array<core::DecodeResult<Value> (*)(core::Bytes), kAlternatives>{&decode_alternative<I>...};
}
(std::make_index_sequence<kAlternatives>{});

// Size without the type and length fields. Raw sets count their stored bytes, the others work out
// their own size.
std::size_t body_size(const Value& value) {
  return std::visit(
      [](const auto& set) -> std::size_t {
        if constexpr (kIsRaw<std::decay_t<decltype(set)>>)
          return set.body.size();
        else
          return set.size();
      },
      value);
}

// Two lowercase digits per byte with no separator: the bytes 1 and 255 give 01ff.
std::string hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  for (std::uint8_t b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

}  // namespace

// ---- CapabilitySet ----

std::uint16_t CapabilitySet::type() const { return kTypes[value.index()]; }

// Header included, which is also what the length field on the wire counts.
std::size_t CapabilitySet::size() const { return kHeaderSize + body_size(value); }

core::DecodeResult<CapabilitySet> CapabilitySet::decode(core::ReadCursor& c) {
  constexpr const char* ctx = "tessel_pdu::rdp::capability_sets::CapabilitySet::decode";
  TESSEL_TRY(core::require_remaining(ctx, c, kHeaderSize));
  const std::uint16_t type = c.read_u16();
  // The position found here doubles as the variant index: type 19 sits at position 4,
  // BitmapCacheRev2. An unknown type ends the decode instead of being skipped.
  const auto* known = std::ranges::find(kTypes, type);
  if (known == kTypes.end())
    return fail(core::unsupported_value_err<DecodeError>(
        ctx, "capabilitySetType", "invalid capability set type: " + std::to_string(type), c.pos()));
  const std::uint16_t length = c.read_u16();
  // The length covers the type and length fields too. A smaller value would make the subtraction
  // below wrap to a huge body size.
  if (length < kHeaderSize)
    return fail(core::invalid_field_err<DecodeError>(ctx, "len", "invalid capability set length", c.pos()));
  const std::size_t body_len = length - kHeaderSize;
  if (c.remaining() < body_len)
    return fail(core::not_enough_bytes_err<DecodeError>(ctx, c.remaining(), body_len, c.pos()));
  // Moves the outer cursor past the whole set, so the next one starts in the right place however
  // much of the body its decoder reads.
  const core::Bytes body = c.read_slice(body_len);

  // Rail and window list must match their fixed size exactly, so extra bytes are refused here
  // rather than dropped by the body decoder. The cursor is already past the body, and the error
  // gives no position.
  if (type == kRailType && length != CapabilitySet::kHeaderSize + capability_sets::Rail::kSize)
    return fail(core::invalid_field_err<DecodeError>(ctx, "len", "invalid RAIL capability set length", std::nullopt));
  if (type == kWindowListType && length != CapabilitySet::kHeaderSize + capability_sets::WindowList::kSize)
    return fail(
        core::invalid_field_err<DecodeError>(ctx, "len", "invalid window list capability set length", std::nullopt));

  const auto index = static_cast<std::size_t>(known - kTypes.begin());
  return CapabilitySet{TESSEL_TRY(kDecoders[index](body))};
}

core::EncodeResult<void> CapabilitySet::encode(core::WriteCursor& c) const {
  constexpr const char* ctx = "tessel_pdu::rdp::capability_sets::CapabilitySet::encode";
  // One check for header and body, which the unchecked writes of a raw set rely on.
  TESSEL_TRY(core::require_remaining(ctx, c, size()));
  c.write_u16(type());
  // Only raw bodies and codec lists can outgrow the 16-bit length; the other sets are fixed.
  auto length = core::try_narrow<std::uint16_t>(size());
  if (!length)
    return fail(
        core::invalid_field_err_with_source<EncodeError>(ctx, "len", "too many elements", c.pos(), length.error()));
  // The full size goes out, header included, matching what decode subtracts.
  c.write_u16(*length);
  return std::visit(
      [&](const auto& set) -> core::EncodeResult<void> {
        if constexpr (kIsRaw<std::decay_t<decltype(set)>>) {
          c.write_slice(set.body);
          return {};
        } else {
          return set.encode(c);
        }
      },
      value);
}

std::string CapabilitySet::debug() const {
  const char* name = kNames[value.index()];
  return std::visit(
      [&](const auto& set) -> std::string {
        if constexpr (kIsRaw<std::decay_t<decltype(set)>>)
          return fmt::format("{}([{}])", name, hex(set.body));
        else
          return fmt::format("{}({})", name, set.debug());
      },
      value);
}

// ---- DemandActive ----

std::size_t DemandActive::size() const {
  // encode makes its room check with this total, so the fixed part must account for two lengths,
  // the closing zero of the text, the count and the padding: 2 + 2 + 1 + 2 + 2 = 9 bytes.
  std::size_t total = source_descriptor.size() + kFixedSize;
  for (const CapabilitySet& set : capability_sets) total += set.size();
  return total;
}

core::DecodeResult<DemandActive> DemandActive::decode(core::ReadCursor& c) {
  constexpr const char* ctx = "tessel_pdu::rdp::capability_sets::DemandActive::decode";
  TESSEL_TRY(core::require_remaining(ctx, c, 4));
  const std::uint16_t descriptor_len = c.read_u16();
  c.advance(2);  // lengthCombinedCapabilities: the sets are counted, not measured
  if (c.remaining() < descriptor_len)
    return fail(core::not_enough_bytes_err<DecodeError>(ctx, c.remaining(), descriptor_len, c.pos()));
  DemandActive out;
  // A cursor of its own confines the text reader to the descriptor, and the outer cursor lands on
  // the count whatever the text contains.
  core::ReadCursor descriptor(c.read_slice(descriptor_len));
  out.source_descriptor = TESSEL_TRY(read_string_from_cursor(descriptor, StringEncoding::Utf8, false));

  TESSEL_TRY(core::require_remaining(ctx, c, 4));
  const std::uint16_t count = c.read_u16();
  c.advance(2);  // pad2Octets
  // The count comes from the input, so the reservation is capped by how many set headers could
  // still fit: with 40 bytes left and 4-byte headers, a count of 65535 reserves room for 10.
  out.capability_sets.reserve(std::min<std::size_t>(count, c.remaining() / CapabilitySet::kHeaderSize));
  // One set that fails to decode fails the whole PDU; no partial list is returned.
  for (std::uint16_t i = 0; i < count; ++i) out.capability_sets.push_back(TESSEL_TRY(CapabilitySet::decode(c)));
  return out;
}

core::EncodeResult<void> DemandActive::encode(core::WriteCursor& c) const {
  constexpr const char* ctx = "tessel_pdu::rdp::capability_sets::DemandActive::encode";
  TESSEL_TRY(core::require_remaining(ctx, c, size()));
  // Shared by the three narrowing checks below, which differ in the field they name. An error from
  // a later check leaves the fields already written in the output.
  auto too_many = [&](const char* field, tessel::error::IntConversionError e) {
    return fail(core::invalid_field_err_with_source<EncodeError>(ctx, field, "too many elements", c.pos(), e));
  };

  // The extra byte is the zero written after the text: "RDP" is announced as 4.
  auto descriptor_len = core::try_narrow<std::uint16_t>(source_descriptor.size() + 1);
  if (!descriptor_len) return too_many("sourceDescLen", descriptor_len.error());
  c.write_u16(*descriptor_len);

  std::size_t sets_size = 0;
  for (const CapabilitySet& set : capability_sets) sets_size += set.size();
  // The 4 stands for the count and padding that precede the sets, so sets of 24 and 8 bytes give
  // 36. decode skips this field, but a peer may rely on it.
  auto combined_len = core::try_narrow<std::uint16_t>(4 + sets_size);
  if (!combined_len) return too_many("combinedLen", combined_len.error());
  c.write_u16(*combined_len);

  // The text goes out without its own terminator, hence the separate zero byte that the length
  // above has counted.
  c.write_slice(core::Bytes(reinterpret_cast<const std::uint8_t*>(source_descriptor.data()), source_descriptor.size()));
  c.write_u8(0);

  auto count = core::try_narrow<std::uint16_t>(capability_sets.size());
  if (!count) return too_many("len", count.error());
  c.write_u16(*count);
  c.write_u16(0);  // pad2Octets
  for (const CapabilitySet& set : capability_sets) TESSEL_TRY(set.encode(c));
  return {};
}

std::string DemandActive::debug() const {
  std::string sets;
  // The separator is added once something precedes it, so the list neither starts nor ends with a
  // comma.
  for (const CapabilitySet& set : capability_sets) sets += (sets.empty() ? "" : ", ") + set.debug();
  return fmt::format("DemandActive {{ source_descriptor: \"{}\", capability_sets: [{}] }}", source_descriptor, sets);
}

// ---- ServerDemandActive and ClientConfirmActive ----

core::DecodeResult<ServerDemandActive> ServerDemandActive::decode(core::ReadCursor& c) {
  ServerDemandActive out{TESSEL_TRY(DemandActive::decode(c))};
  // The session id must be present although its value is dropped; encoding a decoded PDU again
  // puts 0 there.
  TESSEL_TRY(core::require_remaining("tessel_pdu::rdp::capability_sets::ServerDemandActive::decode", c, 4));
  c.advance(4);  // sessionId
  return out;
}

core::EncodeResult<void> ServerDemandActive::encode(core::WriteCursor& c) const {
  TESSEL_TRY(core::require_remaining("tessel_pdu::rdp::capability_sets::ServerDemandActive::encode", c, size()));
  TESSEL_TRY(pdu.encode(c));
  c.write_u32(0);  // sessionId
  return {};
}

std::string ServerDemandActive::debug() const { return fmt::format("ServerDemandActive {{ pdu: {} }}", pdu.debug()); }

core::DecodeResult<ClientConfirmActive> ClientConfirmActive::decode(core::ReadCursor& c) {
  TESSEL_TRY(core::require_remaining("tessel_pdu::rdp::capability_sets::ClientConfirmActive::decode", c, 2));
  ClientConfirmActive out;
  // The id stands before the shared body, whereas the server's extra field comes after it.
  out.originator_id = c.read_u16();
  out.pdu = TESSEL_TRY(DemandActive::decode(c));
  return out;
}

core::EncodeResult<void> ClientConfirmActive::encode(core::WriteCursor& c) const {
  // Checks the two bytes of the id; the body's encode checks its own room. If that fails, the id
  // has already been written.
  TESSEL_TRY(core::require_remaining("tessel_pdu::rdp::capability_sets::ClientConfirmActive::encode", c, 2));
  c.write_u16(originator_id);
  return pdu.encode(c);
}

std::string ClientConfirmActive::debug() const {
  // The width of 6 includes the 0x prefix, leaving four digits: 1002 prints as 0x03ea.
  return fmt::format("ClientConfirmActive {{ originator_id: {:#06x}, pdu: {} }}", originator_id, pdu.debug());
}

}  // namespace tessel::pdu
