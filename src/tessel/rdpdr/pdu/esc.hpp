// Smart-card calls carried in device-control requests to the smart-card device: the IOCTL codes,
// the context and card handles, and `ScardCall`, the decoded form of one call.
//
// Calls are only decoded: nothing here encodes a reply. A call's A and W forms share one record and
// are told apart by the IOCTL code the request keeps. Every list grows one element at a time as its
// elements are read and every byte string is copied only after its length was found in the input,
// so no count from the wire makes the decoder allocate more than the message holds. Debug forms give
// the lengths of byte buffers, never their bytes: a transmitted APDU may hold a PIN.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tessel/core/cursor.hpp"
#include "tessel/core/error.hpp"
#include "tessel/core/flags.hpp"
#include "tessel/rdpdr/pdu/esc/ndr.hpp"
#include "tessel/rdpdr/pdu/esc/rpce.hpp"

namespace tessel::rdpdr {

// The smart-card IOCTL codes: 0x90000 plus four times the function number. A value type over the
// members (`ScardIoCtlCode::Transmit`), so that a device-control request can be read with it.
struct ScardIoCtlCode {
  enum Value : std::uint32_t {
    EstablishContext = 0x90014,
    ReleaseContext = 0x90018,
    IsValidContext = 0x9001C,
    ListReaderGroupsA = 0x90020,
    ListReaderGroupsW = 0x90024,
    ListReadersA = 0x90028,
    ListReadersW = 0x9002C,
    IntroduceReaderGroupA = 0x90050,
    IntroduceReaderGroupW = 0x90054,
    ForgetReaderGroupA = 0x90058,
    ForgetReaderGroupW = 0x9005C,
    IntroduceReaderA = 0x90060,
    IntroduceReaderW = 0x90064,
    ForgetReaderA = 0x90068,
    ForgetReaderW = 0x9006C,
    AddReaderToGroupA = 0x90070,
    AddReaderToGroupW = 0x90074,
    RemoveReaderFromGroupA = 0x90078,
    RemoveReaderFromGroupW = 0x9007C,
    LocateCardsA = 0x90098,
    LocateCardsW = 0x9009C,
    GetStatusChangeA = 0x900A0,
    GetStatusChangeW = 0x900A4,
    Cancel = 0x900A8,
    ConnectA = 0x900AC,
    ConnectW = 0x900B0,
    Reconnect = 0x900B4,
    Disconnect = 0x900B8,
    BeginTransaction = 0x900BC,
    EndTransaction = 0x900C0,
    State = 0x900C4,
    StatusA = 0x900C8,
    StatusW = 0x900CC,
    Transmit = 0x900D0,
    Control = 0x900D4,
    GetAttrib = 0x900D8,
    SetAttrib = 0x900DC,
    AccessStartedEvent = 0x900E0,
    ReleaseTartedEvent = 0x900E4,  // sic: the protocol's own name for the code
    LocateCardsByAtrA = 0x900E8,
    LocateCardsByAtrW = 0x900EC,
    ReadCacheA = 0x900F0,
    ReadCacheW = 0x900F4,
    WriteCacheA = 0x900F8,
    WriteCacheW = 0x900FC,
    GetTransmitCount = 0x90100,
    GetReaderIcon = 0x90104,
    GetDeviceTypeId = 0x90108,
  };

  Value value = EstablishContext;

  constexpr ScardIoCtlCode() = default;
  constexpr ScardIoCtlCode(Value v) : value(v) {}
  constexpr operator Value() const { return value; }

  // The member whose value is `value`. Any other value logs "Unsupported ScardIoCtlCode: 0x%08x"
  // at error level and fails with InvalidField "ScardIoCtlCode" / "unsupported value".
  static core::DecodeResult<ScardIoCtlCode> try_from(std::uint32_t value);
  // The member's name; its debug form.
  const char* name() const;
  std::string debug() const { return name(); }
  bool operator==(const ScardIoCtlCode&) const = default;
};

// Guards on the pairing of a decoder and its character set. Errors: Other "internal error: missing
// character set" / "internal error: character set given where none was expected".
core::DecodeResult<StringEncoding> expect_charset(Charset charset);
core::DecodeResult<void> expect_no_charset(Charset charset);

// REDIR_SCARDCONTEXT: an opaque token of the peer's smart-card service; the first `len` bytes are
// meaningful, the rest stay zero.
struct ScardContext {
  std::uint8_t len = 0;
  std::array<std::uint8_t, 16> bytes{};

