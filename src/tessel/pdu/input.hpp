// Slow-path input: the event list of an input PDU (TS_INPUT_PDU_DATA), carried in a share-data PDU.
#pragma once

#include <cstdint>
#include <variant>
#include <vector>

#include "tessel/core/cursor.hpp"
#include "tessel/core/error.hpp"
#include "tessel/pdu/input/mouse.hpp"
#include "tessel/pdu/input/mouse_rel.hpp"
#include "tessel/pdu/input/mouse_x.hpp"
#include "tessel/pdu/input/scan_code.hpp"
#include "tessel/pdu/input/sync.hpp"
#include "tessel/pdu/input/unicode.hpp"
#include "tessel/pdu/input/unused.hpp"

namespace tessel::pdu::input {

// TS_INPUT_EVENT. eventTime is dropped on reading and sent as 0.
struct InputEvent {
  // 4 bytes of time, 2 of type and 6 of body. The same 6 are assumed for every alternative, and
  // the list's size and its reservation while decoding are built on this number.
  static constexpr std::size_t ENCODED_SIZE = 12;

  // The alternative held stands for the event type; no separate code is stored that could disagree
  // with it.
  std::variant<SyncPdu, UnusedPdu, ScanCodePdu, UnicodePdu, MousePdu, MouseXPdu, MouseRelPdu> value;

  bool operator==(const InputEvent&) const = default;
  static core::DecodeResult<InputEvent> decode(core::ReadCursor& c);
  core::EncodeResult<void> encode(core::WriteCursor& c) const;
  const char* name() const { return "TS_INPUT_EVENT"; }
  std::size_t size() const { return ENCODED_SIZE; }
};

// TS_INPUT_PDU_DATA.
struct InputEventPdu {
  // Kept in wire order. More than 65535 events cannot be encoded, as the count is 16 bits wide.
  std::vector<InputEvent> events;

  bool operator==(const InputEventPdu&) const = default;
  static core::DecodeResult<InputEventPdu> decode(core::ReadCursor& c);
  core::EncodeResult<void> encode(core::WriteCursor& c) const;
  const char* name() const { return "TS_INPUT_PDU_DATA"; }
  // The count and padding take 4 bytes, so three events make 40.
  std::size_t size() const { return 4 + InputEvent::ENCODED_SIZE * events.size(); }
};

}  // namespace tessel::pdu::input
