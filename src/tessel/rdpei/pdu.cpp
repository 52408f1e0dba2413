/*
 * Turns the bytes of touch and pen input PDUs into typed records and back. Decoding normally
 * enters at RdpeiPdu::decode, which cuts one PDU out of the cursor by its length and passes it,
 * header included, to the decoder for its event id; each record decoder reads the header again, so
 * it also works on its own. Touch and pen events share the templates in the unnamed namespace,
 * which walk event, frame and contact in wire order. Encoding follows the same order, but the
 * header carries the total length, so sizes are computed before anything is written and every size
 * method has to agree byte for byte with its encode. The cursor is the only state passed along,
 * and the first error ends the call.
 */
#include "tessel/rdpei/pdu.hpp"

#include <limits>

#include "tessel/core/overloaded.hpp"

namespace tessel::rdpei {
namespace {

using core::DecodeError;
using core::EncodeError;

// Smallest encoded frame (count and offset) and contact (id, fieldsPresent, x, y, flags): a list
// never reserves more than the remaining bytes could hold.
constexpr std::size_t kMinFrameSize = 2;
// Both minimums serve only as divisors that cap a reserve. They must not exceed the true smallest
// encoding, or the reserve would fall short of what valid input can hold.
constexpr std::size_t kMinContactSize = 5;

// Accepts exactly the enumerators of RdpInputEventId; 7 lies inside the range but has no
// enumerator. A new event id has to be added here as well as in the enum, or its header is refused
// before any record decoder runs.
bool known_event_id(std::uint16_t id) { return (id >= 1 && id <= 6) || id == 8; }

// Reads four bytes without checking for them, so callers must call require_remaining first.
// ScReadyPdu::decode does so for the version alone, CsReadyPdu::decode for its whole body.
core::DecodeResult<RdpInputProtocolVersion> decode_version(const char* context, core::ReadCursor& cursor) {
  // Taken before the read, so that the error points at the first byte of the version and not past
  // it.
  const std::size_t at = cursor.pos();
  const std::uint32_t v = cursor.read_u32();
  // The enum has a fixed underlying type, so casting an unlisted value is well defined; it matches
  // no case and falls through to the error.
  switch (static_cast<RdpInputProtocolVersion>(v)) {
    case RdpInputProtocolVersion::V100:
    case RdpInputProtocolVersion::V101:
    case RdpInputProtocolVersion::V200:
    case RdpInputProtocolVersion::V300:
      return static_cast<RdpInputProtocolVersion>(v);
  }
  return std::unexpected(
      core::invalid_field_err<DecodeError>(context, "protocolVersion", "unknown RDPINPUT protocol version", at));
}

// Reads the header of a record and checks that it is one of `ids`.
core::DecodeResult<RdpInputHeader> record_header(const char* context, core::ReadCursor& cursor,
                                                 std::initializer_list<RdpInputEventId> ids, const char* expected) {
  const std::size_t at = cursor.pos();
  // An unknown id already fails inside RdpInputHeader::decode. The loop below deals with ids that
  // are known but belong to another record.
  const RdpInputHeader header = TESSEL_TRY(RdpInputHeader::decode(cursor));
  for (RdpInputEventId id : ids)
    if (header.event_id == id) return header;
  return std::unexpected(core::invalid_field_err<DecodeError>(context, "eventId", expected, at));
}

// The length is the whole PDU including these six bytes, as the decoder expects. It is narrowed to
// 32 bits without a check: the fixed-size records pass small numbers, and encode_event tests its
// sum beforehand.
core::EncodeResult<void> write_header(const char* context, core::WriteCursor& cursor, RdpInputEventId id,
                                      std::size_t length) {
  // Covers the header only. The body needs its own check, and if that one fails the header has
  // already been written.
  TESSEL_TRY(core::require_remaining(context, cursor, kRdpInputHeaderSize));
  cursor.write_u16(static_cast<std::uint16_t>(id));
  cursor.write_u32(static_cast<std::uint32_t>(length));
  return {};
}

// Bytes a count takes in the TwoByteUnsigned form: 0x7F needs one, 0x80 needs two. It takes the
// full size_t so that a long list is not narrowed while being measured; a count too large for the
// form still yields 2 here and is refused later by put_count.
std::size_t count_size(std::size_t n) { return n < 0x80 ? 1 : 2; }

// Writes one variable-length value named `field`; a value outside the form's range fails with
// kind Other named after the field, caused by the form's range error.
template <class V, class T>
core::EncodeResult<void> put(const char* context, const char* field, core::WriteCursor& cursor, T value) {
  auto v = V::make(value);
  if (!v) return std::unexpected(core::other_err_with_source<EncodeError>(context, field, std::move(v).error()));
  return v->encode(cursor);
}

// Called only after the field's bit was found set, so an absent value is an error and not a field
// to leave out.
template <class V, class T>
core::EncodeResult<void> put_optional(const char* context, const char* field, core::WriteCursor& cursor,
                                      const std::optional<T>& value) {
  if (!value) return std::unexpected(core::invalid_field_err<EncodeError>(context, field, "missing", cursor.pos()));
  return put<V>(context, field, cursor, *value);
}

// Size of a field that depends on a fieldsPresent bit. With the bit clear it is 0, even if a value
// is held. A flagged but absent value counts as 1 byte, so that size methods can return a number
// without failing; the encode that follows reports the field as missing.
template <class V, class T>
std::size_t optional_size(bool flagged, const std::optional<T>& value) {
  if (!flagged) return 0;
  return value ? V::size_of(*value) : 1;
}

// A frame or contact count: at most 0xFFFF in memory, 0x7FFF on the wire.
core::EncodeResult<void> put_count(const char* context, const char* field, core::WriteCursor& cursor, std::size_t n) {
  // Must come before the cast to 16 bits, which would otherwise turn 0x10005 elements into a count
  // of 5. Counts from 0x8000 to 0xFFFF pass this test and are refused by the range check in put.
  if (n > 0xFFFF)
    return std::unexpected(core::invalid_field_err<EncodeError>(context, field, "too many elements", cursor.pos()));
  return put<TwoByteUnsigned>(context, field, cursor, static_cast<std::uint16_t>(n));
}

// The frames of a touch or pen event, contacts decoded by `Contact`.
template <class Frame, class Contact>
core::DecodeResult<Frame> decode_frame(core::ReadCursor& cursor) {
  const std::uint16_t count = TESSEL_TRY(TwoByteUnsigned::decode(cursor)).value;
  Frame frame;
  frame.frame_offset = TESSEL_TRY(EightByteUnsigned::decode(cursor)).value;
  // The count comes from the input and is not yet backed by data, so the reserve is capped. A
  // count of 1000 with 50 bytes left reserves 50 / 5 = 10 contacts; the loop then fails when the
  // bytes run out.
  frame.contacts.reserve(std::min<std::size_t>(count, cursor.remaining() / kMinContactSize));
  for (std::uint16_t i = 0; i < count; ++i) frame.contacts.push_back(TESSEL_TRY(Contact::decode(cursor)));
  return frame;
}

// Writes count, offset, then contacts, the order decode_frame reads them in. An empty contact list
// is valid and gives a frame of just count and offset.
template <class Frame>
core::EncodeResult<void> encode_frame(const char* context, const Frame& frame, core::WriteCursor& cursor) {
  TESSEL_TRY(put_count(context, "contactCount", cursor, frame.contacts.size()));
  TESSEL_TRY(put<EightByteUnsigned>(context, "frameOffset", cursor, frame.frame_offset));
  for (const auto& contact : frame.contacts) TESSEL_TRY(contact.encode(cursor));
  return {};
}

// Mirrors encode_frame term by term; a field added there has to be added here, or the pduLength
// written by encode_event will be wrong.
template <class Frame>
std::size_t frame_size(const Frame& frame) {
  std::size_t n = count_size(frame.contacts.size()) + EightByteUnsigned::size_of(frame.frame_offset);
  for (const auto& contact : frame.contacts) n += contact.size();
  return n;
}

// Shared by touch and pen events. The header's length is not consulted here: how far this reads is
// decided by the counts alone. The limit to pduLength comes from RdpeiPdu::decode, which passes a
// slice of just that many bytes.
template <class Event, class Frame>
core::DecodeResult<Event> decode_event(const char* context, core::ReadCursor& cursor, RdpInputEventId id,
                                       const char* expected) {
  TESSEL_TRY(record_header(context, cursor, {id}, expected));
  Event event;
  event.encode_time = TESSEL_TRY(FourByteUnsigned::decode(cursor)).value;
  const std::uint16_t count = TESSEL_TRY(TwoByteUnsigned::decode(cursor)).value;
  // Same cap as in decode_frame, with the smaller frame minimum: 10 bytes left reserve at most 5
  // frames whatever the count says.
  event.frames.reserve(std::min<std::size_t>(count, cursor.remaining() / kMinFrameSize));
  for (std::uint16_t i = 0; i < count; ++i) event.frames.push_back(TESSEL_TRY(Frame::decode(cursor)));
  return event;
}

// Everything after the header: encode time, frame count and frames. encode_event adds the header
// size to it.
template <class Event>
std::size_t event_payload_size(const Event& event) {
  std::size_t n = FourByteUnsigned::size_of(event.encode_time) + count_size(event.frames.size());
  for (const auto& frame : event.frames) n += frame.size();
  return n;
}

template <class Event>
core::EncodeResult<void> encode_event(const char* context, const Event& event, RdpInputEventId id,
                                      core::WriteCursor& cursor) {
  // The length precedes the data on the wire, so all frames and contacts are measured before the
  // first byte goes out.
  const std::size_t length = kRdpInputHeaderSize + event.payload_size();
  // Checked before write_header narrows the length, so an oversized event fails with nothing
  // written. Errors in the steps after the header leave the bytes written so far in place, so a
  // caller has to discard the output of a failed encode.
  if (length > std::numeric_limits<std::uint32_t>::max())
    return std::unexpected(core::invalid_field_err_with_source<EncodeError>(
        context, "pduLength", "out of range integral type conversion", cursor.pos(), error::IntConversionError{}));
  TESSEL_TRY(write_header(context, cursor, id, length));
  TESSEL_TRY(put<FourByteUnsigned>(context, "encodeTime", cursor, event.encode_time));
  TESSEL_TRY(put_count(context, "frameCount", cursor, event.frames.size()));
  for (const auto& frame : event.frames) TESSEL_TRY(frame.encode(cursor));
  return {};
}

}  // namespace

core::DecodeResult<RdpInputHeader> RdpInputHeader::decode(core::ReadCursor& cursor) {
  constexpr const char* kContext = "RdpInputHeader::decode";
  TESSEL_TRY(core::require_remaining(kContext, cursor, kRdpInputHeaderSize));
  // Start of the id. The length field begins two bytes later, hence at + 2 in its error.
  const std::size_t at = cursor.pos();
  const std::uint16_t id = cursor.read_u16();
  // Checked before the length is read, so a header with both fields wrong is reported for its id.
  // It also ensures that the cast at the end yields a declared enumerator.
  if (!known_event_id(id))
    return std::unexpected(core::invalid_field_err<DecodeError>(kContext, "eventId", "unknown RDPINPUT event id", at));
  const std::uint32_t length = cursor.read_u32();
  // The length counts the header itself, so 6 is the smallest valid value and means an empty body.
  // Whether that many bytes really follow is left to the caller.
  if (length < kRdpInputHeaderSize)
    return std::unexpected(
        core::invalid_field_err<DecodeError>(kContext, "pduLength", "less than header size", at + 2));
  return RdpInputHeader{static_cast<RdpInputEventId>(id), length};
}

core::DecodeResult<ScReadyPdu> ScReadyPdu::decode(core::ReadCursor& cursor) {
  constexpr const char* kContext = "ScReadyPdu::decode";
  const RdpInputHeader header =
      TESSEL_TRY(record_header(kContext, cursor, {RdpInputEventId::ScReady}, "expected EVENTID_SC_READY"));
  // Meets the precondition of decode_version. Inside a slice from RdpeiPdu::decode, a pduLength of
  // 6 to 9 fails here for lack of bytes.
  TESSEL_TRY(core::require_remaining(kContext, cursor, 4));
  ScReadyPdu pdu;
  pdu.protocol_version = TESSEL_TRY(decode_version(kContext, cursor));
  // The features field is optional and only the length tells whether it is there: 6 header + 4
  // version + 4 features = 14. With a length of 10 to 13 the optional stays empty.
  if (header.pdu_length >= 14) {
    TESSEL_TRY(core::require_remaining(kContext, cursor, 4));
    // Undeclared bits are dropped. A field that is present but zero still sets the optional, so it
    // stays distinct from an absent one and encodes to 14 bytes again.
    pdu.supported_features = ScReadyFeatures(cursor.read_u32() & ScReadyFeatures::MULTIPEN_INJECTION_SUPPORTED.bits);
  }
  return pdu;
}

core::EncodeResult<void> ScReadyPdu::encode(core::WriteCursor& cursor) const {
  constexpr const char* kContext = "ScReadyPdu::encode";
  TESSEL_TRY(write_header(kContext, cursor, RdpInputEventId::ScReady, size()));
  // What is left after the header: 4 bytes, or 8 with features. It covers both writes below.
  TESSEL_TRY(core::require_remaining(kContext, cursor, size() - kRdpInputHeaderSize));
  cursor.write_u32(static_cast<std::uint32_t>(protocol_version));
  if (supported_features) cursor.write_u32(supported_features->bits);
  return {};
}

core::DecodeResult<CsReadyPdu> CsReadyPdu::decode(core::ReadCursor& cursor) {
  constexpr const char* kContext = "CsReadyPdu::decode";
  TESSEL_TRY(record_header(kContext, cursor, {RdpInputEventId::CsReady}, "expected EVENTID_CS_READY"));
  // One check for the whole body, 4 flags + 4 version + 2 contacts = 10, so the reads below need
  // none of their own.
  TESSEL_TRY(core::require_remaining(kContext, cursor, 10));
  CsReadyPdu pdu;
  // Keeps the three bits declared in CsReadyFlags and drops the rest.
  pdu.flags = CsReadyFlags(cursor.read_u32() & 0x7);
  pdu.protocol_version = TESSEL_TRY(decode_version(kContext, cursor));
  pdu.max_touch_contacts = cursor.read_u16();
  return pdu;
}

core::EncodeResult<void> CsReadyPdu::encode(core::WriteCursor& cursor) const {
  constexpr const char* kContext = "CsReadyPdu::encode";
  TESSEL_TRY(write_header(kContext, cursor, RdpInputEventId::CsReady, size()));
  TESSEL_TRY(core::require_remaining(kContext, cursor, 10));
  cursor.write_u32(flags.bits);
  cursor.write_u32(static_cast<std::uint32_t>(protocol_version));
  cursor.write_u16(max_touch_contacts);
  return {};
}

core::DecodeResult<TouchContact> TouchContact::decode(core::ReadCursor& cursor) {
  // Only the id is a plain read that needs its byte checked here; the later fields go through the
  // variable-length forms, whose decode returns its own error.
  TESSEL_TRY(core::require_remaining("TouchContact::decode", cursor, 1));
  TouchContact c;
  c.contact_id = cursor.read_u8();
  // Masked to the three declared fields before the bits are used, since they decide what is read
  // next. The optional fields follow in bit order, rectangle, orientation, pressure, and encode
  // must keep that order.
  c.fields_present = TouchContactFields(TESSEL_TRY(TwoByteUnsigned::decode(cursor)).value & 0x7);
  c.x = TESSEL_TRY(FourByteSigned::decode(cursor)).value;
  c.y = TESSEL_TRY(FourByteSigned::decode(cursor)).value;
  c.contact_flags = ContactFlags(TESSEL_TRY(FourByteUnsigned::decode(cursor)).value & 0x3F);
  if (c.fields_present.contains(TouchContactFields::CONTACT_RECT)) {
    c.contact_rect_left = TESSEL_TRY(TwoByteSigned::decode(cursor)).value;
    c.contact_rect_top = TESSEL_TRY(TwoByteSigned::decode(cursor)).value;
    c.contact_rect_right = TESSEL_TRY(TwoByteSigned::decode(cursor)).value;
    c.contact_rect_bottom = TESSEL_TRY(TwoByteSigned::decode(cursor)).value;
  }
  if (c.fields_present.contains(TouchContactFields::ORIENTATION))
    c.orientation = TESSEL_TRY(FourByteUnsigned::decode(cursor)).value;
  if (c.fields_present.contains(TouchContactFields::PRESSURE))
    c.pressure = TESSEL_TRY(FourByteUnsigned::decode(cursor)).value;
  return c;
}

// Has to match encode field for field, because enclosing frames and events add it into pduLength.
// With no optional field flagged and each form taking a single byte, the sum is 1 + 1 + 1 + 1 + 1
// = 5, which is kMinContactSize.
std::size_t TouchContact::size() const {
  const bool rect = fields_present.contains(TouchContactFields::CONTACT_RECT);
  return 1 + TwoByteUnsigned::size_of(fields_present.bits) + FourByteSigned::size_of(x) + FourByteSigned::size_of(y) +
         FourByteUnsigned::size_of(contact_flags.bits) + optional_size<TwoByteSigned>(rect, contact_rect_left) +
         optional_size<TwoByteSigned>(rect, contact_rect_top) + optional_size<TwoByteSigned>(rect, contact_rect_right) +
         optional_size<TwoByteSigned>(rect, contact_rect_bottom) +
         optional_size<FourByteUnsigned>(fields_present.contains(TouchContactFields::ORIENTATION), orientation) +
         optional_size<FourByteUnsigned>(fields_present.contains(TouchContactFields::PRESSURE), pressure);
}

core::EncodeResult<void> TouchContact::encode(core::WriteCursor& cursor) const {
  constexpr const char* kContext = "TouchContact::encode";
  // Room for the whole contact is required up front, so a short buffer fails before any byte of
  // this contact is written.
  TESSEL_TRY(core::require_remaining(kContext, cursor, size()));
  cursor.write_u8(contact_id);
  TESSEL_TRY(put<TwoByteUnsigned>(kContext, "fieldsPresent", cursor, fields_present.bits));
  TESSEL_TRY(put<FourByteSigned>(kContext, "x", cursor, x));
  TESSEL_TRY(put<FourByteSigned>(kContext, "y", cursor, y));
  TESSEL_TRY(put<FourByteUnsigned>(kContext, "contactFlags", cursor, contact_flags.bits));
  if (fields_present.contains(TouchContactFields::CONTACT_RECT)) {
    // The rectangle goes as a whole: all four present, or nothing written of it.
    const std::pair<const char*, const std::optional<std::int16_t>*> rect[] = {
        {"contactRectLeft", &contact_rect_left},
        {"contactRectTop", &contact_rect_top},
        {"contactRectRight", &contact_rect_right},
        {"contactRectBottom", &contact_rect_bottom}};
    // A separate pass ahead of the writes. The error names the first absent edge in wire order, so
    // with top and bottom both absent it reports contactRectTop.
    for (const auto& [field, value] : rect)
      if (!*value)
        return std::unexpected(core::invalid_field_err<EncodeError>(kContext, field, "missing", cursor.pos()));
    for (const auto& [field, value] : rect) TESSEL_TRY(put<TwoByteSigned>(kContext, field, cursor, **value));
  }
  if (fields_present.contains(TouchContactFields::ORIENTATION))
    TESSEL_TRY(put_optional<FourByteUnsigned>(kContext, "orientation", cursor, orientation));
  if (fields_present.contains(TouchContactFields::PRESSURE))
    TESSEL_TRY(put_optional<FourByteUnsigned>(kContext, "pressure", cursor, pressure));
  return {};
}

core::DecodeResult<TouchFrame> TouchFrame::decode(core::ReadCursor& cursor) {
  return decode_frame<TouchFrame, TouchContact>(cursor);
}
core::EncodeResult<void> TouchFrame::encode(core::WriteCursor& cursor) const {
  return encode_frame("TouchFrame::encode", *this, cursor);
}
std::size_t TouchFrame::size() const { return frame_size(*this); }

core::DecodeResult<TouchEventPdu> TouchEventPdu::decode(core::ReadCursor& cursor) {
  return decode_event<TouchEventPdu, TouchFrame>("TouchEventPdu::decode", cursor, RdpInputEventId::Touch,
                                                 "expected EVENTID_TOUCH");
}
core::EncodeResult<void> TouchEventPdu::encode(core::WriteCursor& cursor) const {
  return encode_event("TouchEventPdu::encode", *this, RdpInputEventId::Touch, cursor);
}
std::size_t TouchEventPdu::payload_size() const { return event_payload_size(*this); }

core::DecodeResult<PenContact> PenContact::decode(core::ReadCursor& cursor) {
  TESSEL_TRY(core::require_remaining("PenContact::decode", cursor, 1));
  PenContact c;
  c.device_id = cursor.read_u8();
  // Five declared fields here against three for touch, hence the wider mask. The optional fields
  // below again follow bit order, from pen flags to tilt Y.
  c.fields_present = PenContactFields(TESSEL_TRY(TwoByteUnsigned::decode(cursor)).value & 0x1F);
  c.x = TESSEL_TRY(FourByteSigned::decode(cursor)).value;
  c.y = TESSEL_TRY(FourByteSigned::decode(cursor)).value;
  c.contact_flags = ContactFlags(TESSEL_TRY(FourByteUnsigned::decode(cursor)).value & 0x3F);
  if (c.fields_present.contains(PenContactFields::PEN_FLAGS))
    c.pen_flags = PenFlags(TESSEL_TRY(FourByteUnsigned::decode(cursor)).value & 0x7);
  if (c.fields_present.contains(PenContactFields::PRESSURE))
    c.pressure = TESSEL_TRY(FourByteUnsigned::decode(cursor)).value;
  if (c.fields_present.contains(PenContactFields::ROTATION))
    c.rotation = TESSEL_TRY(TwoByteUnsigned::decode(cursor)).value;
  if (c.fields_present.contains(PenContactFields::TILT_X)) c.tilt_x = TESSEL_TRY(TwoByteSigned::decode(cursor)).value;
  if (c.fields_present.contains(PenContactFields::TILT_Y)) c.tilt_y = TESSEL_TRY(TwoByteSigned::decode(cursor)).value;
  return c;
}

std::size_t PenContact::size() const {
  // optional_size passes the value to V::size_of, which needs a plain integer, so the flag bits
  // are unwrapped first; absent flags stay absent and count as 1 byte when flagged.
  std::optional<std::uint32_t> pen_bits;
  if (pen_flags) pen_bits = pen_flags->bits;
  return 1 + TwoByteUnsigned::size_of(fields_present.bits) + FourByteSigned::size_of(x) + FourByteSigned::size_of(y) +
         FourByteUnsigned::size_of(contact_flags.bits) +
         optional_size<FourByteUnsigned>(fields_present.contains(PenContactFields::PEN_FLAGS), pen_bits) +
         optional_size<FourByteUnsigned>(fields_present.contains(PenContactFields::PRESSURE), pressure) +
         optional_size<TwoByteUnsigned>(fields_present.contains(PenContactFields::ROTATION), rotation) +
         optional_size<TwoByteSigned>(fields_present.contains(PenContactFields::TILT_X), tilt_x) +
         optional_size<TwoByteSigned>(fields_present.contains(PenContactFields::TILT_Y), tilt_y);
}

core::EncodeResult<void> PenContact::encode(core::WriteCursor& cursor) const {
  constexpr const char* kContext = "PenContact::encode";
  TESSEL_TRY(core::require_remaining(kContext, cursor, size()));
  cursor.write_u8(device_id);
  TESSEL_TRY(put<TwoByteUnsigned>(kContext, "fieldsPresent", cursor, fields_present.bits));
  TESSEL_TRY(put<FourByteSigned>(kContext, "x", cursor, x));
  TESSEL_TRY(put<FourByteSigned>(kContext, "y", cursor, y));
  TESSEL_TRY(put<FourByteUnsigned>(kContext, "contactFlags", cursor, contact_flags.bits));
  if (fields_present.contains(PenContactFields::PEN_FLAGS)) {
    // Same unwrapping as in size. Absence is carried over, so put_optional can report penFlags as
    // missing.
    std::optional<std::uint32_t> bits;
    if (pen_flags) bits = pen_flags->bits;
    TESSEL_TRY(put_optional<FourByteUnsigned>(kContext, "penFlags", cursor, bits));
  }
  if (fields_present.contains(PenContactFields::PRESSURE))
    TESSEL_TRY(put_optional<FourByteUnsigned>(kContext, "pressure", cursor, pressure));
  if (fields_present.contains(PenContactFields::ROTATION))
    TESSEL_TRY(put_optional<TwoByteUnsigned>(kContext, "rotation", cursor, rotation));
  if (fields_present.contains(PenContactFields::TILT_X))
    TESSEL_TRY(put_optional<TwoByteSigned>(kContext, "tiltX", cursor, tilt_x));
  if (fields_present.contains(PenContactFields::TILT_Y))
    TESSEL_TRY(put_optional<TwoByteSigned>(kContext, "tiltY", cursor, tilt_y));
  return {};
}

core::DecodeResult<PenFrame> PenFrame::decode(core::ReadCursor& cursor) {
  return decode_frame<PenFrame, PenContact>(cursor);
}
core::EncodeResult<void> PenFrame::encode(core::WriteCursor& cursor) const {
  return encode_frame("PenFrame::encode", *this, cursor);
}
std::size_t PenFrame::size() const { return frame_size(*this); }

core::DecodeResult<PenEventPdu> PenEventPdu::decode(core::ReadCursor& cursor) {
  return decode_event<PenEventPdu, PenFrame>("PenEventPdu::decode", cursor, RdpInputEventId::Pen,
                                             "expected EVENTID_PEN");
}
core::EncodeResult<void> PenEventPdu::encode(core::WriteCursor& cursor) const {
  return encode_event("PenEventPdu::encode", *this, RdpInputEventId::Pen, cursor);
}
std::size_t PenEventPdu::payload_size() const { return event_payload_size(*this); }

// Reads one byte after the header. RdpeiPdu::decode moves the id into its own nested
// DismissHoveringTouchContact, which is the type held in the variant.
core::DecodeResult<DismissHoveringTouchContactPdu> DismissHoveringTouchContactPdu::decode(core::ReadCursor& cursor) {
  constexpr const char* kContext = "DismissHoveringTouchContactPdu::decode";
  TESSEL_TRY(record_header(kContext, cursor, {RdpInputEventId::DismissHoveringTouchContact},
                           "expected EVENTID_DISMISS_HOVERING_TOUCH_CONTACT"));
  TESSEL_TRY(core::require_remaining(kContext, cursor, 1));
  return DismissHoveringTouchContactPdu{cursor.read_u8()};
}

// Accepts either of two ids and keeps the one it found, since the id is all that separates suspend
// from resume.
core::DecodeResult<HeaderOnlyPdu> HeaderOnlyPdu::decode(core::ReadCursor& cursor) {
  const RdpInputHeader header = TESSEL_TRY(record_header("HeaderOnlyPdu::decode", cursor,
                                                         {RdpInputEventId::SuspendInput, RdpInputEventId::ResumeInput},
                                                         "expected EVENTID_SUSPEND_INPUT or EVENTID_RESUME_INPUT"));
  return HeaderOnlyPdu{header.event_id};
}

core::DecodeResult<RdpeiPdu> RdpeiPdu::decode(core::ReadCursor& cursor) {
  constexpr const char* kContext = "RdpeiPdu::decode";
  TESSEL_TRY(core::require_remaining(kContext, cursor, kRdpInputHeaderSize));
  // The header is read from a copy, so the cursor stays at the start of the PDU. If the header is
  // invalid or the PDU is not complete yet, the caller's position is unchanged.
  core::ReadCursor peek = cursor;
  const RdpInputHeader header = TESSEL_TRY(RdpInputHeader::decode(peek));
  TESSEL_TRY(core::require_remaining(kContext, cursor, header.pdu_length));
  // The slice includes the header, because each record decoder reads it again. From here on the
  // cursor is past this PDU, even if decoding its body fails, and no record can read into the next
  // one.
  core::ReadCursor body(cursor.read_slice(header.pdu_length));
  switch (header.event_id) {
    case RdpInputEventId::ScReady:
      return RdpeiPdu{TESSEL_TRY(ScReadyPdu::decode(body))};
    case RdpInputEventId::CsReady:
      return RdpeiPdu{TESSEL_TRY(CsReadyPdu::decode(body))};
    case RdpInputEventId::Touch:
      return RdpeiPdu{TESSEL_TRY(TouchEventPdu::decode(body))};
    case RdpInputEventId::SuspendInput:
      // Only the check matters; the result is dropped because the switch has already told suspend
      // from resume.
      TESSEL_TRY(HeaderOnlyPdu::decode(body));
      return RdpeiPdu{SuspendInput{}};
    case RdpInputEventId::ResumeInput:
      TESSEL_TRY(HeaderOnlyPdu::decode(body));
      return RdpeiPdu{ResumeInput{}};
    case RdpInputEventId::DismissHoveringTouchContact:
      return RdpeiPdu{DismissHoveringTouchContact{TESSEL_TRY(DismissHoveringTouchContactPdu::decode(body)).contact_id}};
    case RdpInputEventId::Pen:
      return RdpeiPdu{TESSEL_TRY(PenEventPdu::decode(body))};
  }
  // The cases cover each id that RdpInputHeader::decode lets through. This return is reached only
  // if an id is accepted there without getting a case here.
  return std::unexpected(
      core::invalid_field_err<DecodeError>(kContext, "eventId", "unknown RDPINPUT event id", cursor.pos()));
}

core::EncodeResult<void> RdpeiPdu::encode(core::WriteCursor& cursor) const {
  constexpr const char* kContext = "RdpeiPdu::encode";
  // Suspend, resume and dismiss have no encode of their own and are written here; overload
  // resolution prefers these exact matches to the generic lambda, which forwards to the record.
  // All lambdas must return the same type for std::visit, so the dismiss one, which ends in a bare
  // {}, spells it out.
  return std::visit(
      core::Overloaded{
          [&](const SuspendInput&) { return write_header(kContext, cursor, RdpInputEventId::SuspendInput, 6); },
          [&](const ResumeInput&) { return write_header(kContext, cursor, RdpInputEventId::ResumeInput, 6); },
          [&](const DismissHoveringTouchContact& d) -> core::EncodeResult<void> {
            // 6 header bytes plus the contact id. The literal lengths here are repeated in size
            // and must change together with it.
            TESSEL_TRY(write_header(kContext, cursor, RdpInputEventId::DismissHoveringTouchContact, 7));
            TESSEL_TRY(core::require_remaining(kContext, cursor, 1));
            cursor.write_u8(d.contact_id);
            return {};
          },
          [&](const auto& pdu) { return pdu.encode(cursor); },
      },
      value);
}

// Size of the whole PDU, header included, and equal to the pduLength that encode writes. A caller
// can use it to provide a buffer before encoding.
std::size_t RdpeiPdu::size() const {
  return std::visit(core::Overloaded{
                        [](const SuspendInput&) -> std::size_t { return 6; },
                        [](const ResumeInput&) -> std::size_t { return 6; },
                        [](const DismissHoveringTouchContact&) -> std::size_t { return 7; },
                        [](const auto& pdu) -> std::size_t { return pdu.size(); },
                    },
                    value);
}

}  // namespace tessel::rdpei
