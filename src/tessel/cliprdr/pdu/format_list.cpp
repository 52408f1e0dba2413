/*
 * Builds, reads and encodes the list of clipboard formats, and the flag-only answer to it. The
 * builders turn formats into one owned byte block in either the long layout (id and terminated
 * name, back to back) or the short one (fixed 36-byte entries), and `get_formats` walks that block
 * again. The block does not record its layout, so the reader must pass the same `use_long_format`
 * the bytes were built with. The name encoding does travel with the list, as `ascii_names` and its
 * header flag.
 */
#include "tessel/cliprdr/pdu/format_list.hpp"

#include <fmt/format.h>

#include "tessel/pdu/utils.hpp"

namespace tessel::cliprdr {
namespace {

using pdu::StringEncoding;

// Appends the low byte first: 0xC0FE becomes FE C0 00 00.
void append_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// The longest prefix of a UTF-8 text within `max` bytes that does not split a character.
std::string_view utf8_prefix(std::string_view text, std::size_t max) {
  if (text.size() <= max) return text;
  // `text[n]` is the first byte that would be dropped. While it is a continuation byte the cut
  // lies inside a character, so it moves back. With max 31 and a two-byte character at 30 and 31,
  // n goes from 31 to 30 and the whole character is left out.
  std::size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return text.substr(0, n);
}

}  // namespace

ClipboardFormat ClipboardFormat::with_name(ClipboardFormatName name) && {
  // An empty name is stored as no name, the same form `get_formats` gives, so formats compare
  // equal after a round trip.
  if (name.value.empty()) {
    this->name.reset();
  } else {
    this->name = std::move(name);
  }
  return std::move(*this);
}

std::string ClipboardFormat::debug() const {
  if (!name) return fmt::format("ClipboardFormat {{ id: {}, name: None }}", id.value);
  return fmt::format("ClipboardFormat {{ id: {}, name: <{} bytes> }}", id.value, name->value.size());
}

std::string formats_debug(std::span<const ClipboardFormat> formats) {
  std::string out = "[";
  for (const ClipboardFormat& f : formats) {
    if (out.size() > 1) out += ", ";
    out += f.debug();
  }
  return out + "]";
}

EncodeResult<FormatList> FormatList::new_unicode(std::span<const ClipboardFormat> formats, bool use_long_format) {
  return new_with_names(formats, use_long_format, false);
}

EncodeResult<FormatList> FormatList::new_with_names(std::span<const ClipboardFormat> formats, bool use_long_format,
                                                    bool ascii_names) {
  std::vector<std::uint8_t> data;
  if (use_long_format) {
    for (const ClipboardFormat& format : formats) {
      append_u32(data, format.id.value);
      // An unnamed format still gets a terminator, since the reader finds the next entry by it.
      // That makes the entry 6 bytes with UTF-16 names and 5 with 8-bit ones.
      const std::string_view name = format.name ? std::string_view(format.name->value) : std::string_view();
      if (ascii_names) {
        data.insert(data.end(), name.begin(), name.end());
        data.push_back(0);
      } else {
        const auto units = pdu::to_utf16_bytes(name);
        data.insert(data.end(), units.begin(), units.end());
        data.push_back(0);
        data.push_back(0);
      }
    }
  } else {
    // Each name is confined to its own 32-byte field: a longer one is cut at a character boundary
    // so that its terminator still fits.
    data.assign(kShortNameEntry * formats.size(), 0);
    for (std::size_t i = 0; i < formats.size(); ++i) {
      const ClipboardFormat& format = formats[i];
      // The cursor covers this entry alone, so a write cannot run into the next one.
      core::WriteCursor entry(core::MutBytes(data.data() + kShortNameEntry * i, kShortNameEntry));
      entry.write_u32(format.id.value);
      // The block was zero-filled, so a skipped name field already reads as an empty name.
      if (!format.name) continue;
      if (ascii_names) {
        // At most 31 bytes of text plus the one-byte terminator fill the 32-byte field.
        TESSEL_TRY(pdu::write_string_to_cursor(entry, utf8_prefix(format.name->value, kShortNameField - 1),
                                               StringEncoding::Utf8, true));
      } else {
        // The limit is 32 / 2 - 1 = 15 units, or 30 bytes. The last two bytes keep their zeros and
        // serve as the terminator.
        entry.write_slice(pdu::to_utf16_bytes_at_most(format.name->value, kShortNameField / 2 - 1));
      }
    }
  }
  return FormatList{ascii_names, pdu::MaybeOwnedBytes::owned(std::move(data))};
}

pdu::PduResult<std::vector<ClipboardFormat>> FormatList::get_formats(bool use_long_format) const {
  constexpr const char* kContext = "FormatList::get_formats";
  const StringEncoding encoding = ascii_names ? StringEncoding::Utf8 : StringEncoding::Utf16;
  const core::Bytes data = raw_formats.bytes();
  std::vector<ClipboardFormat> formats;
  auto add = [&](std::uint32_t id, std::string name) {
    ClipboardFormat format{ClipboardFormatId{id}, std::nullopt};
    if (!name.empty()) format.name = ClipboardFormatName{std::move(name)};
    formats.push_back(std::move(format));
  };
  if (use_long_format) {
    core::ReadCursor cursor(data);
    // Six bytes are an id and an empty UTF-16 name. The same limit holds for 8-bit names, where an
    // unnamed entry takes 5 bytes and is therefore not read when it comes last.
    while (cursor.remaining() >= 6) {
      const std::uint32_t id = cursor.read_u32();
      auto name = pdu::read_string_from_cursor(cursor, encoding, true);
      if (!name) return std::unexpected(pdu::pdu_decode_err(kContext, std::move(name).error()));
      add(id, std::move(*name));
    }
  } else {
    // An incomplete last entry is ignored: 73 bytes give two entries, and the odd byte is left.
    for (std::size_t at = 0; at + kShortNameEntry <= data.size(); at += kShortNameEntry) {
      core::ReadCursor entry(data.subspan(at, kShortNameEntry));
      const std::uint32_t id = entry.read_u32();
      auto name = pdu::decode_string(entry.read_slice(kShortNameField), encoding, true);
      // One unreadable name discards the formats gathered so far; no partial list is returned.
      if (!name) return std::unexpected(pdu::pdu_decode_err(kContext, std::move(name).error()));
      add(id, std::move(*name));
    }
  }
  return formats;
}

DecodeResult<FormatList> FormatList::decode(core::ReadCursor& cursor) {
  const PartialHeader header = TESSEL_TRY(PartialHeader::decode(cursor));
  TESSEL_TRY(core::require_remaining("FormatList::decode", cursor, header.data_length));
  return FormatList{(header.message_flags & kAsciiNames) != 0,
                    pdu::MaybeOwnedBytes::borrowed(cursor.read_slice(header.data_length))};
}

EncodeResult<void> FormatList::encode(core::WriteCursor& cursor) const {
  constexpr const char* kContext = "FormatList::encode";
  const std::uint32_t length = TESSEL_TRY(detail::data_length(kContext, raw_formats.size()));
  // Only the name-encoding flag is written, so other msgFlags bits of a decoded list are not kept.
  TESSEL_TRY((PartialHeader{ascii_names ? kAsciiNames : std::uint16_t{0}, length}.encode(cursor)));
  TESSEL_TRY(core::require_remaining(kContext, cursor, raw_formats.size()));
  cursor.write_slice(raw_formats.bytes());
  return {};
}

FormatList FormatList::into_owned() && { return FormatList{ascii_names, std::move(raw_formats).into_owned()}; }

std::string FormatList::debug() const {
  return fmt::format("FormatList {{ ascii_names: {}, raw_formats: <{} bytes> }}", ascii_names, raw_formats.size());
}

DecodeResult<FormatListResponse> decode_format_list_response(core::ReadCursor& cursor) {
  // Taken before the header is read, so that the error below reports where the header begins.
  const std::size_t at = cursor.pos();
  const PartialHeader header = TESSEL_TRY(PartialHeader::decode(cursor));
  // The flags are compared as a whole value, not bit by bit, so 0 and 3 are both rejected.
  switch (header.message_flags) {
    case kResponseOk:
      return FormatListResponse::Ok;
    case kResponseFail:
      return FormatListResponse::Fail;
    default:
      return core::fail(core::invalid_field_err<core::DecodeError>("FormatListResponse::decode", "msgFlags",
                                                                   "invalid format list message flags", at));
  }
}

EncodeResult<void> encode_format_list_response(FormatListResponse response, core::WriteCursor& cursor) {
  return PartialHeader{response == FormatListResponse::Ok ? kResponseOk : kResponseFail, 0}.encode(cursor);
}

}  // namespace tessel::cliprdr
