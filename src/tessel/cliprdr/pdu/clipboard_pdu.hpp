// One clipboard message: msgType and the body of its kind. Decoding starts at the first byte of a
// whole channel message; bytes after the body are left unread. Records that hold bytes borrow
// them from the decoded message until `into_owned`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <variant>

#include "tessel/cliprdr/pdu/capabilities.hpp"
#include "tessel/cliprdr/pdu/file_contents.hpp"
#include "tessel/cliprdr/pdu/file_list.hpp"
#include "tessel/cliprdr/pdu/format_data.hpp"
#include "tessel/cliprdr/pdu/format_list.hpp"
#include "tessel/cliprdr/pdu/header.hpp"
#include "tessel/cliprdr/pdu/lock.hpp"
#include "tessel/cliprdr/pdu/temporary_directory.hpp"

namespace tessel::cliprdr {

struct MonitorReady {
  bool operator==(const MonitorReady&) const = default;
};
struct LockClipdata {
  LockDataId id;
  bool operator==(const LockClipdata&) const = default;
};
struct UnlockClipdata {
  LockDataId id;
  bool operator==(const UnlockClipdata&) const = default;
};

struct ClipboardPdu {
  // In msgType order: the alternative at index i has msgType i + 1.
  using Value = std::variant<MonitorReady, FormatList, FormatListResponse, FormatDataRequest, FormatDataResponse,
                             ClientTemporaryDirectory, Capabilities, FileContentsRequest, FileContentsResponse,
                             LockClipdata, UnlockClipdata>;
  Value value;

  template <class T>
  requires(!std::is_same_v<std::decay_t<T>, ClipboardPdu>) ClipboardPdu(T v)  // NOLINT: implicit by design
      : value(std::move(v)) {}

  template <class T>
  const T* get() const {
    return std::get_if<T>(&value);
  }
  std::uint16_t message_type() const { return static_cast<std::uint16_t>(value.index() + 1); }

  // Errors: NotEnoughBytes (2 for msgType, then the body's); InvalidField "msgType" for a type
  // outside 1 to 11; the body decoder's errors.
  static DecodeResult<ClipboardPdu> decode(core::ReadCursor& cursor);
  // Errors: NotEnoughBytes (2, then the body's), the body encoder's errors.
  EncodeResult<void> encode(core::WriteCursor& cursor) const;
  const char* name() const { return "ClipboardPdu"; }
  std::size_t size() const;
  // The same message owning all its bytes.
  ClipboardPdu into_owned() &&;
  // The kind and its fields; lengths and counts in place of texts and data.
  std::string debug() const;
  bool operator==(const ClipboardPdu&) const = default;
};

}  // namespace tessel::cliprdr
