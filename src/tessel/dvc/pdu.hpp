// The PDUs of the dynamic virtual channel protocol as the client reads and writes them: the one-byte
// header, the variable-width integer fields, and the three families of records (what the server
// sends, what the client sends, and the data PDUs both send).
//
// Data PDUs carry their payload as `DataBytes`: decoded PDUs borrow it from the received bytes, so
// the input must outlive them; PDUs built for sending share the buffer of the message they slice.
// Compressed data (commands 6 and 7) is refused in both directions.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "tessel/core/cursor.hpp"
#include "tessel/core/error.hpp"

namespace tessel::dvc {

// The 2-bit width code of an integer field: 0 one byte, 1 two bytes, 2 four bytes, 3 invalid.
struct FieldType {
  std::uint8_t code = 0;

  static constexpr FieldType u8() { return FieldType{0}; }
  static constexpr FieldType u16() { return FieldType{1}; }
  static constexpr FieldType u32() { return FieldType{2}; }
  // The narrowest width that holds the value.
  static constexpr FieldType for_value(std::uint32_t value) {
    return value < 0x100 ? u8() : value < 0x10000 ? u16() : u32();
  }
  // The width of a DataFirst Length: never one byte.
  static constexpr FieldType for_length(std::uint32_t length) { return length < 0x10000 ? u16() : u32(); }

  // Bytes of the field; 0 for the invalid code.
  constexpr std::size_t width() const { return code == 0 ? 1 : code == 1 ? 2 : code == 2 ? 4 : 0; }

  // Fail with invalid field "FieldType" for code 3, not-enough-bytes when the field is cut short.
  core::DecodeResult<std::uint32_t> decode_val(core::ReadCursor& cursor) const;
  // Fails with invalid field "FieldType" for code 3, "FieldType::encode" when the value does not
  // fit the width, not-enough-bytes when the destination is too short.
  core::EncodeResult<void> encode_val(std::uint32_t value, core::WriteCursor& cursor) const;

  std::string debug() const;
  bool operator==(const FieldType&) const = default;
};

enum class Cmd : std::uint8_t {
  Create = 1,
  DataFirst = 2,
  Data = 3,
  Close = 4,
  Capability = 5,
  DataFirstCompressed = 6,
  DataCompressed = 7,
  SoftSyncRequest = 8,
  SoftSyncResponse = 9,
};

const char* cmd_name(Cmd cmd);
// Invalid field "Cmd" ("invalid cmd") outside 1..9.
core::DecodeResult<Cmd> cmd_from_u8(std::uint8_t value);

// The first byte of every PDU: `cmd` in bits 4-7, `sp` in bits 2-3, `cb_id` in bits 0-1.
struct Header {
  FieldType cb_id;
  std::uint8_t sp = 0;
  Cmd cmd = Cmd::Data;

  static constexpr std::size_t kSize = 1;
  // A header with `cb_id` chosen from the channel id and `sp` 0.
  static Header for_channel(Cmd cmd, std::uint32_t channel_id) {
    return Header{FieldType::for_value(channel_id), 0, cmd};
  }

  static core::DecodeResult<Header> decode(core::ReadCursor& cursor);
  std::uint8_t to_byte() const {
    return static_cast<std::uint8_t>((static_cast<std::uint8_t>(cmd) << 4) | ((sp & 3) << 2) | (cb_id.code & 3));
  }
  std::string debug() const;
  bool operator==(const Header&) const = default;
};

enum class CapsVersion : std::uint16_t { V1 = 1, V2 = 2, V3 = 3 };

struct CreationStatus {
  std::uint32_t value = 0;
  static const CreationStatus OK;
  static const CreationStatus NO_LISTENER;
  bool operator==(const CreationStatus&) const = default;
};
inline constexpr CreationStatus CreationStatus::OK{0};
inline constexpr CreationStatus CreationStatus::NO_LISTENER{0xC0000001};

// A tunnel type of Soft-Sync; 1 is the reliable UDP tunnel. Unknown types are kept.
struct SoftSyncTunnelType {
  std::uint32_t value = 0;
  std::string debug() const;
  auto operator<=>(const SoftSyncTunnelType&) const = default;
};

// The payload of a data PDU: borrowed from the received bytes, or a slice of a shared buffer.
class DataBytes {
 public:
  DataBytes() = default;
  static DataBytes borrowed(core::Bytes bytes) { return DataBytes(bytes, nullptr); }
  // A slice of `buffer`, which the value keeps alive.
  static DataBytes shared(std::shared_ptr<const std::vector<std::uint8_t>> buffer, std::size_t offset,
                          std::size_t length);
  static DataBytes owned(std::vector<std::uint8_t> bytes);

