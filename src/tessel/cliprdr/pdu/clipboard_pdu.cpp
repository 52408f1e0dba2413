/*
 * Dispatches a clipboard message to the code of its kind, in both directions. Decoding reads
 * msgType and picks the body decoder, while encoding, size, ownership and debug text visit the
 * variant and branch at compile time on the type held. The extra branches cater for kinds without
 * methods of their own, such as MonitorReady, the format list response and the two lock messages.
 * encode() and size() have to agree on each kind, or a buffer sized by one does not fit the bytes
 * written by the other.
 */
#include "tessel/cliprdr/pdu/clipboard_pdu.hpp"

#include <fmt/format.h>

namespace tessel::cliprdr {

DecodeResult<ClipboardPdu> ClipboardPdu::decode(core::ReadCursor& cursor) {
  TESSEL_TRY(core::require_remaining("ClipboardPdu::decode", cursor, 2));
  // Kept from before the read, so that an unknown type is reported at msgType and not after it.
  const std::size_t at = cursor.pos();
  switch (cursor.read_u16()) {
    case 1:
      // No body is read for this kind, but the header still has to be consumed; its flags and
      // length are dropped.
      TESSEL_TRY(PartialHeader::decode(cursor));
      return ClipboardPdu(MonitorReady{});
    case 2:
      return ClipboardPdu(TESSEL_TRY(FormatList::decode(cursor)));
    case 3:
      return ClipboardPdu(TESSEL_TRY(decode_format_list_response(cursor)));
    case 4:
      return ClipboardPdu(TESSEL_TRY(FormatDataRequest::decode(cursor)));
    case 5:
      return ClipboardPdu(TESSEL_TRY(FormatDataResponse::decode(cursor)));
    case 6:
      return ClipboardPdu(TESSEL_TRY(ClientTemporaryDirectory::decode(cursor)));
    case 7:
      return ClipboardPdu(TESSEL_TRY(Capabilities::decode(cursor)));
    case 8:
      return ClipboardPdu(TESSEL_TRY(FileContentsRequest::decode(cursor)));
    case 9:
      return ClipboardPdu(TESSEL_TRY(FileContentsResponse::decode(cursor)));
    case 10:
      // Lock and unlock share one body, a LockDataId, so the wrapper type alone keeps them apart
      // and later gives back 10 or 11.
      return ClipboardPdu(LockClipdata{TESSEL_TRY(LockDataId::decode(cursor))});
    case 11:
      return ClipboardPdu(UnlockClipdata{TESSEL_TRY(LockDataId::decode(cursor))});
    default:
      return core::fail(core::invalid_field_err<core::DecodeError>("ClipboardPdu::decode", "msgType",
                                                                   "unknown clipboard PDU type", at));
  }
}

EncodeResult<void> ClipboardPdu::encode(core::WriteCursor& cursor) const {
  TESSEL_TRY(core::require_remaining("ClipboardPdu::encode", cursor, 2));
  // Comes from the variant index, so reordering the alternatives would change the wire value:
  // LockClipdata at index 9 gives 10, which must match its case in decode().
  cursor.write_u16(message_type());
  // The body is checked for room separately, so a failure here leaves msgType already written; the
  // output counts only on success.
  return std::visit(
      [&](const auto& body) -> EncodeResult<void> {
        using T = std::decay_t<decltype(body)>;
        if constexpr (std::is_same_v<T, MonitorReady>) {
          return PartialHeader{0, 0}.encode(cursor);
        } else if constexpr (std::is_same_v<T, FormatListResponse>) {
          return encode_format_list_response(body, cursor);
        } else if constexpr (std::is_same_v<T, LockClipdata> || std::is_same_v<T, UnlockClipdata>) {
          return body.id.encode(cursor);
        } else {
          return body.encode(cursor);
        }
      },
      value);
}

std::size_t ClipboardPdu::size() const {
  return 2 + std::visit(
                 [](const auto& body) -> std::size_t {
                   using T = std::decay_t<decltype(body)>;
                   // Both count as msgType and header alone, 2 + 6 = 8 bytes.
                   if constexpr (std::is_same_v<T, MonitorReady> || std::is_same_v<T, FormatListResponse>) {
                     return PartialHeader::kSize;
                   } else if constexpr (std::is_same_v<T, LockClipdata> || std::is_same_v<T, UnlockClipdata>) {
                     return body.id.size();
                   } else {
                     return body.size();
                   }
                 },
                 value);
}

ClipboardPdu ClipboardPdu::into_owned() && {
  return std::visit(
      [](auto&& body) -> ClipboardPdu {
        using T = std::decay_t<decltype(body)>;
        // These four may hold bytes borrowed from the decoded message; the other kinds are moved
        // as they are. A new kind that borrows has to be added here, or its data would dangle once
        // the message buffer is gone.
        if constexpr (std::is_same_v<T, FormatList> || std::is_same_v<T, FormatDataResponse> ||
                      std::is_same_v<T, ClientTemporaryDirectory> || std::is_same_v<T, FileContentsResponse>) {
          return ClipboardPdu(std::move(body).into_owned());
        } else {
          return ClipboardPdu(std::move(body));
        }
      },
      std::move(value));
}

std::string ClipboardPdu::debug() const {
  return std::visit(
      [](const auto& body) -> std::string {
        using T = std::decay_t<decltype(body)>;
        if constexpr (std::is_same_v<T, MonitorReady>) {
          return "MonitorReady";
        } else if constexpr (std::is_same_v<T, FormatListResponse>) {
          return body == FormatListResponse::Ok ? "FormatListResponse(Ok)" : "FormatListResponse(Fail)";
        } else if constexpr (std::is_same_v<T, ClientTemporaryDirectory>) {
          // Gives the kind alone, so that nothing of the content reaches a log.
          return "TemporaryDirectory";
        } else if constexpr (std::is_same_v<T, LockClipdata>) {
          return fmt::format("LockClipdata({})", body.id.value);
        } else if constexpr (std::is_same_v<T, UnlockClipdata>) {
          return fmt::format("UnlockClipdata({})", body.id.value);
        } else {
          return body.debug();
        }
      },
      value);
}

}  // namespace tessel::cliprdr
