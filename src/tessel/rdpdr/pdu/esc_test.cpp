// Smart-card calls: one golden decode per call record, the framing rules they share (headers,
// referent ids, strings, contexts and handles), the protocol's limits at their boundaries, and the
// malformed bodies that must fail with the right reason.
#include "tessel/rdpdr/pdu/esc.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "tessel/rdpdr/pdu/efs/drive_io.hpp"
#include "tessel/rdpdr/pdu/efs/initialization.hpp"
#include "tessel/rdpdr/pdu/esc/log.hpp"
#include "tessel/rdpdr/pdu/testing.hpp"

namespace tessel::rdpdr {
namespace {

using Buf = std::vector<std::uint8_t>;
using C = ScardIoCtlCode;
using testing::hex;

// Value-initialised bytes, used for filler, reserved fields and records with nothing set.
Buf zeros(std::size_t n) { return Buf(n, 0); }
void append(Buf& a, const Buf& b) { a.insert(a.end(), b.begin(), b.end()); }
// Takes the left operand by value, so a chain such as kHeaders + kCtxPtr + kCtxValue grows a copy
// and the shared constants stay unchanged for the next test.
Buf operator+(Buf a, const Buf& b) {
  append(a, b);
  return a;
}

// Stream header and private header.
const Buf kHeaders = hex("01 10 08 00 CC CC CC CC  A0 00 00 00 00 00 00 00");
// A 4-byte context: the pointer pass (0x20000), then its value pass.
const Buf kCtxPtr = hex("04 00 00 00 00 00 02 00");
// The leading count repeats the length from the pointer pass. The two must agree, so a row that
// changes the 4 here or in kCtxPtr becomes a mismatch case.
const Buf kCtxValue = hex("04 00 00 00 01 02 03 04");
// A card handle with that context: pointers 0x20000 and 0x20004.
const Buf kHandlePtr = hex("04 00 00 00 00 00 02 00 04 00 00 00 04 00 02 00");
// Values come in the order of their pointers: the context's count and 4 bytes first, then the
// handle's count and its 4 bytes, AA BB CC DD.
const Buf kHandleValue = hex("04 00 00 00 01 02 03 04 04 00 00 00 AA BB CC DD");
const std::string kCtx = "ScardContext { len: 4, bytes: 01020304 }";
// Built from kCtx during static initialisation, so kCtx has to stay above it in this file.
const std::string kHandle = "ScardHandle { context: " + kCtx + ", len: 4, bytes: aabbccdd }";
// ReaderState_Common_Call with nothing set.
const Buf kEmptyCommon = zeros(48);
// The debug form gives the ATR's fixed 36-byte field by size, whatever atr_length says. With the
// three 4-byte fields before it, the record is 12 + 36 = 48 bytes, the size of kEmptyCommon.
const std::string kEmptyCommonDebug =
    "ReaderStateCommonCall { current_state: CardStateFlags(0x0), event_state: "
    "CardStateFlags(0x0), atr_length: 0, atr: <36 bytes> }";

// Captures what the smart-card decoding logs while it lives.
class LogCapture {
 public:
  // The sink keeps a reference to out_, which works here because out_ is declared first and so is
  // constructed before sink_.
  LogCapture() : logger_(detail::esc_logger()), sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(out_)) {
    // Level name, then message. The sink ends each message with a newline, hence expected texts
    // such as "error Unsupported Scope: 0x00000003\n". Leaving out time and logger name keeps the
    // text the same on each run.
    sink_->set_pattern("%l %v");
    logger_->sinks().push_back(sink_);
    // The old level has to be read before the next line overwrites it, or the destructor would
    // have nothing to restore.
    level_ = logger_->level();
    // Lowest threshold, so a message cannot be missed because of the level the logger happened to
    // have.
    logger_->set_level(spdlog::level::trace);
  }
  ~LogCapture() {
    // Removes the last sink, which is this object's own as long as captures end in the reverse
    // order of their creation, as scoped locals do. Without this the logger would keep the sink
    // alive and write to out_ after its destruction.
    logger_->sinks().pop_back();
    logger_->set_level(level_);
  }
  // Returns all text since construction and clears nothing, so a test that wants a single message
  // must create the capture just before the step that logs it.
  std::string text() const { return out_.str(); }

