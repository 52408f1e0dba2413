/*
 * Encodes fast-path input: a compact header followed by the events. FastPathInput::create limits
 * the event count, and encode then derives the header from the events, writes it and appends each
 * event. Sizes are worked out before anything is written, because the header holds the length of
 * the whole PDU and its own width depends on that length. The size and encode methods must
 * therefore stay in step.
 */
#include "tessel/pdu/input/fast_path.hpp"

#include <numeric>

#include "tessel/core/int.hpp"

namespace tessel::pdu::input {

using core::EncodeError;
using core::EncodeResult;

namespace {

// eventCode values (bits 5-7 of the event header).
constexpr std::uint8_t FASTPATH_INPUT_EVENT_SCANCODE = 0;
constexpr std::uint8_t FASTPATH_INPUT_EVENT_MOUSE = 1;
constexpr std::uint8_t FASTPATH_INPUT_EVENT_MOUSEX = 2;
constexpr std::uint8_t FASTPATH_INPUT_EVENT_SYNC = 3;
constexpr std::uint8_t FASTPATH_INPUT_EVENT_UNICODE = 4;
constexpr std::uint8_t FASTPATH_INPUT_EVENT_RELMOUSE = 5;
constexpr std::uint8_t FASTPATH_INPUT_EVENT_QOE_TIMESTAMP = 6;

// The mask keeps flags from spilling into the code. Code 4 with flag 1 gives 0x81.
constexpr std::uint8_t event_header(std::uint8_t code, std::uint8_t flags) {
  return static_cast<std::uint8_t>((code << 5) | (flags & 0x1F));
}

// The length field takes one byte when the whole PDU, counted with a one-byte length, fits 127.
constexpr std::size_t length_width(std::size_t extra, std::size_t data_length) {
  // The 2 stands for the first byte and a one-byte length. With no extra byte, 125 data bytes make
  // 127 and fit; 126 make 128, so the length takes two bytes and the PDU grows to 129.
  return 2 + extra + data_length <= 0x7F ? 1 : 2;
}

// The two-byte length keeps its top bit as the marker, leaving 15 bits.
constexpr std::size_t MAX_PDU_LENGTH = 0x7FFF;

}  // namespace

// Counts the header byte and the body. These numbers feed the PDU length, so each must equal what
// the matching overload in encode writes.
std::size_t FastPathInputEvent::size() const {
  struct {
    std::size_t operator()(const KeyboardEvent&) const { return 2; }
    std::size_t operator()(const UnicodeKeyboardEvent&) const { return 3; }
    std::size_t operator()(const MousePdu&) const { return 7; }
    std::size_t operator()(const MouseXPdu&) const { return 7; }
    std::size_t operator()(const MouseRelPdu&) const { return 7; }
    std::size_t operator()(const QoeEvent&) const { return 5; }
    std::size_t operator()(const SyncEvent&) const { return 1; }
  } sizes;
  return std::visit(sizes, value);
}

EncodeResult<void> FastPathInputEvent::encode(core::WriteCursor& c) const {
  TESSEL_TRY(core::require_remaining("tessel_pdu::input::fast_path::FastPathInputEvent::encode", c, size()));
  // The visitor is handed only the event, so it carries the cursor as a reference.
  struct {
    core::WriteCursor& c;
    EncodeResult<void> operator()(const KeyboardEvent& e) const {
      c.write_u8(event_header(FASTPATH_INPUT_EVENT_SCANCODE, e.flags.bits));
      c.write_u8(e.scancode);
      return {};
    }
    EncodeResult<void> operator()(const UnicodeKeyboardEvent& e) const {
      c.write_u8(event_header(FASTPATH_INPUT_EVENT_UNICODE, e.flags.bits));
      c.write_u16(e.code_unit);
      return {};
    }
    EncodeResult<void> operator()(const MousePdu& e) const {
      // The slow-path mouse body is reused whole behind the one-byte header, whose flag bits stay
      // zero. The other two pointer events do the same.
      c.write_u8(event_header(FASTPATH_INPUT_EVENT_MOUSE, 0));
      return e.encode(c);
    }
    EncodeResult<void> operator()(const MouseXPdu& e) const {
      c.write_u8(event_header(FASTPATH_INPUT_EVENT_MOUSEX, 0));
      return e.encode(c);
    }
    EncodeResult<void> operator()(const MouseRelPdu& e) const {
      c.write_u8(event_header(FASTPATH_INPUT_EVENT_RELMOUSE, 0));
      return e.encode(c);
    }
    EncodeResult<void> operator()(const QoeEvent& e) const {
      c.write_u8(event_header(FASTPATH_INPUT_EVENT_QOE_TIMESTAMP, 0));
      c.write_u32(e.timestamp);
      return {};
    }
    EncodeResult<void> operator()(const SyncEvent& e) const {
      // A sync event is its header byte alone; the flags are all it carries.
      c.write_u8(event_header(FASTPATH_INPUT_EVENT_SYNC, e.flags.bits));
      return {};
    }
  } writer{c};
  return std::visit(writer, value);
}

std::size_t FastPathInputHeader::size() const {
  // Up to 15 events fit the four count bits of the first byte; more need a byte of their own. That
  // byte also counts towards the length: 125 data bytes with 16 events make 128 and push the
  // length to two bytes.
  const std::size_t extra = num_events > 15 ? 1 : 0;
  return 1 + length_width(extra, data_length) + extra;
}

EncodeResult<void> FastPathInputHeader::encode(core::WriteCursor& c) const {
  constexpr const char* ctx = "tessel_pdu::input::fast_path::FastPathInputHeader::encode";
  TESSEL_TRY(core::require_remaining(ctx, c, size()));
  const std::size_t extra = num_events > 15 ? 1 : 0;
  const std::size_t width = length_width(extra, data_length);

  std::uint8_t first = static_cast<std::uint8_t>((flags & 0x03) << 6);  // action 0: fast-path
  // Above 15 the four bits stay zero, which tells the reader that a count byte follows the length.
  // Three events with no flags give 0x0C.
  if (num_events <= 15) first |= static_cast<std::uint8_t>(num_events << 2);
  c.write_u8(first);

  const std::size_t length = pdu_size();
  // The first byte is already written at this point, so output from a failed call must be
  // discarded.
  if (length > MAX_PDU_LENGTH)
    return core::fail(core::invalid_field_err_with_source<EncodeError>(ctx, "len", "too many elements", c.pos(),
                                                                       error::IntConversionError{}));
  if (width == 1) {
    c.write_u8(static_cast<std::uint8_t>(length));
  } else {
    // Big-endian, so that the marker bit lands in the first length byte, where the reader looks
    // for it. A length of 300 (0x012C) is written as 81 2C.
    c.write_u16_be(static_cast<std::uint16_t>(length | 0x8000));
  }
  if (extra != 0) c.write_u8(num_events);
  return {};
}

// An empty list is refused, because a count of zero in the header already means that the count
// byte follows. The error has no offset since no cursor is involved.
core::DecodeResult<FastPathInput> FastPathInput::create(std::vector<FastPathInputEvent> events) {
  if (events.empty() || events.size() > MAX_EVENTS)
    return core::fail(core::invalid_field_err<core::DecodeError>(
        "tessel_pdu::input::fast_path::FastPathInput::new", "nEvents", "invalid number of input events", std::nullopt));
  return FastPathInput(std::move(events));
}

// Computed afresh from the events on each call, so the length and count cannot fall out of step
// with the list.
FastPathInputHeader FastPathInput::header() const {
  const std::size_t data_length =
      std::accumulate(events_.begin(), events_.end(), std::size_t{0},
                      [](std::size_t sum, const FastPathInputEvent& e) { return sum + e.size(); });
  // `create` keeps the count within 1..255; a moved-from input is empty.
  return FastPathInputHeader{data_length, 0, static_cast<std::uint8_t>(events_.size())};
}

std::size_t FastPathInput::size() const { return header().pdu_size(); }

EncodeResult<void> FastPathInput::encode(core::WriteCursor& c) const {
  constexpr const char* ctx = "tessel_pdu::input::fast_path::FastPathInput::encode";
  const FastPathInputHeader h = header();
  TESSEL_TRY(core::require_remaining(ctx, c, h.pdu_size()));
  // Reached only by an input whose events were moved away. Stopping here keeps a zero count from
  // being written.
  if (events_.empty()) return core::fail(core::other_err<EncodeError>(ctx, "Empty fast-path input"));
  TESSEL_TRY(h.encode(c));
  for (const FastPathInputEvent& e : events_) TESSEL_TRY(e.encode(c));
  return {};
}

}  // namespace tessel::pdu::input