  // cbContext and pbContext. Errors: NotEnoughBytes; InvalidField "decode_ptr" when cbContext is
  // above 16 (logged) or when exactly one of cbContext and pbContext is zero; those of the pointer.
  static core::DecodeResult<ScardContext> decode_ptr(core::ReadCursor& cursor, std::uint32_t& index);
  // The context bytes. Errors: NotEnoughBytes; InvalidField "decode_value" / "ScardContext length
  // mismatch" (logged) when the array count is not `len`; the no-charset guard's.
  core::DecodeResult<void> decode_value(core::ReadCursor& cursor, Charset charset);
  std::string debug() const;
  bool operator==(const ScardContext&) const = default;
};

// REDIR_SCARDHANDLE: on the wire cbContext, pbContext, cbHandle, pbHandle, then the two arrays.
struct ScardHandle {
  ScardContext context;
  std::uint8_t len = 0;
  std::array<std::uint8_t, 16> bytes{};

  // Errors as ScardContext's, with "ScardHandle" in the texts.
  static core::DecodeResult<ScardHandle> decode_ptr(core::ReadCursor& cursor, std::uint32_t& index);
  core::DecodeResult<void> decode_value(core::ReadCursor& cursor, Charset charset);
  std::string debug() const;
  bool operator==(const ScardHandle&) const = default;
};

// dwScope of EstablishContext.
enum class Scope : std::uint32_t { User = 0, Terminal = 1, System = 2 };
// Values other than 0, 1, 2 log "Unsupported Scope: 0x%08x" at error level and fail with
// InvalidField "Scope" / "unsupported value".
core::DecodeResult<Scope> scope_try_from(std::uint32_t value);
const char* scope_name(Scope scope);

struct CardProtocol : core::Flags<CardProtocol, std::uint32_t> {
  using Flags::Flags;
  static const CardProtocol SCARD_PROTOCOL_UNDEFINED;
  static const CardProtocol SCARD_PROTOCOL_T0;
  static const CardProtocol SCARD_PROTOCOL_T1;
  static const CardProtocol SCARD_PROTOCOL_TX;
  static const CardProtocol SCARD_PROTOCOL_RAW;
  static const CardProtocol SCARD_PROTOCOL_DEFAULT;
  static const CardProtocol SCARD_PROTOCOL_OPTIMAL;
  std::string debug() const;
};
inline constexpr CardProtocol CardProtocol::SCARD_PROTOCOL_UNDEFINED{0x0};
inline constexpr CardProtocol CardProtocol::SCARD_PROTOCOL_T0{0x1};
inline constexpr CardProtocol CardProtocol::SCARD_PROTOCOL_T1{0x2};
inline constexpr CardProtocol CardProtocol::SCARD_PROTOCOL_TX{0x3};
inline constexpr CardProtocol CardProtocol::SCARD_PROTOCOL_RAW{0x10000};
inline constexpr CardProtocol CardProtocol::SCARD_PROTOCOL_DEFAULT{0x80000000};
inline constexpr CardProtocol CardProtocol::SCARD_PROTOCOL_OPTIMAL{0x0};

struct CardStateFlags : core::Flags<CardStateFlags, std::uint32_t> {
  using Flags::Flags;
  static const CardStateFlags SCARD_STATE_UNAWARE;
  static const CardStateFlags SCARD_STATE_IGNORE;
  static const CardStateFlags SCARD_STATE_CHANGED;
  static const CardStateFlags SCARD_STATE_UNKNOWN;
  static const CardStateFlags SCARD_STATE_UNAVAILABLE;
  static const CardStateFlags SCARD_STATE_EMPTY;
  static const CardStateFlags SCARD_STATE_PRESENT;
  static const CardStateFlags SCARD_STATE_ATRMATCH;
  static const CardStateFlags SCARD_STATE_EXCLUSIVE;
  static const CardStateFlags SCARD_STATE_INUSE;
  static const CardStateFlags SCARD_STATE_MUTE;
  static const CardStateFlags SCARD_STATE_UNPOWERED;
  std::string debug() const;
};
inline constexpr CardStateFlags CardStateFlags::SCARD_STATE_UNAWARE{0x0};
inline constexpr CardStateFlags CardStateFlags::SCARD_STATE_IGNORE{0x1};
inline constexpr CardStateFlags CardStateFlags::SCARD_STATE_CHANGED{0x2};
inline constexpr CardStateFlags CardStateFlags::SCARD_STATE_UNKNOWN{0x4};
inline constexpr CardStateFlags CardStateFlags::SCARD_STATE_UNAVAILABLE{0x8};
inline constexpr CardStateFlags CardStateFlags::SCARD_STATE_EMPTY{0x10};
inline constexpr CardStateFlags CardStateFlags::SCARD_STATE_PRESENT{0x20};
inline constexpr CardStateFlags CardStateFlags::SCARD_STATE_ATRMATCH{0x40};
inline constexpr CardStateFlags CardStateFlags::SCARD_STATE_EXCLUSIVE{0x80};
inline constexpr CardStateFlags CardStateFlags::SCARD_STATE_INUSE{0x100};
inline constexpr CardStateFlags CardStateFlags::SCARD_STATE_MUTE{0x200};
inline constexpr CardStateFlags CardStateFlags::SCARD_STATE_UNPOWERED{0x400};

// ReaderState_Common_Call, 48 bytes; cbAtr is kept as read (not limited).
struct ReaderStateCommonCall {
  CardStateFlags current_state;
  CardStateFlags event_state;
  std::uint32_t atr_length = 0;
  std::array<std::uint8_t, 36> atr{};