  core::Bytes bytes() const { return view_; }
  std::size_t size() const { return view_.size(); }
  bool is_borrowed() const { return owner_ == nullptr; }
  // The same bytes, owned: they no longer depend on the input.
  DataBytes into_owned() &&;

  friend bool operator==(const DataBytes& a, const DataBytes& b);

 private:
  DataBytes(core::Bytes view, std::shared_ptr<const std::vector<std::uint8_t>> owner)
      : view_(view), owner_(std::move(owner)) {}
  core::Bytes view_;
  std::shared_ptr<const std::vector<std::uint8_t>> owner_;
};

// ---- records ----

struct CapabilitiesRequestPdu {
  Header header;
  CapsVersion version = CapsVersion::V1;
  // V2 and V3 only; zero for V1.
  std::array<std::uint16_t, 4> charges{};

  static core::DecodeResult<CapabilitiesRequestPdu> decode(Header header, core::ReadCursor& cursor);
  std::string debug() const;
  bool operator==(const CapabilitiesRequestPdu&) const = default;
};

struct CapabilitiesResponsePdu {
  Header header{FieldType::u8(), 0, Cmd::Capability};
  CapsVersion version = CapsVersion::V1;

  static CapabilitiesResponsePdu with_version(CapsVersion version) {
    return CapabilitiesResponsePdu{Header{FieldType::u8(), 0, Cmd::Capability}, version};
  }
  static core::DecodeResult<CapabilitiesResponsePdu> decode(Header header, core::ReadCursor& cursor);
  core::EncodeResult<void> encode(core::WriteCursor& cursor) const;
  const char* name() const { return "DYNVC_CAPS_RSP"; }
  std::size_t size() const { return 4; }
  std::string debug() const;
  bool operator==(const CapabilitiesResponsePdu&) const = default;
};

struct CreateRequestPdu {
  Header header;
  std::uint32_t channel_id = 0;
  std::string channel_name;

  static core::DecodeResult<CreateRequestPdu> decode(Header header, core::ReadCursor& cursor);
  std::string debug() const;
  bool operator==(const CreateRequestPdu&) const = default;
};

struct CreateResponsePdu {
  Header header;
  std::uint32_t channel_id = 0;
  CreationStatus creation_status;

  static CreateResponsePdu make(std::uint32_t channel_id, CreationStatus status) {
    return CreateResponsePdu{Header::for_channel(Cmd::Create, channel_id), channel_id, status};
  }
  static core::DecodeResult<CreateResponsePdu> decode(Header header, core::ReadCursor& cursor);
  core::EncodeResult<void> encode(core::WriteCursor& cursor) const;
  const char* name() const { return "DYNVC_CREATE_RSP"; }
  std::size_t size() const { return Header::kSize + header.cb_id.width() + 4; }
  std::string debug() const;
  bool operator==(const CreateResponsePdu&) const = default;
};

struct DataFirstPdu {
  Header header;
  std::uint32_t channel_id = 0;
  // Total size of the message this PDU starts.
  std::uint32_t length = 0;
  DataBytes data;

  // `cb_id` from the channel id, the Length width from the length.
  static DataFirstPdu make(std::uint32_t channel_id, std::uint32_t length, DataBytes data) {
    return DataFirstPdu{Header{FieldType::for_value(channel_id), FieldType::for_length(length).code, Cmd::DataFirst},
                        channel_id, length, std::move(data)};
  }
  static core::DecodeResult<DataFirstPdu> decode(Header header, core::ReadCursor& cursor);
  core::EncodeResult<void> encode(core::WriteCursor& cursor) const;
  const char* name() const { return "DYNVC_DATA_FIRST"; }
  std::size_t size() const { return Header::kSize + header.cb_id.width() + FieldType{header.sp}.width() + data.size(); }
  std::string debug() const;
  bool operator==(const DataFirstPdu&) const = default;
};

struct DataPdu {
  Header header;
  std::uint32_t channel_id = 0;
  DataBytes data;

