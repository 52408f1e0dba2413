// Format List and Format List Response, and the formats they carry.
//
// A Format List keeps its encoded format data as received or built; the formats are read from it
// on demand (`get_formats`), because only the caller knows whether the negotiated capabilities
// ask for long or short names. Decoded data borrow from the received message until `into_owned`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tessel/cliprdr/pdu/header.hpp"
#include "tessel/pdu/error.hpp"
#include "tessel/pdu/maybe_owned.hpp"

namespace tessel::cliprdr {

struct ClipboardFormatId {
  std::uint32_t value = 0;

  static const ClipboardFormatId CF_TEXT;
  static const ClipboardFormatId CF_UNICODETEXT;

  bool operator==(const ClipboardFormatId&) const = default;
};
inline constexpr ClipboardFormatId ClipboardFormatId::CF_TEXT{1};
inline constexpr ClipboardFormatId ClipboardFormatId::CF_UNICODETEXT{13};

// The text name of a registered format.
struct ClipboardFormatName {
  std::string value;

  static ClipboardFormatName file_list() { return {"FileGroupDescriptorW"}; }
  static ClipboardFormatName file_contents() { return {"FileContents"}; }
  static ClipboardFormatName drop_effect() { return {"Preferred DropEffect"}; }

  bool operator==(const ClipboardFormatName&) const = default;
};

struct ClipboardFormat {
  ClipboardFormatId id;
  std::optional<ClipboardFormatName> name;  // none for standard formats

  // The same format with `name`; an empty name leaves the format without one.
  ClipboardFormat with_name(ClipboardFormatName name) &&;
  // The id and whether a name is present, with its length; never the name itself.
  std::string debug() const;
  bool operator==(const ClipboardFormat&) const = default;
};

std::string formats_debug(std::span<const ClipboardFormat> formats);

// CLIPRDR_FORMAT_LIST.
struct FormatList {
  static constexpr std::size_t kShortNameEntry = 36;
  static constexpr std::size_t kShortNameField = 32;

  bool ascii_names = false;          // CB_ASCII_NAMES: names are 8-bit (UTF-8) text
  pdu::MaybeOwnedBytes raw_formats;  // the encoded formats

  // Unicode names, long or short entries. Errors: none in practice (a short name too long for its
  // 32-byte field is cut at a character boundary to fit with its terminator).
  static EncodeResult<FormatList> new_unicode(std::span<const ClipboardFormat> formats, bool use_long_format);
  static EncodeResult<FormatList> new_with_names(std::span<const ClipboardFormat> formats, bool use_long_format,
                                                 bool ascii_names);

  // The formats, read as long or short entries. Long entries stop when fewer than 6 bytes are
  // left; short entries are data length / 36. Errors: a PduError of kind Decode whose cause is the
  // string reader's InvalidField when a name is not valid text.
  pdu::PduResult<std::vector<ClipboardFormat>> get_formats(bool use_long_format) const;

  // From the byte after msgType. Errors: NotEnoughBytes (6 for the header, then dataLen).
  static DecodeResult<FormatList> decode(core::ReadCursor& cursor);
  // Errors: InvalidField "dataLen", NotEnoughBytes.
  EncodeResult<void> encode(core::WriteCursor& cursor) const;
  const char* name() const { return "CLIPRDR_FORMAT_LIST"; }
  std::size_t size() const { return PartialHeader::kSize + raw_formats.size(); }
  FormatList into_owned() &&;
  std::string debug() const;
  bool operator==(const FormatList&) const = default;
};

// CLIPRDR_FORMAT_LIST_RESPONSE: msgFlags CB_RESPONSE_OK or CB_RESPONSE_FAIL, no body.
enum class FormatListResponse : std::uint8_t { Ok, Fail };

// From the byte after msgType. Errors: NotEnoughBytes (6), InvalidField "msgFlags" when the flags
// are neither exactly CB_RESPONSE_OK nor CB_RESPONSE_FAIL.
DecodeResult<FormatListResponse> decode_format_list_response(core::ReadCursor& cursor);
EncodeResult<void> encode_format_list_response(FormatListResponse response, core::WriteCursor& cursor);

}  // namespace tessel::cliprdr