 private:
  // Must stay the first member: sink_ refers to it, and members are destroyed in reverse order, so
  // the stream outlives the sink's pointer held here.
  std::ostringstream out_;
  std::shared_ptr<spdlog::logger> logger_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
  spdlog::level::level_enum level_;
};

// Runs one decode over a fresh cursor at offset 0. The position goes to pos on success and failure
// alike, which lets a test check how much input a call consumed.
core::DecodeResult<ScardCall> decode(C code, const Buf& bytes, std::size_t* pos = nullptr) {
  core::ReadCursor cursor{core::Bytes(bytes)};
  auto call = ScardCall::decode(code, cursor);
  if (pos != nullptr) *pos = cursor.pos();
  return call;
}

// One accepted call: its code, its bytes after the headers, and the full debug text expected from
// the decoded record.
struct Golden {
  const char* name;
  C code;
  Buf body;  // after the two headers
  std::string debug;
};

// Compares whole debug strings, so a change to a printed field, its order or its formatting shows
// up here. Buffers are printed by length only; their contents are checked in the other tests.
TEST(ScardCall, DecodesEveryCallRecord) {
  // Bodies hold a pointer pass and then a value pass. Non-null pointers are numbered 0x20000,
  // 0x20004 and so on in field order. In ConnectW the reader name comes first and takes 0x20000,
  // the context 0x20004, so kCtxPtr does not fit there. Values are padded to 4 bytes: "Rdr1" with
  // its terminator is 5 bytes, followed by 3 pad bytes. In arrays of reader states, all the fixed
  // records come before the first name.
  const std::vector<Golden> cases = {
      {"EstablishContext", C::EstablishContext, hex("02 00 00 00"),
       "EstablishContextCall(EstablishContextCall { scope: System })"},
      {"ReleaseContext", C::ReleaseContext, kCtxPtr + kCtxValue, "ContextCall(ContextCall { context: " + kCtx + " })"},
      {"Cancel", C::Cancel, kCtxPtr + kCtxValue, "ContextCall(ContextCall { context: " + kCtx + " })"},
      // fmszGroupsIsNULL 2 is not "null": only 1 is.
      {"ListReaderGroupsW", C::ListReaderGroupsW, kCtxPtr + hex("02 00 00 00 40 00 00 00") + kCtxValue,
       "ListReaderGroupsCall(ListReaderGroupsCall { context: " + kCtx + ", groups_is_null: false, groups_size: 64 })"},
      {"ListReadersW", C::ListReadersW,
       kCtxPtr + hex("06 00 00 00 04 00 02 00 01 00 00 00 FF FF FF FF") + kCtxValue +
           hex("06 00 00 00 41 00 00 00 00 00"),
       "ListReadersCall(ListReadersCall { context: " + kCtx +
           ", groups_ptr_length: 6, groups_length: 6, groups_ptr: 0x20004, groups: [\"A\"], readers_is_null: true, "
           "readers_size: 4294967295 })"},
      // Two states: their reader pointers continue the call's numbering after the context and the
      // array pointer.
      {"GetStatusChangeA", C::GetStatusChangeA,
       kCtxPtr + hex("E8 03 00 00 02 00 00 00 04 00 02 00") + kCtxValue + hex("02 00 00 00") + hex("08 00 02 00") +
           kEmptyCommon + hex("0C 00 02 00 10 00 00 00 22 00 00 00 03 00 00 00 3B 02 14") + zeros(33) +
           hex("05 00 00 00 00 00 00 00 05 00 00 00 52 64 72 31 00 00 00 00") +
           hex("02 00 00 00 00 00 00 00 02 00 00 00 58 00 00 00"),
       "GetStatusChangeCall(GetStatusChangeCall { context: " + kCtx +
           ", timeout: 1000, states_ptr_length: 2, states_ptr: 0x20004, states_length: 2, states: [ReaderState { "
           "reader: \"Rdr1\", common: " +
           kEmptyCommonDebug +
           " }, ReaderState { reader: \"X\", common: ReaderStateCommonCall { current_state: "
           "CardStateFlags(SCARD_STATE_EMPTY), event_state: CardStateFlags(SCARD_STATE_CHANGED | "
           "SCARD_STATE_PRESENT), atr_length: 3, atr: <36 bytes> } }] })"},
      // The card names are read from exactly cBytes bytes, whatever follows the list's end.
      {"LocateCardsA", C::LocateCardsA,
       kCtxPtr + hex("08 00 00 00 04 00 02 00 01 00 00 00 08 00 02 00") + kCtxValue +
           hex("08 00 00 00 43 61 72 64 00 00 FF FF") + hex("01 00 00 00 0C 00 02 00") + kEmptyCommon +
           hex("02 00 00 00 00 00 00 00 02 00 00 00 52 00 00 00"),
       "LocateCardsCall(LocateCardsCall { context: " + kCtx +
           ", cards_ptr_length: 8, cards_ptr: 0x20004, cards_length: 8, cards: [\"Card\"], states_ptr_length: 1, "
           "states_ptr: 0x20008, states_length: 1, states: [ReaderState { reader: \"R\", common: " +
           kEmptyCommonDebug + " }] })"},
      {"LocateCardsByAtrW", C::LocateCardsByAtrW,
       kCtxPtr + hex("01 00 00 00 04 00 02 00 00 00 00 00 00 00 00 00") + kCtxValue + hex("01 00 00 00") +
           hex("24 00 00 00") + zeros(36) + zeros(36),
       "LocateCardsByAtrCall(LocateCardsByAtrCall { context: " + kCtx +
           ", atr_masks_ptr_length: 1, atr_masks_ptr: 0x20004, atr_masks_length: 1, atr_masks: [LocateCardsAtrMask "
           "{ atr_length: 36, atr: <36 bytes>, mask: <36 bytes> }], states_ptr_length: 0, states_ptr: 0x0, "
           "states_length: 0, states: [] })"},
      {"ConnectW", C::ConnectW,
       hex("00 00 02 00 04 00 00 00 04 00 02 00 02 00 00 00 03 00 00 00") +
           hex("02 00 00 00 00 00 00 00 02 00 00 00 52 00 00 00") + kCtxValue,
       "ConnectCall(ConnectCall { reader: \"R\", common: ConnectCommon { context: " + kCtx +
           ", share_mode: 2, preferred_protocols: CardProtocol(SCARD_PROTOCOL_TX) } })"},
      {"Reconnect", C::Reconnect, kHandlePtr + hex("02 00 00 00 02 00 00 00 01 00 00 00") + kHandleValue,
       "ReconnectCall(ReconnectCall { handle: " + kHandle +
           ", share_mode: 2, preferred_protocols: CardProtocol(SCARD_PROTOCOL_T1), initialization: 1 })"},
      {"EndTransaction", C::EndTransaction, kHandlePtr + hex("03 00 00 00") + kHandleValue,
       "HCardAndDispositionCall(HCardAndDispositionCall { handle: " + kHandle + ", disposition: 3 })"},
      // A VERIFY APDU with its PIN: the debug form gives the buffer's length only. After the
      // 9-byte send buffer, three pad bytes come before the receive PCI.
      {"Transmit", C::Transmit,
       kHandlePtr +
           hex("01 00 00 00 00 00 00 00 00 00 00 00  09 00 00 00 08 00 02 00 0C 00 02 00  00 00 00 00 02 01 00 00") +
           kHandleValue + hex("09 00 00 00 00 20 00 81 04 31 32 33 34 00 00 00") +
           hex("02 00 00 00 00 00 00 00 00 00 00 00"),
       "TransmitCall(TransmitCall { handle: " + kHandle +
           ", send_pci: SCardIORequest { protocol: CardProtocol(SCARD_PROTOCOL_T0), extra_bytes_length: 0, "
           "extra_bytes: <0 bytes> }, send_length: 9, send_buffer: <9 bytes>, recv_pci: Some(SCardIORequest { "
           "protocol: CardProtocol(SCARD_PROTOCOL_T1), extra_bytes_length: 0, extra_bytes: <0 bytes> }), "
           "recv_buffer_is_null: false, recv_length: 258 })"},
      {"StatusW", C::StatusW, kHandlePtr + hex("01 00 00 00 40 00 00 00 24 00 00 00") + kHandleValue,
       "StatusCall(StatusCall { handle: " + kHandle +
           ", reader_names_is_null: true, reader_length: 64, atr_length: 36 })"},
      {"State", C::State, kHandlePtr + hex("00 00 00 00 24 00 00 00") + kHandleValue,
       "StateCall(StateCall { handle: " + kHandle + ", atr_is_null: false, atr_length: 36 })"},
      {"Control", C::Control,
       kHandlePtr + hex("00 35 31 00 03 00 00 00 08 00 02 00 00 00 00 00 00 04 00 00") + kHandleValue +
           hex("03 00 00 00 01 02 03"),
       "ControlCall(ControlCall { handle: " + kHandle +
           ", control_code: 0x313500, in_buffer: <3 bytes>, out_buffer_is_null: false, out_buffer_size: 1024 })"},
      {"GetAttrib", C::GetAttrib, kHandlePtr + hex("03 01 09 00 00 00 00 00 24 00 00 00") + kHandleValue,
       "GetAttribCall(GetAttribCall { handle: " + kHandle +
           ", attr_id: 0x90103, attr_is_null: false, attr_length: 36 })"},
      {"SetAttrib", C::SetAttrib,
       kHandlePtr + hex("04 01 09 00 02 00 00 00 08 00 02 00") + kHandleValue + hex("02 00 00 00 AB CD"),
       "SetAttribCall(SetAttribCall { handle: " + kHandle + ", attr_id: 0x90104, attr: <2 bytes> })"},
      {"GetTransmitCount", C::GetTransmitCount, kHandlePtr + kHandleValue,
       "GetTransmitCountCall(GetTransmitCountCall { handle: " + kHandle + " })"},
      {"GetDeviceTypeId", C::GetDeviceTypeId,
       kCtxPtr + hex("04 00 02 00") + kCtxValue + hex("02 00 00 00 00 00 00 00 02 00 00 00 52 00 00 00"),
       "GetDeviceTypeIdCall(GetDeviceTypeIdCall { context: " + kCtx + ", reader_ptr: 0x20004, reader_name: \"R\" })"},
      {"ReadCacheW", C::ReadCacheW,
       hex("00 00 02 00 04 00 00 00 04 00 02 00 08 00 02 00 01 00 00 00 00 00 00 00 00 10 00 00") +
           hex("02 00 00 00 00 00 00 00 02 00 00 00 4C 00 00 00") + kCtxValue +
           hex("00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF"),
       "ReadCacheCall(ReadCacheCall { lookup_name: \"L\", common: ReadCacheCommon { context: " + kCtx +
           ", card_uuid: <16 bytes>, freshness_counter: 1, data_is_null: false, data_len: 4096 } })"},
      // cbDataLen says 100: the value pass's count (3) is the data's length.
      {"WriteCacheA", C::WriteCacheA,
       hex("00 00 02 00 04 00 00 00 04 00 02 00 08 00 02 00 02 00 00 00 64 00 00 00 0C 00 02 00") +
           hex("02 00 00 00 00 00 00 00 02 00 00 00 4C 00 00 00") + kCtxValue + zeros(16) + hex("03 00 00 00 AA BB CC"),
       "WriteCacheCall(WriteCacheCall { lookup_name: \"L\", common: WriteCacheCommon { context: " + kCtx +
           ", card_uuid: <16 bytes>, freshness_counter: 2, data: <3 bytes> } })"},
      // No character set with the code, yet the name is UTF-16.
      {"GetReaderIcon", C::GetReaderIcon,
       kCtxPtr + hex("04 00 02 00") + kCtxValue + hex("03 00 00 00 00 00 00 00 03 00 00 00 41 00 42 00 00 00 00 00"),
       "GetReaderIconCall(GetReaderIconCall { context: " + kCtx + ", reader_name: \"AB\" })"},
      {"IntroduceReaderGroupA", C::IntroduceReaderGroupA,
       kCtxPtr + hex("04 00 02 00") + kCtxValue + hex("02 00 00 00 00 00 00 00 02 00 00 00 47 00 00 00"),
       "ContextAndStringCall(ContextAndStringCall { context: " + kCtx + ", sz: \"G\" })"},
      {"ForgetReaderGroupW, null name", C::ForgetReaderGroupW, kCtxPtr + hex("00 00 00 00") + kCtxValue,
       "ContextAndStringCall(ContextAndStringCall { context: " + kCtx + ", sz: \"\" })"},
      // A null first string: the second takes the next referent id.
      {"AddReaderToGroupW", C::AddReaderToGroupW,
       kCtxPtr + hex("00 00 00 00 04 00 02 00") + kCtxValue + hex("02 00 00 00 00 00 00 00 02 00 00 00 47 00 00 00"),
       "ContextAndTwoStringCall(ContextAndTwoStringCall { context: " + kCtx + ", sz1: \"\", sz2: \"G\" })"},
  };
  for (const auto& c : cases) {
    // Adds the row's name to a failure message, since all rows share the same assertion lines.
    SCOPED_TRACE(c.name);
    // Bytes after the call are ignored.
    auto call = decode(c.code, kHeaders + c.body + hex("EE EE EE EE"));
    // Has to be an ASSERT because the next line dereferences the result. A failure here ends the
    // test, so later rows are not run.
    ASSERT_TRUE(call.has_value()) << error::report(call.error());
    EXPECT_EQ(call->debug(), c.debug);
  }
}

// These two codes are decoded without a stream or private header in front, so the inputs here are
// passed without kHeaders.
TEST(ScardCall, HeaderlessCalls) {
  std::size_t pos = 0;
  auto started = decode(C::AccessStartedEvent, hex("00 00 00 00 01 10"), &pos);
  ASSERT_TRUE(started.has_value());
  EXPECT_NE(started->get<ScardAccessStartedEventCall>(), nullptr);
  // The call takes 4 bytes and leaves the remaining two, 01 10, unread.
  EXPECT_EQ(pos, 4u);
  // Shorter input: the position stops at its end.
  started = decode(C::AccessStartedEvent, hex("00 00"), &pos);
  // Two bytes where four are wanted is still a success, unlike the other calls, where missing
  // input is an error.
  ASSERT_TRUE(started.has_value());
  EXPECT_EQ(pos, 2u);

  // Created after the AccessStartedEvent calls, so the text compared below belongs to the
  // unsupported call alone.
  LogCapture log;
  auto unsupported = decode(C::ReleaseTartedEvent, hex("FF"), &pos);
  // An unsupported code that is in the code table decodes to a placeholder record with a warning.
  // It is not an error, and the caller has to look at the record's type to notice.
  ASSERT_TRUE(unsupported.has_value());
  EXPECT_NE(unsupported->get<UnsupportedScardCall>(), nullptr);
  // The FF byte is left in place: nothing is read for an unsupported call.
  EXPECT_EQ(pos, 0u);
  EXPECT_EQ(log.text(), "warning Unsupported ScardIoCtlCode io_ctl_code=ReleaseTartedEvent\n");
}

// As the channel meets a call: inside a device-control request, the call data 56 bytes into the
// message, read with the code the request decoded.
TEST(ScardCall, ReadFromADeviceControlRequest) {
  // The same Transmit body as in the golden table, 16 + 16 + 32 + 16 + 16 + 12 = 108 bytes with
  // its headers.
  const Buf call =
      kHeaders + kHandlePtr +
      hex("01 00 00 00 00 00 00 00 00 00 00 00  09 00 00 00 08 00 02 00 0C 00 02 00  00 00 00 00 02 01 00 00") +
      kHandleValue + hex("09 00 00 00 00 20 00 81 04 31 32 33 34 00 00 00") +
      hex("02 00 00 00 00 00 00 00 00 00 00 00");
  // Offsets: 4 bytes of shared header, 20 of request header, the output length at 24, the input
  // length at 28, the control code at 32 and 20 bytes of padding from 36, which puts the call at
  // 56. The input length is written into a single byte, so the call has to stay below 256 bytes.
  const Buf message = hex("72 44 52 49  00 00 00 00 00 00 00 00 07 00 00 00 0E 00 00 00 00 00 00 00") +
                      hex("00 08 00 00") + Buf{static_cast<std::uint8_t>(call.size()), 0, 0, 0} + hex("D0 00 09 00") +
                      zeros(20) + call;
  core::ReadCursor cursor{core::Bytes(message)};
  // Steps over the first 4 bytes, which DeviceIoRequest::decode does not read itself.
  cursor.advance(4);
  auto header = DeviceIoRequest::decode(cursor);
  ASSERT_TRUE(header.has_value()) << error::report(header.error());
  auto request = DeviceControlRequest<ScardIoCtlCode>::decode(*header, cursor);
  ASSERT_TRUE(request.has_value()) << error::report(request.error());
  // The request decode must consume its padding too. If it stopped at 36, the call decode below
  // would start in zeros and not at the stream header.
  ASSERT_EQ(cursor.pos(), 56u);
  EXPECT_EQ(request->io_control_code, ScardIoCtlCode(C::Transmit));
  auto decoded = ScardCall::decode(request->io_control_code, cursor);
  ASSERT_TRUE(decoded.has_value()) << error::report(decoded.error());
  // Points into decoded, so it is valid only while decoded lives.
  const auto* transmit = decoded->get<TransmitCall>();
  ASSERT_NE(transmit, nullptr);
  // Checks the bytes that the debug form hides: exactly the 9 sent, without the value-pass count
  // in front or the three pad bytes behind.
  EXPECT_EQ(transmit->send_buffer, hex("00 20 00 81 04 31 32 33 34"));
  ASSERT_TRUE(transmit->recv_pci.has_value());
  EXPECT_EQ(transmit->recv_pci->protocol, CardProtocol::SCARD_PROTOCOL_T1);

  // A code outside the set fails the request, the code's own error as the cause.
  Buf refused = message;
  // Low byte of the little-endian code at offset 32: 0x000900D0 becomes 0x00090030, a value in one
  // of the table's gaps.
  refused[32] = 0x30;
  // The first cursor has already moved past the request, so the changed copy needs its own, with
  // the same 4-byte step.
  core::ReadCursor again{core::Bytes(refused)};
  again.advance(4);
  header = DeviceIoRequest::decode(again);
  ASSERT_TRUE(header.has_value());
  LogCapture log;
  auto bad = DeviceControlRequest<ScardIoCtlCode>::decode(*header, again);
  ASSERT_FALSE(bad.has_value());
  // The report shows both layers: the request names the field and its offset in the message, while
  // the nested try_from error has no offset because it sees only the value.
  EXPECT_EQ(error::report(bad.error()),
            "[DeviceControlRequest] invalid `IoCtlCode` at offset 32: invalid IoCtlCode, caused by: [try_from] invalid "
            "`ScardIoCtlCode`: unsupported value");
  EXPECT_EQ(log.text(), "error Unsupported ScardIoCtlCode: 0x00090030\n");
}

// Sweeps the range and a margin on both sides, so a code added to or dropped from the table fails
// here.
TEST(ScardIoCtlCode, AcceptsTheTableOnly) {
  // Steps by 4 because the codes in the table are multiples of 4; a value between two steps is
  // tried at the end of the test.
  for (std::uint32_t value = 0x90000; value <= 0x90110; value += 4) {
    // What remains accepted is 0x90014 to 0x9002C, 0x90050 to 0x9007C and 0x90098 to 0x90108,
    // which is 7 + 12 + 29 = 48 codes.
    const bool gap = value < 0x90014 || (value >= 0x90030 && value <= 0x9004C) ||
                     (value >= 0x90080 && value <= 0x90094) || value > 0x90108;
    auto code = ScardIoCtlCode::try_from(value);
    EXPECT_EQ(code.has_value(), !gap) << std::hex << value;
    if (code) {
      // The accepted code must convert back to the number it came from, so a table entry mapped to
      // the wrong enumerator is caught too.
      EXPECT_EQ(static_cast<std::uint32_t>(*code), value);
    }
  }
  EXPECT_EQ(ScardIoCtlCode(C::ReleaseTartedEvent).debug(), "ReleaseTartedEvent");

  // Starts after the sweep, whose refused values would otherwise add their own lines to the text.
  LogCapture log;
  auto refused = ScardIoCtlCode::try_from(0x90030);
  ASSERT_FALSE(refused.has_value());
  // Compares the whole error record, including its empty optional part.
  EXPECT_EQ(*refused.error().kind().get<core::InvalidField>(),
            (core::InvalidField{"ScardIoCtlCode", "unsupported value", std::nullopt}));
  EXPECT_EQ(log.text(), "error Unsupported ScardIoCtlCode: 0x00090030\n");
  // Lies between the accepted codes 0x90014 and 0x90018, so acceptance cannot be a plain range
  // check. It comes after the log comparison, which expects a single line.
  EXPECT_FALSE(ScardIoCtlCode::try_from(0x90015).has_value());
}

TEST(ScardCall, HeadersAreNotCompared) {
  // Version 2, CommonHeaderLength 0, Filler 0: none of them is checked.
  auto call = decode(C::EstablishContext, hex("02 10 00 00 00 00 00 00  00 00 00 00 00 00 00 00  00 00 00 00"));
  ASSERT_TRUE(call.has_value());
  // Scope 0 is User; the golden table covers 2, System.
  EXPECT_EQ(call->get<EstablishContextCall>()->scope, Scope::User);
}

// The value pass's count decides how many states are read. LocateCards differs: there the two
// counts must be equal, or the call is refused.
TEST(ScardCall, GetStatusChangeCountsAreNotCompared) {
  // cReaders 1, but the array holds two states.
  const Buf two = kCtxPtr + hex("00 00 00 00 01 00 00 00 04 00 02 00") + kCtxValue + hex("02 00 00 00") +
                  hex("08 00 02 00") + kEmptyCommon + hex("0C 00 02 00") + kEmptyCommon +
                  hex("02 00 00 00 00 00 00 00 02 00 00 00 41 00 00 00") +
                  hex("02 00 00 00 00 00 00 00 02 00 00 00 42 00 00 00");
  // With a W code, the name's count of 2 means two 16-bit units, so 41 00 00 00 is "A" and its
  // terminator with no padding. With an A code the same four bytes would be two characters and two
  // pad bytes.
  auto call = decode(C::GetStatusChangeW, kHeaders + two);
  ASSERT_TRUE(call.has_value()) << error::report(call.error());
  const auto& states = call->get<GetStatusChangeCall>()->states;
  // An ASSERT, because states[1] is indexed on the next line.
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(states[1].reader, "B");

  // No states: no character set is needed.
  const Buf none = kCtxPtr + hex("00 00 00 00 00 00 00 00 00 00 00 00") + kCtxValue + hex("00 00 00 00");
  core::ReadCursor cursor{core::Bytes(none)};
  // Called directly, past the headers, so the buffer has none. The character set matters only once
  // a reader name has to be read; ListReadersCall, by contrast, refuses a missing one before
  // reading anything.
  auto empty = GetStatusChangeCall::headerless_decode(cursor, std::nullopt);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->states.empty());
}

