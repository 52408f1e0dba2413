// The messages of the audio input channel "AUDIO_INPUT", both directions in one value: the server
// asks the client to capture, the client answers with the formats it can capture and then streams
// the captured sound. A message here is always whole; fragmentation is the dynamic channel's.
//
// This library links only the core (and the audio format record), so that its decoder can be
// fuzzed on its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "tessel/core/cursor.hpp"
#include "tessel/core/error.hpp"
#include "tessel/rdpsnd/pdu/pdu.hpp"

namespace tessel::rdpeai {

using rdpsnd::AudioFormat;

enum class Version : std::uint32_t { V1 = 1, V2 = 2 };
const char* to_string(Version v);

// HRESULT of the client's own refusals.
inline constexpr std::uint32_t kEFail = 0x80004005;

struct VersionPdu {
  Version version = Version::V1;
  bool operator==(const VersionPdu&) const = default;
};

struct FormatsPdu {
  std::vector<AudioFormat> formats;
  // cbSizeFormatsPacket: kept as read and written as stored, never recomputed here.
  std::uint32_t cb_size_formats_packet = 0;
  std::vector<std::uint8_t> extra_data;

  // The body after the MessageId; `size` counts the whole message, MessageId included.
  core::EncodeResult<void> encode(core::WriteCursor& cursor) const;
  std::size_t size() const;
  bool operator==(const FormatsPdu&) const = default;
};

struct OpenPdu {
  std::uint32_t frames_per_packet = 0;
  // Index into the format list the client sent.
  std::uint32_t initial_format = 0;
  AudioFormat capture_format;

  // The body after the MessageId; `size` counts the whole message, MessageId included.
  core::EncodeResult<void> encode(core::WriteCursor& cursor) const;
  std::size_t size() const { return 9 + capture_format.size(); }
  bool operator==(const OpenPdu&) const = default;
};

struct OpenReplyPdu {
  std::uint32_t result = 0;  // HRESULT, 0 = success
  bool operator==(const OpenReplyPdu&) const = default;
};

struct DataIncomingPdu {
  bool operator==(const DataIncomingPdu&) const = default;
};

struct DataPdu {
  std::vector<std::uint8_t> data;
  bool operator==(const DataPdu&) const = default;
};

struct FormatChangePdu {
  std::uint32_t new_format = 0;
  bool operator==(const FormatChangePdu&) const = default;
};

struct RdpeaiPdu {
  std::variant<VersionPdu, FormatsPdu, OpenPdu, OpenReplyPdu, DataIncomingPdu, DataPdu, FormatChangePdu> value;

  static constexpr std::uint8_t kVersion = 0x01;
  static constexpr std::uint8_t kFormats = 0x02;
  static constexpr std::uint8_t kOpen = 0x03;
  static constexpr std::uint8_t kOpenReply = 0x04;
  static constexpr std::uint8_t kDataIncoming = 0x05;
  static constexpr std::uint8_t kData = 0x06;
  static constexpr std::uint8_t kFormatChange = 0x07;

  // One whole channel payload. Bytes after a fixed-size message are left unread.
  static core::DecodeResult<RdpeaiPdu> decode(core::ReadCursor& cursor);
  // Writes nothing when the cursor lacks room for the whole message.
  core::EncodeResult<void> encode(core::WriteCursor& cursor) const;
  std::size_t size() const;
  const char* name() const { return "SNDIN_PDU"; }
  // Variant and field names; sound data only by its length.
  std::string debug() const;
  bool operator==(const RdpeaiPdu&) const = default;
};

}  // namespace tessel::rdpeai