  static core::DecodeResult<ReaderStateCommonCall> decode(core::ReadCursor& cursor);
  std::string debug() const;
  bool operator==(const ReaderStateCommonCall&) const = default;
};

// ReaderStateA / ReaderStateW. The reader name is always read in the value pass.
struct ReaderState {
  std::string reader;
  ReaderStateCommonCall common;

  static core::DecodeResult<ReaderState> decode_ptr(core::ReadCursor& cursor, std::uint32_t& index);
  core::DecodeResult<void> decode_value(core::ReadCursor& cursor, Charset charset);
  std::string debug() const;
  bool operator==(const ReaderState&) const = default;
};

// Connect_Common.
struct ConnectCommon {
  ScardContext context;
  std::uint32_t share_mode = 0;
  CardProtocol preferred_protocols;

  static core::DecodeResult<ConnectCommon> decode_ptr(core::ReadCursor& cursor, std::uint32_t& index);
  core::DecodeResult<void> decode_value(core::ReadCursor& cursor, Charset charset);
  std::string debug() const;
  bool operator==(const ConnectCommon&) const = default;
};

// SCardIO_Request. cbExtraBytes is kept as read; the extra bytes are read only when their pointer
// was non-null.
struct SCardIORequest {
  CardProtocol protocol;
  std::uint32_t extra_bytes_length = 0;
  std::vector<std::uint8_t> extra_bytes;
  bool has_extra_bytes = false;  // pbExtraBytes was non-null

  static core::DecodeResult<SCardIORequest> decode_ptr(core::ReadCursor& cursor, std::uint32_t& index);
  core::DecodeResult<void> decode_value(core::ReadCursor& cursor, Charset charset);
  std::string debug() const;
  bool operator==(const SCardIORequest&) const = default;
};

// ReadCache_Common.
struct ReadCacheCommon {
  ScardContext context;
  std::array<std::uint8_t, 16> card_uuid{};
  std::uint32_t freshness_counter = 0;
  bool data_is_null = false;
  std::uint32_t data_len = 0;

  static core::DecodeResult<ReadCacheCommon> decode_ptr(core::ReadCursor& cursor, std::uint32_t& index);
  core::DecodeResult<void> decode_value(core::ReadCursor& cursor, Charset charset);
  std::string debug() const;
  bool operator==(const ReadCacheCommon&) const = default;
};

// WriteCache_Common. The data's length is the array count of the value pass; cbDataLen is dropped.
struct WriteCacheCommon {
  ScardContext context;
  std::array<std::uint8_t, 16> card_uuid{};
  std::uint32_t freshness_counter = 0;
  std::vector<std::uint8_t> data;

  static core::DecodeResult<WriteCacheCommon> decode_ptr(core::ReadCursor& cursor, std::uint32_t& index);
  core::DecodeResult<void> decode_value(core::ReadCursor& cursor, Charset charset);
  std::string debug() const;
  bool operator==(const WriteCacheCommon&) const = default;
};

// LocateCards_ATRMask, 76 bytes. Errors: NotEnoughBytes (needed 76); InvalidField "decode" /
// "LocateCards_ATRMask cbAtr out of range" when cbAtr is above 36.
struct LocateCardsAtrMask {
  std::uint32_t atr_length = 0;
  std::array<std::uint8_t, 36> atr{};
  std::array<std::uint8_t, 36> mask{};

