// The PDUs of the touch and pen input channel: the 6-byte header, the ready handshake, touch and
// pen events with their frames and contacts, suspend and resume, and dismiss hovering. Every PDU
// decodes and encodes, whichever side sends it.
//
// Decoded contacts hold an optional field exactly when its fieldsPresent bit is set. A contact
// built for sending may hold values whose bit is clear: they are neither counted nor sent; a set
// bit whose value is absent fails the encode with invalid field (the field's name, "missing").
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "tessel/core/cursor.hpp"
#include "tessel/core/error.hpp"
#include "tessel/core/flags.hpp"
#include "tessel/rdpei/pdu/varint.hpp"

namespace tessel::rdpei {

enum class RdpInputEventId : std::uint16_t {
  ScReady = 1,
  CsReady = 2,
  Touch = 3,
  SuspendInput = 4,
  ResumeInput = 5,
  DismissHoveringTouchContact = 6,
  Pen = 8,
};

enum class RdpInputProtocolVersion : std::uint32_t {
  V100 = 0x00010000,
  V101 = 0x00010001,
  V200 = 0x00020000,
  V300 = 0x00030000,
};

struct CsReadyFlags : core::Flags<CsReadyFlags, std::uint32_t> {
  using Flags::Flags;
  static const CsReadyFlags SHOW_TOUCH_VISUALS;
  static const CsReadyFlags DISABLE_TIMESTAMP_INJECTION;
  static const CsReadyFlags ENABLE_MULTIPEN_INJECTION;
};
inline constexpr CsReadyFlags CsReadyFlags::SHOW_TOUCH_VISUALS{0x1};
inline constexpr CsReadyFlags CsReadyFlags::DISABLE_TIMESTAMP_INJECTION{0x2};
inline constexpr CsReadyFlags CsReadyFlags::ENABLE_MULTIPEN_INJECTION{0x4};

struct ScReadyFeatures : core::Flags<ScReadyFeatures, std::uint32_t> {
  using Flags::Flags;
  static const ScReadyFeatures MULTIPEN_INJECTION_SUPPORTED;
};
inline constexpr ScReadyFeatures ScReadyFeatures::MULTIPEN_INJECTION_SUPPORTED{0x1};

struct TouchContactFields : core::Flags<TouchContactFields, std::uint16_t> {
  using Flags::Flags;
  static const TouchContactFields CONTACT_RECT;
  static const TouchContactFields ORIENTATION;
  static const TouchContactFields PRESSURE;
};
inline constexpr TouchContactFields TouchContactFields::CONTACT_RECT{0x0001};
inline constexpr TouchContactFields TouchContactFields::ORIENTATION{0x0002};
inline constexpr TouchContactFields TouchContactFields::PRESSURE{0x0004};

struct PenContactFields : core::Flags<PenContactFields, std::uint16_t> {
  using Flags::Flags;
  static const PenContactFields PEN_FLAGS;
  static const PenContactFields PRESSURE;
  static const PenContactFields ROTATION;
  static const PenContactFields TILT_X;
  static const PenContactFields TILT_Y;
};
inline constexpr PenContactFields PenContactFields::PEN_FLAGS{0x0001};
inline constexpr PenContactFields PenContactFields::PRESSURE{0x0002};
inline constexpr PenContactFields PenContactFields::ROTATION{0x0004};
inline constexpr PenContactFields PenContactFields::TILT_X{0x0008};
inline constexpr PenContactFields PenContactFields::TILT_Y{0x0010};

struct ContactFlags : core::Flags<ContactFlags, std::uint32_t> {
  using Flags::Flags;
  static const ContactFlags DOWN;
  static const ContactFlags UPDATE;
  static const ContactFlags UP;
  static const ContactFlags IN_RANGE;
  static const ContactFlags IN_CONTACT;
  static const ContactFlags CANCELED;
};
inline constexpr ContactFlags ContactFlags::DOWN{0x01};
inline constexpr ContactFlags ContactFlags::UPDATE{0x02};
inline constexpr ContactFlags ContactFlags::UP{0x04};
inline constexpr ContactFlags ContactFlags::IN_RANGE{0x08};
inline constexpr ContactFlags ContactFlags::IN_CONTACT{0x10};
inline constexpr ContactFlags ContactFlags::CANCELED{0x20};

struct PenFlags : core::Flags<PenFlags, std::uint32_t> {
  using Flags::Flags;
  static const PenFlags BARREL_PRESSED;
  static const PenFlags ERASER_PRESSED;
  static const PenFlags INVERTED;
};
inline constexpr PenFlags PenFlags::BARREL_PRESSED{0x1};
inline constexpr PenFlags PenFlags::ERASER_PRESSED{0x2};
inline constexpr PenFlags PenFlags::INVERTED{0x4};

inline constexpr std::size_t kRdpInputHeaderSize = 6;

struct RdpInputHeader {
  RdpInputEventId event_id;
  std::uint32_t pdu_length;