// Each size here is the largest accepted one. The rows with 66561, 65537, 17, eleven and 1001 in
// the malformed table are the matching first refusals, so a changed limit needs both places
// updated.
TEST(ScardCall, LimitsAtTheirBoundaries) {
  // Control's in-buffer: 66560 bytes are accepted.
  const Buf at_limit = kHeaders + kHandlePtr + hex("00 00 00 00 00 04 01 00 08 00 02 00 00 00 00 00 00 00 00 00") +
                       kHandleValue + hex("00 04 01 00") + Buf(66560, 0x5A);
  // The size 00 04 01 00 is 0x10400, or 66560, and appears both in the pointer pass and as the
  // value's count.
  auto control = decode(C::Control, at_limit);
  ASSERT_TRUE(control.has_value()) << error::report(control.error());
  EXPECT_EQ(control->get<ControlCall>()->in_buffer.size(), 66560u);

  // SetAttrib: 65536 bytes are accepted.
  const Buf attr = kHeaders + kHandlePtr + hex("01 00 00 00 00 00 01 00 08 00 02 00") + kHandleValue +
                   hex("00 00 01 00") + Buf(65536, 0x5A);
  // Here 00 00 01 00 is 0x10000, or 65536. The limit differs from Control's, so the two cannot
  // share a constant.
  auto set = decode(C::SetAttrib, attr);
  ASSERT_TRUE(set.has_value()) << error::report(set.error());
  EXPECT_EQ(set->get<SetAttribCall>()->attr.size(), 65536u);

  // A context of 16 bytes is the largest.
  const Buf ctx16 = kHeaders + hex("10 00 00 00 00 00 02 00 10 00 00 00") + Buf(16, 0x77);
  auto context = decode(C::IsValidContext, ctx16);
  ASSERT_TRUE(context.has_value()) << error::report(context.error());
  // The length after decoding is the 0x10 given in both passes.
  EXPECT_EQ(context->get<ContextCall>()->context.len, 16);

  // Ten reader states and 1000 ATR masks are the most LocateCards takes.
  Buf ten =
      kHeaders + kCtxPtr + hex("00 00 00 00 00 00 00 00 0A 00 00 00 04 00 02 00") + kCtxValue + hex("0A 00 00 00");
  // Adds the ten fixed records. The null cards pointer takes no number, so the array is 0x20004
  // and the names run from 0x20008 for k = 0 to 0x2002C for k = 9.
  for (std::uint32_t k = 0; k < 10; ++k) {
    const std::uint32_t ptr = 0x20008 + 4 * k;
    // Writes the id in little-endian order. The upper two bytes can be constant because the ids
    // stay below 0x30000.
    append(ten, Buf{static_cast<std::uint8_t>(ptr), static_cast<std::uint8_t>(ptr >> 8), 0x02, 0x00} + kEmptyCommon);
  }
  // The names follow only after all ten records. Each is empty: a count of 1 for the terminator
  // alone, then that byte and three pad bytes.
  for (int k = 0; k < 10; ++k) append(ten, hex("01 00 00 00 00 00 00 00 01 00 00 00 00 00 00 00"));
  auto locate = decode(C::LocateCardsA, ten);
  ASSERT_TRUE(locate.has_value()) << error::report(locate.error());
  EXPECT_EQ(locate->get<LocateCardsCall>()->states.size(), 10u);

  Buf masks =
      kHeaders + kCtxPtr + hex("E8 03 00 00 04 00 02 00 00 00 00 00 00 00 00 00") + kCtxValue + hex("E8 03 00 00");
  // Appends 1000 zeroed masks of 4 + 36 + 36 = 76 bytes. A zero ATR length is within its range of
  // up to 36, and the null states pointer means no state data follows.
  masks.resize(masks.size() + 1000 * 76);
  auto by_atr = decode(C::LocateCardsByAtrA, masks);
  ASSERT_TRUE(by_atr.has_value()) << error::report(by_atr.error());
  EXPECT_EQ(by_atr->get<LocateCardsByAtrCall>()->atr_masks.size(), 1000u);
}