  static core::DecodeResult<LocateCardsAtrMask> decode(core::ReadCursor& cursor);
  std::string debug() const;
  bool operator==(const LocateCardsAtrMask&) const = default;
};

// The call records. Each reads the NDR body of its call with `headerless_decode`; the errors are
// those of the framing (headers, pointers, strings, contexts, handles), NotEnoughBytes for a short
// fixed group or array, and the InvalidField "decode" reasons named at each record.

// ScardAccessStartedEvent_Call: four bytes without meaning, read without RPCE headers.
struct ScardAccessStartedEventCall {
  std::string debug() const { return "ScardAccessStartedEventCall"; }
  bool operator==(const ScardAccessStartedEventCall&) const = default;
};

struct EstablishContextCall {
  Scope scope = Scope::User;
  static core::DecodeResult<EstablishContextCall> headerless_decode(core::ReadCursor& cursor, Charset charset);
  std::string debug() const;
  bool operator==(const EstablishContextCall&) const = default;
};

struct ListReaderGroupsCall {
  ScardContext context;
  bool groups_is_null = false;
  std::uint32_t groups_size = 0;
  static core::DecodeResult<ListReaderGroupsCall> headerless_decode(core::ReadCursor& cursor, Charset charset);
  std::string debug() const;
  bool operator==(const ListReaderGroupsCall&) const = default;
};

// InvalidField reason: "mismatched reader groups length in NDR pointer and value".
struct ListReadersCall {
  ScardContext context;
  std::uint32_t groups_ptr_length = 0;
  std::uint32_t groups_length = 0;
  std::uint32_t groups_ptr = 0;
  std::vector<std::string> groups;
  bool readers_is_null = false;
  std::uint32_t readers_size = 0;
  static core::DecodeResult<ListReadersCall> headerless_decode(core::ReadCursor& cursor, Charset charset);
  std::string debug() const;
  bool operator==(const ListReadersCall&) const = default;
};

// The value-pass count of the states is compared with nothing: it alone says how many follow.
struct GetStatusChangeCall {
  ScardContext context;
  std::uint32_t timeout = 0;
  std::uint32_t states_ptr_length = 0;
  std::uint32_t states_ptr = 0;
  std::uint32_t states_length = 0;
  std::vector<ReaderState> states;
  static core::DecodeResult<GetStatusChangeCall> headerless_decode(core::ReadCursor& cursor, Charset charset);
  std::string debug() const;
  bool operator==(const GetStatusChangeCall&) const = default;
};

// InvalidField reasons: "mismatched cards length in NDR pointer and value", "LocateCards cBytes out
// of range" (above 65536), "LocateCards cReaders out of range" (above 10), "mismatched states length
// in NDR pointer and value".
struct LocateCardsCall {
  ScardContext context;
  std::uint32_t cards_ptr_length = 0;
  std::uint32_t cards_ptr = 0;
  std::uint32_t cards_length = 0;
  std::vector<std::string> cards;
  std::uint32_t states_ptr_length = 0;
  std::uint32_t states_ptr = 0;
  std::uint32_t states_length = 0;
  std::vector<ReaderState> states;
  static core::DecodeResult<LocateCardsCall> headerless_decode(core::ReadCursor& cursor, Charset charset);
  std::string debug() const;
  bool operator==(const LocateCardsCall&) const = default;
};

// InvalidField reasons: "mismatched ATR mask length in NDR pointer and value", "LocateCardsByATR
// cAtrs out of range" (above 1000), "LocateCardsByATR cReaders out of range" (above 10), "mismatched
// states length in NDR pointer and value", and the mask's.
struct LocateCardsByAtrCall {
  ScardContext context;
  std::uint32_t atr_masks_ptr_length = 0;
  std::uint32_t atr_masks_ptr = 0;
  std::uint32_t atr_masks_length = 0;
  std::vector<LocateCardsAtrMask> atr_masks;
  std::uint32_t states_ptr_length = 0;
  std::uint32_t states_ptr = 0;
  std::uint32_t states_length = 0;
  std::vector<ReaderState> states;
  static core::DecodeResult<LocateCardsByAtrCall> headerless_decode(core::ReadCursor& cursor, Charset charset);
  std::string debug() const;
  bool operator==(const LocateCardsByAtrCall&) const = default;
};

struct ConnectCall {
  std::string reader;
  ConnectCommon common;
  static core::DecodeResult<ConnectCall> headerless_decode(core::ReadCursor& cursor, Charset charset);
  std::string debug() const;
  bool operator==(const ConnectCall&) const = default;
};

struct ReconnectCall {
  ScardHandle handle;
  std::uint32_t share_mode = 0;
  CardProtocol preferred_protocols;
  std::uint32_t initialization = 0;
  static core::DecodeResult<ReconnectCall> headerless_decode(core::ReadCursor& cursor, Charset charset);
  std::string debug() const;
  bool operator==(const ReconnectCall&) const = default;
};

// Disconnect, BeginTransaction, EndTransaction.
struct HCardAndDispositionCall {
  ScardHandle handle;
  std::uint32_t disposition = 0;
  static core::DecodeResult<HCardAndDispositionCall> headerless_decode(core::ReadCursor& cursor, Charset charset);
  std::string debug() const;
  bool operator==(const HCardAndDispositionCall&) const = default;
};

// The send buffer's length is its value-pass count (cbSendLength is read and dropped); it is limited
// only by the input. The send buffer is the APDU and may hold a PIN: its debug form is its length.
struct TransmitCall {
  ScardHandle handle;
  SCardIORequest send_pci;
  std::uint32_t send_length = 0;
  std::vector<std::uint8_t> send_buffer;
  std::optional<SCardIORequest> recv_pci;
  bool recv_buffer_is_null = false;
  std::uint32_t recv_length = 0;
  static core::DecodeResult<TransmitCall> headerless_decode(core::ReadCursor& cursor, Charset charset);
  std::string debug() const;
  bool operator==(const TransmitCall&) const = default;
};

struct StatusCall {
  ScardHandle handle;
  bool reader_names_is_null = false;
  std::uint32_t reader_length = 0;
  std::uint32_t atr_length = 0;
  static core::DecodeResult<StatusCall> headerless_decode(core::ReadCursor& cursor, Charset charset);
  std::string debug() const;
  bool operator==(const StatusCall&) const = default;
};

struct StateCall {
  ScardHandle handle;
  bool atr_is_null = false;
  std::uint32_t atr_length = 0;
  static core::DecodeResult<StateCall> headerless_decode(core::ReadCursor& cursor, Charset charset);
  std::string debug() const;
  bool operator==(const StateCall&) const = default;
};

// InvalidField reasons: "Control cbInBufferSize out of range" (above 66560, tested before the
// in-buffer pointer), "mismatched Control in-buffer length in NDR pointer and value", "Control
// cbInBufferSize/pvInBuffer inconsistency".
struct ControlCall {
  static constexpr std::uint32_t kMaxInBufferSize = 66560;
  ScardHandle handle;
  std::uint32_t control_code = 0;
  std::vector<std::uint8_t> in_buffer;
  bool out_buffer_is_null = false;
  std::uint32_t out_buffer_size = 0;
  static core::DecodeResult<ControlCall> headerless_decode(core::ReadCursor& cursor, Charset charset);
  std::string debug() const;
  bool operator==(const ControlCall&) const = default;
};

struct GetAttribCall {
  ScardHandle handle;
  std::uint32_t attr_id = 0;
  bool attr_is_null = false;
  std::uint32_t attr_length = 0;
  static core::DecodeResult<GetAttribCall> headerless_decode(core::ReadCursor& cursor, Charset charset);
  std::string debug() const;
  bool operator==(const GetAttribCall&) const = default;
};

// InvalidField reasons: "SetAttrib cbAttrLen out of range" (above 65536, tested before the pointer),
// "mismatched SetAttrib attr length in NDR pointer and value", "SetAttrib cbAttrLen/pbAttr
// inconsistency".
struct SetAttribCall {
  static constexpr std::uint32_t kMaxAttrLength = 65536;
  ScardHandle handle;
  std::uint32_t attr_id = 0;
  std::vector<std::uint8_t> attr;
  static core::DecodeResult<SetAttribCall> headerless_decode(core::ReadCursor& cursor, Charset charset);
  std::string debug() const;
  bool operator==(const SetAttribCall&) const = default;
};

struct GetTransmitCountCall {
  ScardHandle handle;
  static core::DecodeResult<GetTransmitCountCall> headerless_decode(core::ReadCursor& cursor, Charset charset);
  std::string debug() const;
  bool operator==(const GetTransmitCountCall&) const = default;
};

// ReleaseContext, IsValidContext, Cancel.
struct ContextCall {
  ScardContext context;
  static core::DecodeResult<ContextCall> headerless_decode(core::ReadCursor& cursor, Charset charset);
  std::string debug() const;
  bool operator==(const ContextCall&) const = default;
};

// The reader name is UTF-16 whatever the code.
struct GetDeviceTypeIdCall {
  ScardContext context;
  std::uint32_t reader_ptr = 0;
  std::string reader_name;
  static core::DecodeResult<GetDeviceTypeIdCall> headerless_decode(core::ReadCursor& cursor, Charset charset);
  std::string debug() const;
  bool operator==(const GetDeviceTypeIdCall&) const = default;
};

struct ReadCacheCall {
  std::string lookup_name;
  ReadCacheCommon common;
  static core::DecodeResult<ReadCacheCall> headerless_decode(core::ReadCursor& cursor, Charset charset);
  std::string debug() const;
  bool operator==(const ReadCacheCall&) const = default;
};

// The cached data's debug form is its length.
struct WriteCacheCall {
  std::string lookup_name;
  WriteCacheCommon common;
  static core::DecodeResult<WriteCacheCall> headerless_decode(core::ReadCursor& cursor, Charset charset);
  std::string debug() const;
  bool operator==(const WriteCacheCall&) const = default;
};

// The reader name is UTF-16 whatever the code.
struct GetReaderIconCall {
  ScardContext context;
  std::string reader_name;
  static core::DecodeResult<GetReaderIconCall> headerless_decode(core::ReadCursor& cursor, Charset charset);
  std::string debug() const;
  bool operator==(const GetReaderIconCall&) const = default;
};

// IntroduceReaderGroup, ForgetReaderGroup, ForgetReader; a null string reads as empty text.
struct ContextAndStringCall {
  ScardContext context;
  std::string sz;
  static core::DecodeResult<ContextAndStringCall> headerless_decode(core::ReadCursor& cursor, Charset charset);
  std::string debug() const;
  bool operator==(const ContextAndStringCall&) const = default;
};

// IntroduceReader, AddReaderToGroup, RemoveReaderFromGroup; null strings read as empty text.
struct ContextAndTwoStringCall {
  ScardContext context;
  std::string sz1;
  std::string sz2;
  static core::DecodeResult<ContextAndTwoStringCall> headerless_decode(core::ReadCursor& cursor, Charset charset);
  std::string debug() const;
  bool operator==(const ContextAndTwoStringCall&) const = default;
};

// A call this system does not decode (ReleaseTartedEvent).
struct UnsupportedScardCall {
  std::string debug() const { return "Unsupported"; }
  bool operator==(const UnsupportedScardCall&) const = default;
};

// One decoded smart-card call. The record carries no IOCTL code: the request keeps it.
struct ScardCall {
  using Variant =
      std::variant<ScardAccessStartedEventCall, EstablishContextCall, ListReaderGroupsCall, ListReadersCall,
                   GetStatusChangeCall, LocateCardsCall, LocateCardsByAtrCall, ConnectCall, ReconnectCall,
                   HCardAndDispositionCall, TransmitCall, StatusCall, StateCall, ControlCall, GetAttribCall,
                   SetAttribCall, GetTransmitCountCall, ContextCall, GetDeviceTypeIdCall, ReadCacheCall, WriteCacheCall,
                   GetReaderIconCall, ContextAndStringCall, ContextAndTwoStringCall, UnsupportedScardCall>;
  Variant value;

  // Reads the call data of one device-control request, the cursor at its first byte, by the
  // request's IOCTL code: the RPCE headers and the body in the code's character set, except for
  // AccessStartedEvent (four bytes, no headers) and ReleaseTartedEvent (nothing read, logged at
  // warning level, `UnsupportedScardCall`). Bytes after the call are ignored. Errors: the first
  // error of the call's record (see there).
  static core::DecodeResult<ScardCall> decode(ScardIoCtlCode code, core::ReadCursor& cursor);

  template <class T>
  const T* get() const {
    return std::get_if<T>(&value);
  }
  // The variant's name and its record; byte buffers by length only.
  std::string debug() const;
  bool operator==(const ScardCall&) const = default;
};

}  // namespace tessel::rdpdr