  // Fails with invalid field "eventId" ("unknown RDPINPUT event id") or "pduLength" ("less than
  // header size"), or not enough bytes.
  static core::DecodeResult<RdpInputHeader> decode(core::ReadCursor& cursor);
};

struct ScReadyPdu {
  RdpInputProtocolVersion protocol_version = RdpInputProtocolVersion::V100;
  std::optional<ScReadyFeatures> supported_features;

  static core::DecodeResult<ScReadyPdu> decode(core::ReadCursor& cursor);
  core::EncodeResult<void> encode(core::WriteCursor& cursor) const;
  std::size_t size() const { return supported_features ? 14 : 10; }
  const char* name() const { return "RDPINPUT_SC_READY_PDU"; }
  bool operator==(const ScReadyPdu&) const = default;
};

struct CsReadyPdu {
  CsReadyFlags flags;
  RdpInputProtocolVersion protocol_version = RdpInputProtocolVersion::V100;
  std::uint16_t max_touch_contacts = 0;

  static core::DecodeResult<CsReadyPdu> decode(core::ReadCursor& cursor);
  core::EncodeResult<void> encode(core::WriteCursor& cursor) const;
  std::size_t size() const { return 16; }
  const char* name() const { return "RDPINPUT_CS_READY_PDU"; }
  bool operator==(const CsReadyPdu&) const = default;
};

struct TouchContact {
  std::uint8_t contact_id = 0;
  TouchContactFields fields_present;
  std::int32_t x = 0;
  std::int32_t y = 0;
  ContactFlags contact_flags;
  std::optional<std::int16_t> contact_rect_left;
  std::optional<std::int16_t> contact_rect_top;
  std::optional<std::int16_t> contact_rect_right;
  std::optional<std::int16_t> contact_rect_bottom;
  std::optional<std::uint32_t> orientation;
  std::optional<std::uint32_t> pressure;

  static core::DecodeResult<TouchContact> decode(core::ReadCursor& cursor);
  core::EncodeResult<void> encode(core::WriteCursor& cursor) const;
  std::size_t size() const;
  const char* name() const { return "RDPINPUT_CONTACT_DATA"; }
  bool operator==(const TouchContact&) const = default;
};

struct TouchFrame {
  std::uint64_t frame_offset = 0;
  std::vector<TouchContact> contacts;

  static core::DecodeResult<TouchFrame> decode(core::ReadCursor& cursor);
  core::EncodeResult<void> encode(core::WriteCursor& cursor) const;
  std::size_t size() const;
  const char* name() const { return "RDPINPUT_TOUCH_FRAME"; }
  bool operator==(const TouchFrame&) const = default;
};

struct TouchEventPdu {
  std::uint32_t encode_time = 0;
  std::vector<TouchFrame> frames;