  static DataPdu make(std::uint32_t channel_id, DataBytes data) {
    return DataPdu{Header::for_channel(Cmd::Data, channel_id), channel_id, std::move(data)};
  }
  static core::DecodeResult<DataPdu> decode(Header header, core::ReadCursor& cursor);
  core::EncodeResult<void> encode(core::WriteCursor& cursor) const;
  const char* name() const { return "DYNVC_DATA"; }
  std::size_t size() const { return Header::kSize + header.cb_id.width() + data.size(); }
  std::string debug() const;
  bool operator==(const DataPdu&) const = default;
};

struct ClosePdu {
  Header header;
  std::uint32_t channel_id = 0;

  static ClosePdu make(std::uint32_t channel_id) {
    return ClosePdu{Header::for_channel(Cmd::Close, channel_id), channel_id};
  }
  static core::DecodeResult<ClosePdu> decode(Header header, core::ReadCursor& cursor);
  core::EncodeResult<void> encode(core::WriteCursor& cursor) const;
  const char* name() const { return "DYNVC_CLOSE"; }
  std::size_t size() const { return Header::kSize + header.cb_id.width(); }
  std::string debug() const;
  bool operator==(const ClosePdu&) const = default;
};

struct SoftSyncChannelList {
  SoftSyncTunnelType tunnel_type;
  std::vector<std::uint32_t> channel_ids;

  static core::DecodeResult<SoftSyncChannelList> decode(core::ReadCursor& cursor);
  std::string debug() const;
  bool operator==(const SoftSyncChannelList&) const = default;
};

struct SoftSyncRequestPdu {
  static constexpr std::uint16_t kTcpFlushed = 0x0001;

  std::vector<SoftSyncChannelList> channel_lists;

  static core::DecodeResult<SoftSyncRequestPdu> decode(Header header, core::ReadCursor& cursor);
  std::string debug() const;
  bool operator==(const SoftSyncRequestPdu&) const = default;
};

struct SoftSyncResponsePdu {
  std::vector<SoftSyncTunnelType> tunnels_to_switch;

  static core::DecodeResult<SoftSyncResponsePdu> decode(Header header, core::ReadCursor& cursor);
  // Invalid field "NumberOfTunnels" (more than 2^32 - 1) or "TunnelsToSwitch" (a repeated type).
  core::EncodeResult<void> validate() const;
  core::EncodeResult<void> encode(core::WriteCursor& cursor) const;
  const char* name() const { return "DYNVC_SOFT_SYNC_RESPONSE"; }
  std::size_t size() const { return 6 + 4 * tunnels_to_switch.size(); }
  std::string debug() const;
  bool operator==(const SoftSyncResponsePdu&) const = default;
};

// ---- families ----

// DataFirst or Data: what both sides send on an open channel.
struct DrdynvcDataPdu {
  std::variant<DataFirstPdu, DataPdu> value;

  std::uint32_t channel_id() const;
  core::Bytes data() const;
  core::EncodeResult<void> encode(core::WriteCursor& cursor) const;
  const char* name() const;
  std::size_t size() const;
  std::string debug() const;
  // The same PDU with its payload owned.
  DrdynvcDataPdu into_owned() &&;
  bool operator==(const DrdynvcDataPdu&) const = default;
};

// What the client accepts from the server. Commands 6, 7 and 9 are refused with an
// unsupported-value error naming the command.
struct DrdynvcServerPdu {
  std::variant<CapabilitiesRequestPdu, CreateRequestPdu, DrdynvcDataPdu, ClosePdu, SoftSyncRequestPdu> value;

  // Data payloads borrow from the cursor's input.
  static core::DecodeResult<DrdynvcServerPdu> decode(core::ReadCursor& cursor);
  std::string debug() const;
  bool operator==(const DrdynvcServerPdu&) const = default;
};

// What the client sends. Decoding it (commands 1-5 and 9) serves to re-check encoded messages.
struct DrdynvcClientPdu {
  std::variant<CapabilitiesResponsePdu, CreateResponsePdu, DrdynvcDataPdu, ClosePdu, SoftSyncResponsePdu> value;

  static core::DecodeResult<DrdynvcClientPdu> decode(core::ReadCursor& cursor);
  core::EncodeResult<void> encode(core::WriteCursor& cursor) const;
  const char* name() const;
  std::size_t size() const;
  std::string debug() const;
  bool operator==(const DrdynvcClientPdu&) const = default;
};

}  // namespace tessel::dvc