// One refused call and the exact error expected. The members are filled by position, so a row that
// expects a log line but no shortage writes 0 for needed to reach log.
struct Malformed {
  const char* name;
  C code;
  Buf bytes;          // the whole call data, headers included
  const char* field;  // nullptr: a shortage of `needed` bytes
  const char* reason;
  std::size_t needed = 0;
  // The empty default is checked as well: such a row must fail without logging anything.
  const char* log = "";
};

// Several bodies end right after the bad field. That shows where the check sits: were it made
// later, the row would report a shortage of bytes and not the expected field and reason.
TEST(ScardCall, RefusesMalformedCalls) {
  // "AB" with its terminator is 6 bytes of UTF-16, so 2 pad bytes are due, and the buffer ends
  // just before them.
  const Buf pad2 =
      kCtxPtr + hex("04 00 02 00") + kCtxValue + hex("03 00 00 00 00 00 00 00 03 00 00 00 41 00 42 00 00 00");
  // For counts checked twice, the row's values select which check fires. The 70000 row has 0x11170
  // in both passes, so the equality holds and the range refuses it. The handle mismatch row has a
  // valid context and a handle count of 2 against 4, so the error must come from the handle's
  // value pass.
  const std::vector<Malformed> cases = {
      {"short stream header", C::ReleaseContext, hex("01 10 08 00 CC CC CC"), nullptr, nullptr, 8},
      {"short private header", C::ReleaseContext, hex("01 10 08 00 CC CC CC CC 00 00 00 00"), nullptr, nullptr, 8},
      {"big-endian data", C::ReleaseContext, hex("01 00 08 00 CC CC CC CC") + zeros(8) + kCtxPtr + kCtxValue,
       "StreamHeader", "server returned big-endian data, parsing not implemented"},
      {"unknown endianness", C::ReleaseContext, hex("01 11 08 00 CC CC CC CC") + zeros(8), "RpceEndianness",
       "unsupported value"},
      {"first referent id 0x20004", C::ReleaseContext, kHeaders + hex("04 00 00 00 04 00 02 00") + kCtxValue, "ptr",
       "ptr != expect_ptr"},
      // After a null pointer the next non-null one is still the first.
      {"referent id skipped after a null", C::AddReaderToGroupA, kHeaders + kCtxPtr + hex("00 00 00 00 08 00 02 00"),
       "ptr", "ptr != expect_ptr"},
      {"cbContext 17", C::ReleaseContext, kHeaders + hex("11 00 00 00 00 00 02 00"), "decode_ptr",
       "cbContext/cbHandle exceeds MS-RDPESC range 0..=16", 0,
       "error Unsupported value length in ScardContext length=17\n"},
      {"cbHandle 17", C::GetTransmitCount, kHeaders + kCtxPtr + hex("11 00 00 00 04 00 02 00"), "decode_ptr",
       "cbContext/cbHandle exceeds MS-RDPESC range 0..=16", 0,
       "error Unsupported value length in ScardHandle length=17\n"},
      {"cbContext without pbContext", C::ReleaseContext, kHeaders + hex("04 00 00 00 00 00 00 00"), "decode_ptr",
       "ScardContext cbContext/pbContext inconsistency"},
      {"pbContext without cbContext", C::ReleaseContext, kHeaders + hex("00 00 00 00 00 00 02 00"), "decode_ptr",
       "ScardContext cbContext/pbContext inconsistency"},
      {"pbHandle without cbHandle", C::GetTransmitCount, kHeaders + kCtxPtr + hex("00 00 00 00 04 00 02 00"),
       "decode_ptr", "ScardHandle cbHandle/pbHandle inconsistency"},
      {"context count differs from cbContext", C::ReleaseContext,
       kHeaders + hex("08 00 00 00 00 00 02 00 04 00 00 00 01 02 03 04"), "decode_value",
       "ScardContext length mismatch", 0, "error ScardContext length mismatch length=4 expected=8\n"},
      {"handle count differs from cbHandle", C::GetTransmitCount,
       kHeaders + kHandlePtr + kCtxValue + hex("02 00 00 00 AA BB 00 00"), "decode_value",
       "ScardHandle length mismatch", 0, "error ScardHandle length mismatch length=2 expected=4\n"},
      {"context bytes missing", C::ReleaseContext, kHeaders + kCtxPtr + hex("04 00 00 00 01 02"), nullptr, nullptr, 4},
      {"scope 3", C::EstablishContext, kHeaders + hex("03 00 00 00"), "Scope", "unsupported value", 0,
       "error Unsupported Scope: 0x00000003\n"},
      {"string without its pad", C::GetReaderIcon, kHeaders + pad2, nullptr, nullptr, 2},
      {"string counts missing", C::GetReaderIcon, kHeaders + kCtxPtr + hex("04 00 02 00") + kCtxValue + zeros(8),
       nullptr, nullptr, 12},
      {"invalid UTF-8", C::IntroduceReaderGroupA,
       kHeaders + kCtxPtr + hex("04 00 02 00") + kCtxValue + hex("02 00 00 00 00 00 00 00 02 00 00 00 C3 28 00 00"),
       "buffer", "Failed to decode UTF8 string"},
      {"reader groups count mismatch", C::ListReadersA,
       kHeaders + kCtxPtr + hex("06 00 00 00 04 00 02 00 00 00 00 00 00 00 00 00") + kCtxValue + hex("07 00 00 00"),
       "decode", "mismatched reader groups length in NDR pointer and value"},
      {"cards count mismatch", C::LocateCardsA,
       kHeaders + kCtxPtr + hex("0A 00 00 00 04 00 02 00 00 00 00 00 00 00 00 00") + kCtxValue + hex("0B 00 00 00"),
       "decode", "mismatched cards length in NDR pointer and value"},
      // The equality comes before the range for the cards.
      {"cBytes 70000", C::LocateCardsA,
       kHeaders + kCtxPtr + hex("70 11 01 00 04 00 02 00 00 00 00 00 00 00 00 00") + kCtxValue + hex("70 11 01 00"),
       "decode", "LocateCards cBytes out of range"},
      // The range comes before the equality for the reader states.
      {"eleven reader states", C::LocateCardsA,
       kHeaders + kCtxPtr + hex("00 00 00 00 00 00 00 00 0B 00 00 00 04 00 02 00") + kCtxValue + hex("0B 00 00 00"),
       "decode", "LocateCards cReaders out of range"},
      {"reader state count mismatch", C::LocateCardsW,
       kHeaders + kCtxPtr + hex("00 00 00 00 00 00 00 00 01 00 00 00 04 00 02 00") + kCtxValue + hex("02 00 00 00"),
       "decode", "mismatched states length in NDR pointer and value"},
      {"ATR mask count mismatch", C::LocateCardsByAtrA,
       kHeaders + kCtxPtr + hex("02 00 00 00 04 00 02 00 00 00 00 00 00 00 00 00") + kCtxValue + hex("01 00 00 00"),
       "decode", "mismatched ATR mask length in NDR pointer and value"},
      {"cAtrs 1001", C::LocateCardsByAtrA,
       kHeaders + kCtxPtr + hex("E9 03 00 00 04 00 02 00 00 00 00 00 00 00 00 00") + kCtxValue + hex("E9 03 00 00"),
       "decode", "LocateCardsByATR cAtrs out of range"},
      {"cbAtr 37", C::LocateCardsByAtrW,
       kHeaders + kCtxPtr + hex("01 00 00 00 04 00 02 00 00 00 00 00 00 00 00 00") + kCtxValue + hex("01 00 00 00") +
           hex("25 00 00 00") + zeros(72),
       "decode", "LocateCards_ATRMask cbAtr out of range"},
      {"eleven reader states by ATR", C::LocateCardsByAtrW,
       kHeaders + kCtxPtr + hex("00 00 00 00 00 00 00 00 0B 00 00 00 04 00 02 00") + kCtxValue + hex("0B 00 00 00"),
       "decode", "LocateCardsByATR cReaders out of range"},
      // Refused before the in-buffer pointer, which is not even there.
      {"Control in-buffer 66561", C::Control, kHeaders + kHandlePtr + hex("00 00 00 00 01 04 01 00"), "decode",
       "Control cbInBufferSize out of range"},
      {"Control in-buffer size without a pointer", C::Control,
       kHeaders + kHandlePtr + hex("00 00 00 00 04 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00") + kHandleValue,
       "decode", "Control cbInBufferSize/pvInBuffer inconsistency"},
      {"Control in-buffer count mismatch", C::Control,
       kHeaders + kHandlePtr + hex("00 00 00 00 04 00 00 00 08 00 02 00 00 00 00 00 00 00 00 00") + kHandleValue +
           hex("03 00 00 00 01 02 03"),
       "decode", "mismatched Control in-buffer length in NDR pointer and value"},
      {"SetAttrib 65537", C::SetAttrib, kHeaders + kHandlePtr + hex("00 00 00 00 01 00 01 00"), "decode",
       "SetAttrib cbAttrLen out of range"},
      {"SetAttrib length without a pointer", C::SetAttrib,
       kHeaders + kHandlePtr + hex("00 00 00 00 02 00 00 00 00 00 00 00") + kHandleValue, "decode",
       "SetAttrib cbAttrLen/pbAttr inconsistency"},
      {"SetAttrib count mismatch", C::SetAttrib,
       kHeaders + kHandlePtr + hex("00 00 00 00 02 00 00 00 08 00 02 00") + kHandleValue + hex("03 00 00 00 01 02 03"),
       "decode", "mismatched SetAttrib attr length in NDR pointer and value"},
      {"Transmit send buffer cut short", C::Transmit,
       kHeaders + kHandlePtr + zeros(12) + hex("05 00 00 00 08 00 02 00 00 00 00 00 00 00 00 00 00 00 00 00") +
           kHandleValue + hex("05 00 00 00 00 20 00"),
       nullptr, nullptr, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each row, so a message from one row cannot satisfy or spoil the next.
    LogCapture log;
    auto call = decode(c.code, c.bytes);
    ASSERT_FALSE(call.has_value()) << call->debug();
    const auto& kind = call.error().kind();
    // A null field selects the shortage check, and field and reason are then not used; otherwise
    // needed is not used.
    if (c.field == nullptr) {
      const auto* shortage = kind.get<core::NotEnoughBytes>();
      ASSERT_NE(shortage, nullptr) << error::report(call.error());
      // The expected size is that of the whole read that failed, not the part missing: with 2 of 4
      // context bytes present it is 4. The string counts are requested as one block, so 8 bytes
      // present still gives 12.
      EXPECT_EQ(shortage->expected, c.needed);
    } else {
      const auto* invalid = kind.get<core::InvalidField>();
      ASSERT_NE(invalid, nullptr) << error::report(call.error());
      // Compares the characters; EXPECT_EQ on two C strings would compare their addresses.
      EXPECT_STREQ(invalid->field, c.field);
      EXPECT_STREQ(invalid->reason, c.reason);
    }
    // Runs for all rows, so an unexpected message fails a row even when its error is right.
    EXPECT_EQ(log.text(), c.log);
  }
}

TEST(ScardNdr, StringsPointersAndPadding) {
  // "AB" in UTF-16 with its terminator, then two pad bytes: 20 bytes in all.
  const Buf ab = hex("03 00 00 00 00 00 00 00 03 00 00 00 41 00 42 00 00 00 00 00 FF");
  core::ReadCursor cursor{core::Bytes(ab)};
  auto text = ndr::read_string_from_cursor(cursor, StringEncoding::Utf16);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, "AB");
  // 12 bytes of counts, 6 of text and 2 of padding. The trailing FF must stay unread, as the next
  // value would start there.
  EXPECT_EQ(cursor.pos(), 20u);

  // 18 bytes hold the counts and the text in full, so the padding is the one thing missing.
  core::ReadCursor cut{core::Bytes(ab).first(18)};
  auto short_pad = ndr::read_string_from_cursor(cut, StringEncoding::Utf16);
  ASSERT_FALSE(short_pad.has_value());
  // The context shows that the error comes from the padding step and not from reading the text.
  EXPECT_STREQ(short_pad.error().context(), "ndr::skip_pad");
  EXPECT_EQ(short_pad.error().kind().get<core::NotEnoughBytes>()->expected, 2u);

  // Null pointers leave the numbering where it was.
  const Buf ptrs = hex("00 00 00 00 00 00 02 00 00 00 00 00 04 00 02 00");
  core::ReadCursor at{core::Bytes(ptrs)};
  std::uint32_t index = 0;
  // Each non-null id must equal 0x20000 + 4 * index, and index then goes up by one. The nulls
  // before and between the two ids leave it alone, so the second id is 0x20004 and the final index
  // is 2.
  for (std::uint32_t expected : {0u, 0x20000u, 0u, 0x20004u}) EXPECT_EQ(*ndr::decode_ptr(at, index), expected);
  EXPECT_EQ(index, 2u);

  // SCardIO_Request: with a null pointer no extra bytes are read; with two extra bytes, the count,
  // the bytes and two pad bytes.
  const Buf io = hex("02 00 00 00 02 00 00 00 00 00 02 00  02 00 00 00 AB CD 00 00  FF");
  core::ReadCursor io_cursor{core::Bytes(io)};
  // Numbering starts again for each separate buffer. With the 2 left from above, the id 0x20000
  // would not match.
  index = 0;
  auto request = SCardIORequest::decode_ptr(io_cursor, index);
  ASSERT_TRUE(request.has_value());
  // The value pass fills in the record that the pointer pass created, so the two must run in this
  // order on the same object. No character set is given, as the record holds no text.
  ASSERT_TRUE(request->decode_value(io_cursor, std::nullopt).has_value());
  EXPECT_EQ(request->extra_bytes, (Buf{0xAB, 0xCD}));
  // 12 bytes of pointer pass, a 4-byte count, 2 extra bytes and 2 pad bytes; the FF after them is
  // not touched.
  EXPECT_EQ(io_cursor.pos(), 20u);

  // The length says 2 but the pointer is null. This is accepted here, whereas Control and
  // SetAttrib refuse such a pair as inconsistent.
  const Buf io_null = hex("02 00 00 00 02 00 00 00 00 00 00 00  FF FF FF FF");
  core::ReadCursor null_cursor{core::Bytes(io_null)};
  index = 0;
  auto without = SCardIORequest::decode_ptr(null_cursor, index);
  ASSERT_TRUE(without.has_value());
  ASSERT_TRUE(without->decode_value(null_cursor, std::nullopt).has_value());
  EXPECT_TRUE(without->extra_bytes.empty());
  // The value pass moved nothing. Had it read a count, it would have taken the FF bytes and ended
  // past 12.
  EXPECT_EQ(null_cursor.pos(), 12u);
}

// A call with strings must be given a character set and a call without must not. Both are internal
// errors of the caller, reported as Other and not as invalid input.
TEST(ScardNdr, CharsetGuards) {
  core::ReadCursor cursor{core::Bytes(kCtxPtr)};
  auto missing = ListReadersCall::headerless_decode(cursor, std::nullopt);
  ASSERT_FALSE(missing.has_value());
  EXPECT_STREQ(missing.error().kind().get<core::Other>()->description, "internal error: missing character set");
  // The guard runs before the first read. The buffer is also too short for the call, so a later
  // guard would have given way to a shortage error.
  EXPECT_EQ(cursor.pos(), 0u);

  // The same cursor can be used again because the refused call left it at 0.
  auto unexpected = ContextCall::headerless_decode(cursor, StringEncoding::Utf8);
  ASSERT_FALSE(unexpected.has_value());
  EXPECT_STREQ(unexpected.error().kind().get<core::Other>()->description,
               "internal error: character set given where none was expected");
}

}  // namespace
}  // namespace tessel::rdpdr