  static core::DecodeResult<TouchEventPdu> decode(core::ReadCursor& cursor);
  // Fails with invalid field "pduLength" for a PDU above 2^32 - 1 bytes, "frameCount" /
  // "contactCount" ("too many elements"), "missing" for a flagged absent field, or kind Other
  // named after the field whose value is outside its form's range.
  core::EncodeResult<void> encode(core::WriteCursor& cursor) const;
  std::size_t payload_size() const;
  std::size_t size() const { return kRdpInputHeaderSize + payload_size(); }
  const char* name() const { return "RDPINPUT_TOUCH_EVENT_PDU"; }
  bool operator==(const TouchEventPdu&) const = default;
};

struct PenContact {
  std::uint8_t device_id = 0;
  PenContactFields fields_present;
  std::int32_t x = 0;
  std::int32_t y = 0;
  ContactFlags contact_flags;
  std::optional<PenFlags> pen_flags;
  std::optional<std::uint32_t> pressure;
  std::optional<std::uint16_t> rotation;
  std::optional<std::int16_t> tilt_x;
  std::optional<std::int16_t> tilt_y;

  static core::DecodeResult<PenContact> decode(core::ReadCursor& cursor);
  core::EncodeResult<void> encode(core::WriteCursor& cursor) const;
  std::size_t size() const;
  const char* name() const { return "RDPINPUT_PEN_CONTACT"; }
  bool operator==(const PenContact&) const = default;
};

struct PenFrame {
  std::uint64_t frame_offset = 0;
  std::vector<PenContact> contacts;

  static core::DecodeResult<PenFrame> decode(core::ReadCursor& cursor);
  core::EncodeResult<void> encode(core::WriteCursor& cursor) const;
  std::size_t size() const;
  const char* name() const { return "RDPINPUT_PEN_FRAME"; }
  bool operator==(const PenFrame&) const = default;
};

struct PenEventPdu {
  std::uint32_t encode_time = 0;
  std::vector<PenFrame> frames;

  static core::DecodeResult<PenEventPdu> decode(core::ReadCursor& cursor);
  // Fails as `TouchEventPdu::encode`.
  core::EncodeResult<void> encode(core::WriteCursor& cursor) const;
  std::size_t payload_size() const;
  std::size_t size() const { return kRdpInputHeaderSize + payload_size(); }
  const char* name() const { return "RDPINPUT_PEN_EVENT_PDU"; }
  bool operator==(const PenEventPdu&) const = default;
};

struct DismissHoveringTouchContactPdu {
  std::uint8_t contact_id = 0;

  static core::DecodeResult<DismissHoveringTouchContactPdu> decode(core::ReadCursor& cursor);
  bool operator==(const DismissHoveringTouchContactPdu&) const = default;
};

// Suspend or resume input.
struct HeaderOnlyPdu {
  RdpInputEventId event_id = RdpInputEventId::SuspendInput;

  static core::DecodeResult<HeaderOnlyPdu> decode(core::ReadCursor& cursor);
  bool operator==(const HeaderOnlyPdu&) const = default;
};

// One PDU of the channel.
struct RdpeiPdu {
  struct SuspendInput {
    bool operator==(const SuspendInput&) const = default;
  };
  struct ResumeInput {
    bool operator==(const ResumeInput&) const = default;
  };
  struct DismissHoveringTouchContact {
    std::uint8_t contact_id = 0;
    bool operator==(const DismissHoveringTouchContact&) const = default;
  };
  std::variant<ScReadyPdu, CsReadyPdu, TouchEventPdu, SuspendInput, ResumeInput, DismissHoveringTouchContact,
               PenEventPdu>
      value;

  // Reads exactly one PDU of pduLength bytes; bytes after it stay in the cursor, bytes inside it
  // the record leaves unread are skipped.
  static core::DecodeResult<RdpeiPdu> decode(core::ReadCursor& cursor);
  core::EncodeResult<void> encode(core::WriteCursor& cursor) const;
  std::size_t size() const;
  const char* name() const { return "RdpeiPdu"; }
  bool operator==(const RdpeiPdu&) const = default;
};

}  // namespace tessel::rdpei
