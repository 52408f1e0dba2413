/*
 * Decodes the parts that smart-card calls are built from: context and handle tokens, reader
 * states, I/O request headers and cache records. Most records are read in two passes: a static
 * decode_ptr takes the fixed fields and pointers and returns a partly filled object, then
 * decode_value on that same object takes the data the pointers stand for, in the order the
 * pointers came. What the first pass leaves in the object, such as a token's length, tells the
 * second what to expect, so the passes cannot be swapped or run on different objects. A failed
 * step returns its error at once and leaves the cursor where it stopped.
 */
#include "tessel/rdpdr/pdu/esc.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "tessel/rdpdr/pdu/esc/log.hpp"
#include "tessel/rdpdr/pdu/text.hpp"

namespace tessel::rdpdr {

namespace detail {

// Finds the logger by name in spdlog's registry and builds it on first use. It shares the default
// logger's sinks, so output goes to the same places, but its level is copied once: a later level
// change made on the default logger object alone does not reach it.
std::shared_ptr<spdlog::logger> esc_logger() {
  constexpr const char* kName = "tessel_rdpdr::pdu::esc";
  if (auto existing = spdlog::get(kName)) return existing;
  const auto& sinks = spdlog::default_logger()->sinks();
  auto logger = std::make_shared<spdlog::logger>(kName, sinks.begin(), sinks.end());
  logger->set_level(spdlog::default_logger()->level());
  try {
    // register_logger throws when the name is already taken, which can happen when two threads
    // both pass the lookup above before either registers.
    spdlog::register_logger(logger);
  } catch (const spdlog::spdlog_ex&) {
    // Another thread registered it first.
    if (auto existing = spdlog::get(kName)) return existing;
  }
  // Reached after a successful registration, or when the other thread's logger was dropped again
  // before the second lookup; the local logger works unregistered too.
  return logger;
}

}  // namespace detail

namespace {

using core::DecodeError;
using core::DecodeResult;
using core::ReadCursor;

struct CodeName {
  ScardIoCtlCode::Value code;
  const char* name;
};

// Both try_from and name search this table, so it decides which codes are accepted: an enumerator
// without a row here would be rejected as unsupported and print as "Unknown".
constexpr CodeName kCodeNames[] = {
    {ScardIoCtlCode::EstablishContext, "EstablishContext"},
    {ScardIoCtlCode::ReleaseContext, "ReleaseContext"},
    {ScardIoCtlCode::IsValidContext, "IsValidContext"},
    {ScardIoCtlCode::ListReaderGroupsA, "ListReaderGroupsA"},
    {ScardIoCtlCode::ListReaderGroupsW, "ListReaderGroupsW"},
    {ScardIoCtlCode::ListReadersA, "ListReadersA"},
    {ScardIoCtlCode::ListReadersW, "ListReadersW"},
    {ScardIoCtlCode::IntroduceReaderGroupA, "IntroduceReaderGroupA"},
    {ScardIoCtlCode::IntroduceReaderGroupW, "IntroduceReaderGroupW"},
    {ScardIoCtlCode::ForgetReaderGroupA, "ForgetReaderGroupA"},
    {ScardIoCtlCode::ForgetReaderGroupW, "ForgetReaderGroupW"},
    {ScardIoCtlCode::IntroduceReaderA, "IntroduceReaderA"},
    {ScardIoCtlCode::IntroduceReaderW, "IntroduceReaderW"},
    {ScardIoCtlCode::ForgetReaderA, "ForgetReaderA"},
    {ScardIoCtlCode::ForgetReaderW, "ForgetReaderW"},
    {ScardIoCtlCode::AddReaderToGroupA, "AddReaderToGroupA"},
    {ScardIoCtlCode::AddReaderToGroupW, "AddReaderToGroupW"},
    {ScardIoCtlCode::RemoveReaderFromGroupA, "RemoveReaderFromGroupA"},
    {ScardIoCtlCode::RemoveReaderFromGroupW, "RemoveReaderFromGroupW"},
    {ScardIoCtlCode::LocateCardsA, "LocateCardsA"},
    {ScardIoCtlCode::LocateCardsW, "LocateCardsW"},
    {ScardIoCtlCode::GetStatusChangeA, "GetStatusChangeA"},
    {ScardIoCtlCode::GetStatusChangeW, "GetStatusChangeW"},
    {ScardIoCtlCode::Cancel, "Cancel"},
    {ScardIoCtlCode::ConnectA, "ConnectA"},
    {ScardIoCtlCode::ConnectW, "ConnectW"},
    {ScardIoCtlCode::Reconnect, "Reconnect"},
    {ScardIoCtlCode::Disconnect, "Disconnect"},
    {ScardIoCtlCode::BeginTransaction, "BeginTransaction"},
    {ScardIoCtlCode::EndTransaction, "EndTransaction"},
    {ScardIoCtlCode::State, "State"},
    {ScardIoCtlCode::StatusA, "StatusA"},
    {ScardIoCtlCode::StatusW, "StatusW"},
    {ScardIoCtlCode::Transmit, "Transmit"},
    {ScardIoCtlCode::Control, "Control"},
    {ScardIoCtlCode::GetAttrib, "GetAttrib"},
    {ScardIoCtlCode::SetAttrib, "SetAttrib"},
    {ScardIoCtlCode::AccessStartedEvent, "AccessStartedEvent"},
    {ScardIoCtlCode::ReleaseTartedEvent, "ReleaseTartedEvent"},
    {ScardIoCtlCode::LocateCardsByAtrA, "LocateCardsByAtrA"},
    {ScardIoCtlCode::LocateCardsByAtrW, "LocateCardsByAtrW"},
    {ScardIoCtlCode::ReadCacheA, "ReadCacheA"},
    {ScardIoCtlCode::ReadCacheW, "ReadCacheW"},
    {ScardIoCtlCode::WriteCacheA, "WriteCacheA"},
    {ScardIoCtlCode::WriteCacheW, "WriteCacheW"},
    {ScardIoCtlCode::GetTransmitCount, "GetTransmitCount"},
    {ScardIoCtlCode::GetReaderIcon, "GetReaderIcon"},
    {ScardIoCtlCode::GetDeviceTypeId, "GetDeviceTypeId"},
};

// Writes the meaningful bytes as hex, two digits each: len 2 with bytes 0a ff gives "0aff", and
// len 0 gives empty text. The loop is also bounded by the array, because len is a public field
// that can be set above 16.
std::string token_debug(const std::array<std::uint8_t, 16>& bytes, std::uint8_t len) {
  std::string out;
  for (std::size_t k = 0; k < len && k < bytes.size(); ++k) fmt::format_to(std::back_inserter(out), "{:02x}", bytes[k]);
  return out;
}

// cbContext / cbHandle: at most 16 meaningful bytes.
DecodeResult<std::uint8_t> scard_wire_len(std::uint32_t value, const char* log_message) {
  // The test must come before the narrowing cast, which would turn 256 into 0 and 260 into 4. It
  // is also what lets decode_token_value copy len bytes into a 16-byte array without a bound of
  // its own.
  if (value > 16) {
    detail::esc_logger()->error("{} length={}", log_message, value);
    return core::fail(core::invalid_field_err<DecodeError>("tessel_rdpdr::pdu::esc::scard_wire_len", "decode_ptr",
                                                           "cbContext/cbHandle exceeds MS-RDPESC range 0..=16",
                                                           std::nullopt));
  }
  return static_cast<std::uint8_t>(value);
}

// The pointer pass of one token (context or handle): its length, then its pointer.
DecodeResult<std::uint8_t> decode_token_ptr(ReadCursor& cursor, std::uint32_t& index, const char* context,
                                            const char* log_message, const char* inconsistency) {
  // Covers the length field only; the pointer is left to ndr::decode_ptr.
  TESSEL_TRY(core::require_remaining(context, cursor, 4));
  const std::uint8_t len = TESSEL_TRY(scard_wire_len(cursor.read_u32(), log_message));
  const std::uint32_t ptr = TESSEL_TRY(ndr::decode_ptr(cursor, index));
  // Length and pointer must agree: both zero is an absent token, both non-zero a present one. A
  // length of 8 with a null pointer fails, as does a length of 0 with a non-null one. The value
  // pass relies on this, since it looks at the length alone.
  if ((ptr == 0) != (len == 0))
    return core::fail(core::invalid_field_err<DecodeError>(context, "decode_ptr", inconsistency, cursor.pos()));
  return len;
}

// The value pass of one token: its conformant array, padded to 4.
DecodeResult<void> decode_token_value(ReadCursor& cursor, std::uint8_t len, std::array<std::uint8_t, 16>& bytes,
                                      const char* context, const char* mismatch) {
  // A zero length implies a null pointer, so the message holds no array for this token. Reading a
  // count here would consume the next field.
  if (len == 0) return {};
  TESSEL_TRY(core::require_remaining(context, cursor, 4));
  const std::uint32_t count = cursor.read_u32();
  // The array repeats its length, and the copy announced in the pointer pass must match: a len of
  // 8 followed by a count of 4 is refused before any token byte is read.
  if (count != len) {
    detail::esc_logger()->error("{} length={} expected={}", mismatch, count, len);
    return core::fail(core::invalid_field_err<DecodeError>(context, "decode_value", mismatch, std::nullopt));
  }
  TESSEL_TRY(core::require_remaining(context, cursor, len));
  const core::Bytes wire = cursor.read_slice(len);
  // Only the first len bytes are written; in an object fresh from decode_ptr the rest are still
  // zero, which keeps the defaulted equality meaningful.
  std::copy(wire.begin(), wire.end(), bytes.begin());
  // A 6-byte token is followed by padding up to 8; lengths such as 4, 8 and 16 already end on the
  // boundary, so nothing is skipped.
  if (len % 4 != 0) TESSEL_TRY(ndr::skip_pad(cursor));
  return {};
}

}  // namespace

// Matches exact members, not a range: 0x900D0 gives Transmit, while 0x90030, which lies between
// ListReadersW and IntroduceReaderGroupA, fails.
DecodeResult<ScardIoCtlCode> ScardIoCtlCode::try_from(std::uint32_t value) {
  for (const auto& entry : kCodeNames)
    if (entry.code == value) return ScardIoCtlCode(entry.code);
  detail::esc_logger()->error("Unsupported ScardIoCtlCode: 0x{:08x}", value);
  return core::fail(
      core::invalid_field_err<DecodeError>("try_from", "ScardIoCtlCode", "unsupported value", std::nullopt));
}

// The fallback is for a value cast to the enum without going through try_from. The returned text
// is a string literal, so the caller owns nothing.
const char* ScardIoCtlCode::name() const {
  for (const auto& entry : kCodeNames)
    if (entry.code == value) return entry.name;
  return "Unknown";
}

// The character set comes from the calling code, not from the message, so its absence is reported
// as an internal error and not as an invalid field.
DecodeResult<StringEncoding> expect_charset(Charset charset) {
  if (!charset)
    return core::fail(core::other_err<DecodeError>("tessel_rdpdr::pdu::esc::expect_charset",
                                                   "internal error: missing character set"));
  return *charset;
}

// Records without text of their own still take a Charset, so that every decode_value has the same
// signature; this guard catches a caller that passes one to them.
DecodeResult<void> expect_no_charset(Charset charset) {
  if (charset)
    return core::fail(core::other_err<DecodeError>("tessel_rdpdr::pdu::esc::expect_no_charset",
                                                   "internal error: character set given where none was expected"));
  return {};
}

// The result holds only the length; its bytes stay zero until decode_value runs on it.
DecodeResult<ScardContext> ScardContext::decode_ptr(ReadCursor& cursor, std::uint32_t& index) {
  ScardContext out;
  out.len = TESSEL_TRY(decode_token_ptr(cursor, index, "tessel_rdpdr::pdu::esc::ScardContext::decode_ptr",
                                        "Unsupported value length in ScardContext",
                                        "ScardContext cbContext/pbContext inconsistency"));
  return out;
}

DecodeResult<void> ScardContext::decode_value(ReadCursor& cursor, Charset charset) {
  TESSEL_TRY(expect_no_charset(charset));
  return decode_token_value(cursor, len, bytes, "tessel_rdpdr::pdu::esc::ScardContext::decode_value",
                            "ScardContext length mismatch");
}

std::string ScardContext::debug() const {
  return fmt::format("ScardContext {{ len: {}, bytes: {} }}", len, token_debug(bytes, len));
}

// Both length and pointer pairs, the context's and then the handle's, come before either array, so
// the context's bytes cannot be read here.
DecodeResult<ScardHandle> ScardHandle::decode_ptr(ReadCursor& cursor, std::uint32_t& index) {
  ScardHandle out;
  out.context = TESSEL_TRY(ScardContext::decode_ptr(cursor, index));
  out.len = TESSEL_TRY(decode_token_ptr(cursor, index, "tessel_rdpdr::pdu::esc::ScardHandle::decode_ptr",
                                        "Unsupported value length in ScardHandle",
                                        "ScardHandle cbHandle/pbHandle inconsistency"));
  return out;
}

// The arrays follow in pointer order, context first. With both lengths 4 this pass reads 16 bytes:
// count and token, twice. An absent context takes no bytes, and the handle's array then comes
// first.
DecodeResult<void> ScardHandle::decode_value(ReadCursor& cursor, Charset charset) {
  TESSEL_TRY(expect_no_charset(charset));
  TESSEL_TRY(context.decode_value(cursor, std::nullopt));
  return decode_token_value(cursor, len, bytes, "tessel_rdpdr::pdu::esc::ScardHandle::decode_value",
                            "ScardHandle length mismatch");
}

std::string ScardHandle::debug() const {
  return fmt::format("ScardHandle {{ context: {}, len: {}, bytes: {} }}", context.debug(), len,
                     token_debug(bytes, len));
}

// The members run from 0 to 2 without a gap, so one upper bound is enough to make the cast valid.
DecodeResult<Scope> scope_try_from(std::uint32_t value) {
  if (value <= 2) return static_cast<Scope>(value);
  detail::esc_logger()->error("Unsupported Scope: 0x{:08x}", value);
  return core::fail(core::invalid_field_err<DecodeError>("try_from", "Scope", "unsupported value", std::nullopt));
}

// The return after the switch serves a Scope cast from some other number.
const char* scope_name(Scope scope) {
  switch (scope) {
    case Scope::User:
      return "User";
    case Scope::Terminal:
      return "Terminal";
    case Scope::System:
      return "System";
  }
  return "Unknown";
}

// 0x3 is the union of 0x1 and 0x2 and stands ahead of them in the table. The zero-valued members
// have no row, as they have no bit to look for.
std::string CardProtocol::debug() const {
  static constexpr FlagName kNames[] = {{0x3, "SCARD_PROTOCOL_TX"},
                                        {0x1, "SCARD_PROTOCOL_T0"},
                                        {0x2, "SCARD_PROTOCOL_T1"},
                                        {0x10000, "SCARD_PROTOCOL_RAW"},
                                        {0x80000000, "SCARD_PROTOCOL_DEFAULT"}};
  return flags_debug("CardProtocol", bits, kNames);
}

std::string CardStateFlags::debug() const {
  static constexpr FlagName kNames[] = {
      {0x1, "SCARD_STATE_IGNORE"},      {0x2, "SCARD_STATE_CHANGED"},    {0x4, "SCARD_STATE_UNKNOWN"},
      {0x8, "SCARD_STATE_UNAVAILABLE"}, {0x10, "SCARD_STATE_EMPTY"},     {0x20, "SCARD_STATE_PRESENT"},
      {0x40, "SCARD_STATE_ATRMATCH"},   {0x80, "SCARD_STATE_EXCLUSIVE"}, {0x100, "SCARD_STATE_INUSE"},
      {0x200, "SCARD_STATE_MUTE"},      {0x400, "SCARD_STATE_UNPOWERED"}};
  return flags_debug("CardStateFlags", bits, kNames);
}

// One check covers the four reads: 4 + 4 + 4 + 36 = 48 bytes. There are no pointers inside, so a
// single pass is enough. atr_length can be larger than the 36 bytes stored, so it is not by itself
// a bound for reading atr.
DecodeResult<ReaderStateCommonCall> ReaderStateCommonCall::decode(ReadCursor& cursor) {
  TESSEL_TRY(core::require_remaining("tessel_rdpdr::pdu::esc::ReaderStateCommonCall::decode", cursor, 48));
  ReaderStateCommonCall out;
  out.current_state = CardStateFlags(cursor.read_u32());
  out.event_state = CardStateFlags(cursor.read_u32());
  out.atr_length = cursor.read_u32();
  out.atr = cursor.read_array<36>();
  return out;
}

std::string ReaderStateCommonCall::debug() const {
  return fmt::format("ReaderStateCommonCall {{ current_state: {}, event_state: {}, atr_length: {}, atr: <36 bytes> }}",
                     current_state.debug(), event_state.debug(), atr_length);
}

// The name's pointer comes first and the 48 fixed bytes follow it directly; the name itself is
// left for decode_value, and reader is empty until then.
DecodeResult<ReaderState> ReaderState::decode_ptr(ReadCursor& cursor, std::uint32_t& index) {
  // szReader's referent is read in every case.
  TESSEL_TRY(ndr::decode_ptr(cursor, index));
  ReaderState out;
  out.common = TESSEL_TRY(ReaderStateCommonCall::decode(cursor));
  return out;
}

// Unlike the token and common records, this one needs a character set: the A and W forms have the
// same layout and differ only in how the name is encoded.
DecodeResult<void> ReaderState::decode_value(ReadCursor& cursor, Charset charset) {
  const StringEncoding encoding = TESSEL_TRY(expect_charset(charset));
  reader = TESSEL_TRY(ndr::read_string_from_cursor(cursor, encoding));
  return {};
}

std::string ReaderState::debug() const {
  return fmt::format("ReaderState {{ reader: {:?}, common: {} }}", reader, common.debug());
}

DecodeResult<ConnectCommon> ConnectCommon::decode_ptr(ReadCursor& cursor, std::uint32_t& index) {
  ConnectCommon out;
  out.context = TESSEL_TRY(ScardContext::decode_ptr(cursor, index));
  // Taken after the context's length and pointer; the 8 bytes are the share mode and the
  // protocols.
  TESSEL_TRY(core::require_remaining("tessel_rdpdr::pdu::esc::ConnectCommon::decode_ptr", cursor, 8));
  out.share_mode = cursor.read_u32();
  out.preferred_protocols = CardProtocol(cursor.read_u32());
  return out;
}

// The context is the only field with deferred data; the other two were complete after the pointer
// pass.
DecodeResult<void> ConnectCommon::decode_value(ReadCursor& cursor, Charset charset) {
  TESSEL_TRY(expect_no_charset(charset));
  return context.decode_value(cursor, std::nullopt);
}

std::string ConnectCommon::debug() const {
  return fmt::format("ConnectCommon {{ context: {}, share_mode: {}, preferred_protocols: {} }}", context.debug(),
                     share_mode, preferred_protocols.debug());
}

DecodeResult<SCardIORequest> SCardIORequest::decode_ptr(ReadCursor& cursor, std::uint32_t& index) {
  TESSEL_TRY(core::require_remaining("tessel_rdpdr::pdu::esc::SCardIORequest::decode_ptr", cursor, 8));
  SCardIORequest out;
  out.protocol = CardProtocol(cursor.read_u32());
  out.extra_bytes_length = cursor.read_u32();
  // Only whether the pointer was null is kept, for decode_value to act on. It is not compared with
  // extra_bytes_length, so the two may disagree.
  out.has_extra_bytes = TESSEL_TRY(ndr::decode_ptr(cursor, index)) != 0;
  return out;
}

DecodeResult<void> SCardIORequest::decode_value(ReadCursor& cursor, Charset charset) {
  constexpr const char* kContext = "tessel_rdpdr::pdu::esc::SCardIORequest::decode_value";
  TESSEL_TRY(expect_no_charset(charset));
  // With a null pointer nothing follows in the message, even when extra_bytes_length is not zero;
  // extra_bytes then stays empty.
  if (!has_extra_bytes) return {};
  // The array's count is not compared: cbExtraBytes says how many bytes follow.
  TESSEL_TRY(core::require_remaining(kContext, cursor, 4));
  cursor.advance(4);
  // The length is used as sent, so it must be found in the input before the copy: 0xFFFFFFFF fails
  // here in a short message, before anything is allocated.
  TESSEL_TRY(core::require_remaining(kContext, cursor, extra_bytes_length));
  const core::Bytes wire = cursor.read_slice(extra_bytes_length);
  extra_bytes.assign(wire.begin(), wire.end());
  // Called for every length, whereas decode_token_value first tests for a multiple of 4.
  return ndr::skip_pad(cursor);
}

// Shows the announced length beside the size actually held; with a null pointer they can differ,
// for instance 5 and 0.
std::string SCardIORequest::debug() const {
  return fmt::format("SCardIORequest {{ protocol: {}, extra_bytes_length: {}, extra_bytes: <{} bytes> }}",
                     protocol.debug(), extra_bytes_length, extra_bytes.size());
}

DecodeResult<ReadCacheCommon> ReadCacheCommon::decode_ptr(ReadCursor& cursor, std::uint32_t& index) {
  ReadCacheCommon out;
  out.context = TESSEL_TRY(ScardContext::decode_ptr(cursor, index));
  // CardIdentifier: its 16 bytes are read in every case.
  TESSEL_TRY(ndr::decode_ptr(cursor, index));
  // Three fields of 4 bytes: the counter, the null flag and the data length.
  TESSEL_TRY(core::require_remaining("tessel_rdpdr::pdu::esc::ReadCacheCommon::decode_ptr", cursor, 12));
  out.freshness_counter = cursor.read_u32();
  // Only the exact value 1 counts as null; 0, 2 or any other number reads as false.
  out.data_is_null = cursor.read_u32() == 1;
  // Just a number here: the value pass reads no data of this length.
  out.data_len = cursor.read_u32();
  return out;
}

DecodeResult<void> ReadCacheCommon::decode_value(ReadCursor& cursor, Charset charset) {
  TESSEL_TRY(expect_no_charset(charset));
  TESSEL_TRY(context.decode_value(cursor, std::nullopt));
  // The identifier has a fixed size, so no count precedes it and 16 bytes are required outright.
  TESSEL_TRY(core::require_remaining("tessel_rdpdr::pdu::esc::ReadCacheCommon::decode_value", cursor, 16));
  card_uuid = cursor.read_array<16>();
  return {};
}

std::string ReadCacheCommon::debug() const {
  return fmt::format(
      "ReadCacheCommon {{ context: {}, card_uuid: <16 bytes>, freshness_counter: {}, data_is_null: {}, data_len: {} }}",
      context.debug(), freshness_counter, data_is_null, data_len);
}

DecodeResult<WriteCacheCommon> WriteCacheCommon::decode_ptr(ReadCursor& cursor, std::uint32_t& index) {
  WriteCacheCommon out;
  out.context = TESSEL_TRY(ScardContext::decode_ptr(cursor, index));
  // The pointer's value is dropped because decode_value reads the 16 identifier bytes whether or
  // not it was null. It still has to be read to bring the cursor to the counter.
  TESSEL_TRY(ndr::decode_ptr(cursor, index));
  TESSEL_TRY(core::require_remaining("tessel_rdpdr::pdu::esc::WriteCacheCommon::decode_ptr", cursor, 8));
  out.freshness_counter = cursor.read_u32();
  cursor.advance(4);  // cbDataLen: the value pass's count is the data's length
  // The data pointer is dropped in the same way: the value pass expects a count and data even
  // after a null pointer.
  TESSEL_TRY(ndr::decode_ptr(cursor, index));
  return out;
}

// Reads in pointer order: context array, card identifier, then the data with its count. Reading
// the data earlier would take identifier bytes for a count.
DecodeResult<void> WriteCacheCommon::decode_value(ReadCursor& cursor, Charset charset) {
  constexpr const char* kContext = "tessel_rdpdr::pdu::esc::WriteCacheCommon::decode_value";
  TESSEL_TRY(expect_no_charset(charset));
  TESSEL_TRY(context.decode_value(cursor, std::nullopt));
  TESSEL_TRY(core::require_remaining(kContext, cursor, 16));
  card_uuid = cursor.read_array<16>();
  TESSEL_TRY(core::require_remaining(kContext, cursor, 4));
  const std::uint32_t count = cursor.read_u32();
  // The count comes straight from the message, so it is checked against the remaining input before
  // data grows. A count of 0 passes and leaves data empty.
  TESSEL_TRY(core::require_remaining(kContext, cursor, count));
  const core::Bytes wire = cursor.read_slice(count);
  data.assign(wire.begin(), wire.end());
  return {};
}

std::string WriteCacheCommon::debug() const {
  return fmt::format(
      "WriteCacheCommon {{ context: {}, card_uuid: <16 bytes>, freshness_counter: {}, data: <{} bytes> }}",
      context.debug(), freshness_counter, data.size());
}

DecodeResult<LocateCardsAtrMask> LocateCardsAtrMask::decode(ReadCursor& cursor) {
  constexpr const char* kContext = "tessel_rdpdr::pdu::esc::LocateCardsAtrMask::decode";
  // 4 + 36 + 36 = 76: both arrays are present at full size whatever atr_length says.
  TESSEL_TRY(core::require_remaining(kContext, cursor, 76));
  LocateCardsAtrMask out;
  out.atr_length = cursor.read_u32();
  // 36 is accepted and 37 refused, so after a successful decode atr_length is a valid bound for
  // both atr and mask, which ReaderStateCommonCall does not promise. The position in the error is
  // just past the length field.
  if (out.atr_length > 36)
    return core::fail(core::invalid_field_err<DecodeError>(kContext, "decode", "LocateCards_ATRMask cbAtr out of range",
                                                           cursor.pos()));
  out.atr = cursor.read_array<36>();
  out.mask = cursor.read_array<36>();
  return out;
}

std::string LocateCardsAtrMask::debug() const {
  return fmt::format("LocateCardsAtrMask {{ atr_length: {}, atr: <36 bytes>, mask: <36 bytes> }}", atr_length);
}

}  // namespace tessel::rdpdr
