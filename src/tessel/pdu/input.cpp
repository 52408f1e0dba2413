/*
 * Converts the slow-path event list to and from bytes. The list has a 4-byte header with the
 * count, and each event a 6-byte header whose type code selects the body. Decoding turns the code
 * into one alternative of the variant, and encoding derives the code from the alternative held, so
 * the switch and the visitor must agree on the same codes. The first event that fails ends the
 * whole list with its error.
 */
#include "tessel/pdu/input.hpp"

#include <algorithm>

#include "tessel/core/int.hpp"

namespace tessel::pdu::input {

using core::DecodeError;
using core::DecodeResult;
using core::EncodeError;
using core::EncodeResult;

namespace {

constexpr std::uint16_t INPUT_EVENT_SYNC = 0x0000;
constexpr std::uint16_t INPUT_EVENT_UNUSED = 0x0002;
constexpr std::uint16_t INPUT_EVENT_SCANCODE = 0x0004;
constexpr std::uint16_t INPUT_EVENT_UNICODE = 0x0005;
constexpr std::uint16_t INPUT_EVENT_MOUSE = 0x8001;
constexpr std::uint16_t INPUT_EVENT_MOUSEX = 0x8002;
constexpr std::uint16_t INPUT_EVENT_MOUSEREL = 0x8004;

// Lifts the result of one body decoder into the variant; the type T picks the alternative. An
// error is passed on unchanged, so it keeps the context of the body that raised it.
template <class T>
DecodeResult<InputEvent> as_event(DecodeResult<T> r) {
  if (!r) return std::unexpected(std::move(r).error());
  return InputEvent{std::move(*r)};
}

}  // namespace

DecodeResult<InputEvent> InputEvent::decode(core::ReadCursor& c) {
  constexpr const char* ctx = "tessel_pdu::input::InputEvent::decode";
  // Covers the time and type fields only; the body is left to the decoder chosen below.
  TESSEL_TRY(core::require_remaining(ctx, c, 6));
  c.advance(4);  // eventTime
  switch (c.read_u16()) {
    case INPUT_EVENT_SYNC:
      return as_event(SyncPdu::decode(c));
    case INPUT_EVENT_UNUSED:
      return as_event(UnusedPdu::decode(c));
    case INPUT_EVENT_SCANCODE:
      return as_event(ScanCodePdu::decode(c));
    case INPUT_EVENT_UNICODE:
      return as_event(UnicodePdu::decode(c));
    case INPUT_EVENT_MOUSE:
      return as_event(MousePdu::decode(c));
    case INPUT_EVENT_MOUSEX:
      return as_event(MouseXPdu::decode(c));
    case INPUT_EVENT_MOUSEREL:
      return as_event(MouseRelPdu::decode(c));
    default:
      return core::fail(core::invalid_field_err<DecodeError>(ctx, "eventType", "invalid input event type", c.pos()));
  }
}

EncodeResult<void> InputEvent::encode(core::WriteCursor& c) const {
  TESSEL_TRY(core::require_remaining("tessel_pdu::input::InputEvent::encode", c, 6));
  // One overload per alternative and no catch-all, so a new alternative in the variant does not
  // compile until it is given a code here.
  struct {
    std::uint16_t operator()(const SyncPdu&) const { return INPUT_EVENT_SYNC; }
    std::uint16_t operator()(const UnusedPdu&) const { return INPUT_EVENT_UNUSED; }
    std::uint16_t operator()(const ScanCodePdu&) const { return INPUT_EVENT_SCANCODE; }
    std::uint16_t operator()(const UnicodePdu&) const { return INPUT_EVENT_UNICODE; }
    std::uint16_t operator()(const MousePdu&) const { return INPUT_EVENT_MOUSE; }
    std::uint16_t operator()(const MouseXPdu&) const { return INPUT_EVENT_MOUSEX; }
    std::uint16_t operator()(const MouseRelPdu&) const { return INPUT_EVENT_MOUSEREL; }
  } message_type;
  c.write_u32(0);  // eventTime
  c.write_u16(std::visit(message_type, value));
  return std::visit([&c](const auto& body) { return body.encode(c); }, value);
}

DecodeResult<InputEventPdu> InputEventPdu::decode(core::ReadCursor& c) {
  TESSEL_TRY(core::require_remaining("tessel_pdu::input::InputEventPdu::decode", c, 4));
  const std::uint16_t count = c.read_u16();
  c.advance(2);  // pad2Octets
  InputEventPdu pdu;
  // The count comes from the peer, so the reservation is capped by what the remaining bytes can
  // hold: a count of 65535 with 24 bytes left reserves 2 events. The loop still follows the count
  // and fails when the bytes run out.
  pdu.events.reserve(std::min<std::size_t>(count, c.remaining() / InputEvent::ENCODED_SIZE));
  for (std::uint16_t i = 0; i < count; ++i) pdu.events.push_back(TESSEL_TRY(InputEvent::decode(c)));
  return pdu;
}

EncodeResult<void> InputEventPdu::encode(core::WriteCursor& c) const {
  constexpr const char* ctx = "tessel_pdu::input::InputEventPdu::encode";
  TESSEL_TRY(core::require_remaining(ctx, c, size()));
  // Narrowed before anything is written. A plain cast would turn 65536 events into a count of 0
  // with all the events still behind it.
  auto count = core::try_narrow<std::uint16_t>(events.size());
  if (!count)
    return core::fail(core::invalid_field_err_with_source<EncodeError>(ctx, "input events count", "too many elements",
                                                                       c.pos(), count.error()));
  c.write_u16(*count);
  c.write_u16(0);  // pad2Octets
  for (const InputEvent& e : events) TESSEL_TRY(e.encode(c));
  return {};
}

}  // namespace tessel::pdu::input
