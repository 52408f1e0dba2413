// The call records' decoders, in the order of their IDL structures, and the dispatch by IOCTL code.
#include <fmt/format.h>

#include "tessel/rdpdr/pdu/esc.hpp"
#include "tessel/rdpdr/pdu/esc/log.hpp"

namespace tessel::rdpdr {
namespace {

using core::DecodeError;
using core::DecodeResult;
using core::ReadCursor;

// The error carries the cursor's position at the moment of the call. The count checks below run
// just after the field is read, so the reported offset lies past that field: a bad count at offset
// 20 is reported as 24.
DecodeError invalid(const char* context, const char* reason, const ReadCursor& cursor) {
  return core::invalid_field_err<DecodeError>(context, "decode", reason, cursor.pos());
}

// A conformant byte array of `length` bytes, copied only once they are known to be in the input.
DecodeResult<std::vector<std::uint8_t>> read_bytes(const char* context, ReadCursor& cursor, std::uint32_t length) {
  TESSEL_TRY(core::require_remaining(context, cursor, length));
  const core::Bytes wire = cursor.read_slice(length);
  // The bytes are copied out of the input, so the record owns them and does not depend on the
  // buffer behind the cursor.
  return std::vector<std::uint8_t>(wire.begin(), wire.end());
}

// `count` reader states: all pointer passes, then all value passes. The list grows as states are
// read, so a count larger than the input fails at the first missing state.
DecodeResult<std::vector<ReaderState>> read_reader_states(ReadCursor& cursor, std::uint32_t& index, std::uint32_t count,
                                                          Charset charset) {
  std::vector<ReaderState> states;
  // The two loops can't be merged. For two states the wire holds fixed part 1, fixed part 2, value
  // 1, value 2, so reading a value straight after its fixed part would take the next state's
  // bytes. The index comes in by reference, so the pointers here carry on from those the call has
  // already read.
  for (std::uint32_t k = 0; k < count; ++k) states.push_back(TESSEL_TRY(ReaderState::decode_ptr(cursor, index)));
  for (auto& state : states) TESSEL_TRY(state.decode_value(cursor, charset));
  return states;
}

// Gives the texts as a bracketed, quoted list. The separator test works because the output is
// longer than the opening bracket as soon as one item is in it; even an empty text adds its two
// quotes, so "a" and "" come out as ["a", ""].
std::string strings_debug(const std::vector<std::string>& texts) {
  std::string out = "[";
  for (const auto& text : texts) {
    if (out.size() > 1) out += ", ";
    out += fmt::format("{:?}", text);
  }
  return out + "]";
}

// The same list form for records that print themselves. It needs T::debug() to return text that
// isn't empty, or the separator before the next item would be left out when that item comes first.
template <class T>
std::string list_debug(const std::vector<T>& items) {
  std::string out = "[";
  for (const auto& item : items) {
    if (out.size() > 1) out += ", ";
    out += item.debug();
  }
  return out + "]";
}

// Each case of the dispatch decodes a different record type, and this brings them to one return
// type. The record is moved into the call's variant, and an error goes on unchanged.
template <class R>
DecodeResult<ScardCall> wrap(DecodeResult<R> record) {
  if (!record) return std::unexpected(std::move(record).error());
  return ScardCall{std::move(*record)};
}

}  // namespace

// This record has no pointers, so unlike the others it needs no index and no second pass over
// deferred values.
DecodeResult<EstablishContextCall> EstablishContextCall::headerless_decode(ReadCursor& cursor, Charset charset) {
  TESSEL_TRY(expect_no_charset(charset));
  TESSEL_TRY(core::require_remaining("tessel_rdpdr::pdu::esc::EstablishContextCall::decode", cursor, 4));
  // The scope is converted at once, so a number that scope_try_from refuses fails the decode and
  // never reaches the record.
  return EstablishContextCall{TESSEL_TRY(scope_try_from(cursor.read_u32()))};
}

std::string EstablishContextCall::debug() const {
  return fmt::format("EstablishContextCall {{ scope: {} }}", scope_name(scope));
}

// The smallest example of the pattern most decoders here follow. NDR puts the fixed part of a
// structure first, with pointers as mere referent ids, and the data they point to after it in the
// same order. So decode_ptr takes the fixed part, decode_value later takes the deferred part, and
// one index runs through the pointers of a single call.
DecodeResult<ContextCall> ContextCall::headerless_decode(ReadCursor& cursor, Charset charset) {
  TESSEL_TRY(expect_no_charset(charset));
  std::uint32_t index = 0;
  ContextCall out{TESSEL_TRY(ScardContext::decode_ptr(cursor, index))};
  TESSEL_TRY(out.context.decode_value(cursor, std::nullopt));
  return out;
}

std::string ContextCall::debug() const { return fmt::format("ContextCall {{ context: {} }}", context.debug()); }

// The two plain fields sit between the context's fixed part and its value. Calling decode_value
// before reading them would take their bytes for the context's data.
DecodeResult<ListReaderGroupsCall> ListReaderGroupsCall::headerless_decode(ReadCursor& cursor, Charset charset) {
  TESSEL_TRY(expect_no_charset(charset));
  std::uint32_t index = 0;
  ListReaderGroupsCall out;
  out.context = TESSEL_TRY(ScardContext::decode_ptr(cursor, index));
  // One check covers both reads that follow, four bytes each. A new field in this group has to
  // raise the number too.
  TESSEL_TRY(core::require_remaining("tessel_rdpdr::pdu::esc::ListReaderGroupsCall::decode", cursor, 8));
  // Only the value 1 sets the flag; 0 and, say, 2 both leave it false. The other null flags in
  // these decoders are read the same way.
  out.groups_is_null = cursor.read_u32() == 1;
  out.groups_size = cursor.read_u32();
  TESSEL_TRY(out.context.decode_value(cursor, std::nullopt));
  return out;
}

std::string ListReaderGroupsCall::debug() const {
  return fmt::format("ListReaderGroupsCall {{ context: {}, groups_is_null: {}, groups_size: {} }}", context.debug(),
                     groups_is_null, groups_size);
}

// Fixed part first: context, group byte count, group pointer, null flag and size. Then come the
// deferred parts: the context's value and, if its pointer is set, the group list.
DecodeResult<ListReadersCall> ListReadersCall::headerless_decode(ReadCursor& cursor, Charset charset) {
  constexpr const char* kContext = "tessel_rdpdr::pdu::esc::ListReadersCall::decode";
  // The charset is settled before any input is consumed, since the text can't be decoded without
  // it.
  const StringEncoding encoding = TESSEL_TRY(expect_charset(charset));
  std::uint32_t index = 0;
  ListReadersCall out;
  out.context = TESSEL_TRY(ScardContext::decode_ptr(cursor, index));
  TESSEL_TRY(core::require_remaining(kContext, cursor, 4));
  // This is the count from the fixed part. It is kept apart from groups_length, which is set only
  // once a list has really been read.
  out.groups_ptr_length = cursor.read_u32();
  out.groups_ptr = TESSEL_TRY(ndr::decode_ptr(cursor, index));
  TESSEL_TRY(core::require_remaining(kContext, cursor, 8));
  out.readers_is_null = cursor.read_u32() == 1;
  out.readers_size = cursor.read_u32();

  TESSEL_TRY(out.context.decode_value(cursor, std::nullopt));
  // A null pointer has no deferred data, not even a count, so nothing may be read for it.
  if (out.groups_ptr != 0) {
    TESSEL_TRY(core::require_remaining(kContext, cursor, 4));
    // A conformant array repeats its count in front of its elements. Both must agree: 12 in the
    // fixed part and 12 here passes, 12 and 14 is an error.
    if (cursor.read_u32() != out.groups_ptr_length)
      return core::fail(invalid(kContext, "mismatched reader groups length in NDR pointer and value", cursor));
    // Read to the empty string that ends the list, not bounded by cBytes.
    out.groups = TESSEL_TRY(ndr::read_multistring(cursor, encoding));
    out.groups_length = out.groups_ptr_length;
  }
  return out;
}

std::string ListReadersCall::debug() const {
  return fmt::format(
      "ListReadersCall {{ context: {}, groups_ptr_length: {}, groups_length: {}, groups_ptr: {:#x}, groups: {}, "
      "readers_is_null: {}, readers_size: {} }}",
      context.debug(), groups_ptr_length, groups_length, groups_ptr, strings_debug(groups), readers_is_null,
      readers_size);
}

// The charset isn't examined here but handed on to the reader states, the one part of this call
// that takes it.
DecodeResult<GetStatusChangeCall> GetStatusChangeCall::headerless_decode(ReadCursor& cursor, Charset charset) {
  constexpr const char* kContext = "tessel_rdpdr::pdu::esc::GetStatusChangeCall::decode";
  std::uint32_t index = 0;
  GetStatusChangeCall out;
  out.context = TESSEL_TRY(ScardContext::decode_ptr(cursor, index));
  TESSEL_TRY(core::require_remaining(kContext, cursor, 8));
  out.timeout = cursor.read_u32();
  // Kept for the record only. The number of states read below comes from the array's own count, so
  // this field may differ from states_length.
  out.states_ptr_length = cursor.read_u32();
  out.states_ptr = TESSEL_TRY(ndr::decode_ptr(cursor, index));

  TESSEL_TRY(out.context.decode_value(cursor, std::nullopt));
  // The array is read whether or not its pointer was null, with the count it gives itself.
  TESSEL_TRY(core::require_remaining(kContext, cursor, 4));
  out.states_length = cursor.read_u32();
  // The same index goes on into the states, because their pointers belong to the same call as the
  // context and the array pointer.
  out.states = TESSEL_TRY(read_reader_states(cursor, index, out.states_length, charset));
  return out;
}

std::string GetStatusChangeCall::debug() const {
  return fmt::format(
      "GetStatusChangeCall {{ context: {}, timeout: {}, states_ptr_length: {}, states_ptr: {:#x}, states_length: {}, "
      "states: {} }}",
      context.debug(), timeout, states_ptr_length, states_ptr, states_length, list_debug(states));
}

// Holds two optional arrays. Both counts and pointers come in the fixed part; the deferred data
// then follows in pointer order: context, card names, reader states. Each array is there only if
// its pointer is not null, so any mix of the two can occur.
DecodeResult<LocateCardsCall> LocateCardsCall::headerless_decode(ReadCursor& cursor, Charset charset) {
  constexpr const char* kContext = "tessel_rdpdr::pdu::esc::LocateCardsCall::decode";
  const StringEncoding encoding = TESSEL_TRY(expect_charset(charset));
  std::uint32_t index = 0;
  LocateCardsCall out;
  out.context = TESSEL_TRY(ScardContext::decode_ptr(cursor, index));
  TESSEL_TRY(core::require_remaining(kContext, cursor, 4));
  out.cards_ptr_length = cursor.read_u32();
  out.cards_ptr = TESSEL_TRY(ndr::decode_ptr(cursor, index));
  TESSEL_TRY(core::require_remaining(kContext, cursor, 4));
  out.states_ptr_length = cursor.read_u32();
  out.states_ptr = TESSEL_TRY(ndr::decode_ptr(cursor, index));

  TESSEL_TRY(out.context.decode_value(cursor, std::nullopt));
  if (out.cards_ptr != 0) {
    TESSEL_TRY(core::require_remaining(kContext, cursor, 4));
    // The array's own count has to match the fixed part before it is used for anything, so the
    // checks and the slice below can work with either number.
    if (cursor.read_u32() != out.cards_ptr_length)
      return core::fail(invalid(kContext, "mismatched cards length in NDR pointer and value", cursor));
    // The limit is inclusive: 65536 passes and 65537 fails. It is tested before the check of the
    // remaining input, so an oversized count is reported as out of range and not as missing data.
    if (out.cards_ptr_length > 65536) return core::fail(invalid(kContext, "LocateCards cBytes out of range", cursor));
    TESSEL_TRY(core::require_remaining(kContext, cursor, out.cards_ptr_length));
    // The card names are read from exactly cBytes bytes.
    ReadCursor cards(cursor.read_slice(out.cards_ptr_length));
    // Parsing from a cursor of its own keeps a list without its final empty string from running on
    // into the reader states. The outer cursor has already passed the whole slice, so bytes left
    // over after the end of the list are skipped as well.
    out.cards = TESSEL_TRY(ndr::read_multistring(cards, encoding));
    out.cards_length = out.cards_ptr_length;
    // The card names may end on any byte, while NDR aligns the count that follows to four. After
    // 10 bytes of names, for example, two bytes of padding come first. The padding is looked for
    // only if states follow, since a message that ends with the names need not carry it.
    if (out.states_ptr != 0) TESSEL_TRY(ndr::skip_pad(cursor));
  }
  if (out.states_ptr != 0) {
    TESSEL_TRY(core::require_remaining(kContext, cursor, 4));
    const std::uint32_t count = cursor.read_u32();
    // At most ten states are accepted, and this is decided before one is read: 10 passes, 11
    // fails. It comes ahead of the comparison below, so a count that is both too large and
    // mismatched is reported as out of range.
    if (count > 10) return core::fail(invalid(kContext, "LocateCards cReaders out of range", cursor));
    if (count != out.states_ptr_length)
      return core::fail(invalid(kContext, "mismatched states length in NDR pointer and value", cursor));
    out.states = TESSEL_TRY(read_reader_states(cursor, index, count, charset));
    // Set only after all states have decoded, so it equals the size of the list.
    out.states_length = count;
  }
  return out;
}

std::string LocateCardsCall::debug() const {
  return fmt::format(
      "LocateCardsCall {{ context: {}, cards_ptr_length: {}, cards_ptr: {:#x}, cards_length: {}, cards: {}, "
      "states_ptr_length: {}, states_ptr: {:#x}, states_length: {}, states: {} }}",
      context.debug(), cards_ptr_length, cards_ptr, cards_length, strings_debug(cards), states_ptr_length, states_ptr,
      states_length, list_debug(states));
}

// Laid out like LocateCardsCall, with an array of ATR masks in place of the card names. There is
// no text apart from the reader states, so the charset is only passed on to them.
DecodeResult<LocateCardsByAtrCall> LocateCardsByAtrCall::headerless_decode(ReadCursor& cursor, Charset charset) {
  constexpr const char* kContext = "tessel_rdpdr::pdu::esc::LocateCardsByAtrCall::decode";
  std::uint32_t index = 0;
  LocateCardsByAtrCall out;
  out.context = TESSEL_TRY(ScardContext::decode_ptr(cursor, index));
  TESSEL_TRY(core::require_remaining(kContext, cursor, 4));
  out.atr_masks_ptr_length = cursor.read_u32();
  out.atr_masks_ptr = TESSEL_TRY(ndr::decode_ptr(cursor, index));
  TESSEL_TRY(core::require_remaining(kContext, cursor, 4));
  out.states_ptr_length = cursor.read_u32();
  out.states_ptr = TESSEL_TRY(ndr::decode_ptr(cursor, index));

  TESSEL_TRY(out.context.decode_value(cursor, std::nullopt));
  if (out.atr_masks_ptr != 0) {
    TESSEL_TRY(core::require_remaining(kContext, cursor, 4));
    if (cursor.read_u32() != out.atr_masks_ptr_length)
      return core::fail(invalid(kContext, "mismatched ATR mask length in NDR pointer and value", cursor));
    // Up to 1000 masks are accepted. The test stands before the loop, so a larger count fails
    // without decoding a single one.
    if (out.atr_masks_ptr_length > 1000)
      return core::fail(invalid(kContext, "LocateCardsByATR cAtrs out of range", cursor));
    // One pass is enough here, unlike for reader states: a mask is decoded by a single call that
    // takes no pointer index. The list grows one mask at a time, so a count larger than the input
    // stops at the first mask that is missing.
    for (std::uint32_t k = 0; k < out.atr_masks_ptr_length; ++k)
      out.atr_masks.push_back(TESSEL_TRY(LocateCardsAtrMask::decode(cursor)));
    out.atr_masks_length = out.atr_masks_ptr_length;
  }
  if (out.states_ptr != 0) {
    TESSEL_TRY(core::require_remaining(kContext, cursor, 4));
    const std::uint32_t count = cursor.read_u32();
    // The same limit of ten states as in LocateCardsCall, tested in the same order: range first,
    // then agreement with the fixed part.
    if (count > 10) return core::fail(invalid(kContext, "LocateCardsByATR cReaders out of range", cursor));
    if (count != out.states_ptr_length)
      return core::fail(invalid(kContext, "mismatched states length in NDR pointer and value", cursor));
    out.states = TESSEL_TRY(read_reader_states(cursor, index, count, charset));
    out.states_length = count;
  }
  return out;
}

std::string LocateCardsByAtrCall::debug() const {
  return fmt::format(
      "LocateCardsByAtrCall {{ context: {}, atr_masks_ptr_length: {}, atr_masks_ptr: {:#x}, atr_masks_length: {}, "
      "atr_masks: {}, states_ptr_length: {}, states_ptr: {:#x}, states_length: {}, states: {} }}",
      context.debug(), atr_masks_ptr_length, atr_masks_ptr, atr_masks_length, list_debug(atr_masks), states_ptr_length,
      states_ptr, states_length, list_debug(states));
}

// The name's pointer is the first field, so the name is also the first deferred item. It has to be
// read between the two passes over the common part; putting those passes side by side would take
// the name's bytes for the common part's values.
DecodeResult<ConnectCall> ConnectCall::headerless_decode(ReadCursor& cursor, Charset charset) {
  const StringEncoding encoding = TESSEL_TRY(expect_charset(charset));
  std::uint32_t index = 0;
  ConnectCall out;
  // The value is dropped, but the call must stay: it moves the cursor past the field and keeps the
  // index in step for the pointers in the common part.
  TESSEL_TRY(ndr::decode_ptr(cursor, index));  // szReader: read in every case
  out.common = TESSEL_TRY(ConnectCommon::decode_ptr(cursor, index));
  out.reader = TESSEL_TRY(ndr::read_string_from_cursor(cursor, encoding));
  TESSEL_TRY(out.common.decode_value(cursor, std::nullopt));
  return out;
}

std::string ConnectCall::debug() const {
  return fmt::format("ConnectCall {{ reader: {:?}, common: {} }}", reader, common.debug());
}

// Three plain fields lie between the handle's fixed part and its value, covered by one check of 12
// bytes. They are stored as sent; no value of theirs makes this decoder fail.
DecodeResult<ReconnectCall> ReconnectCall::headerless_decode(ReadCursor& cursor, Charset charset) {
  TESSEL_TRY(expect_no_charset(charset));
  std::uint32_t index = 0;
  ReconnectCall out;
  out.handle = TESSEL_TRY(ScardHandle::decode_ptr(cursor, index));
  TESSEL_TRY(core::require_remaining("tessel_rdpdr::pdu::esc::ReconnectCall::decode", cursor, 12));
  out.share_mode = cursor.read_u32();
  out.preferred_protocols = CardProtocol(cursor.read_u32());
  out.initialization = cursor.read_u32();
  TESSEL_TRY(out.handle.decode_value(cursor, std::nullopt));
  return out;
}

std::string ReconnectCall::debug() const {
  return fmt::format("ReconnectCall {{ handle: {}, share_mode: {}, preferred_protocols: {}, initialization: {} }}",
                     handle.debug(), share_mode, preferred_protocols.debug(), initialization);
}

// Serves Disconnect, BeginTransaction and EndTransaction, whose requests have the same shape. The
// record doesn't say which of them it came from, so whoever acts on it needs the IOCTL code as
// well.
DecodeResult<HCardAndDispositionCall> HCardAndDispositionCall::headerless_decode(ReadCursor& cursor, Charset charset) {
  TESSEL_TRY(expect_no_charset(charset));
  std::uint32_t index = 0;
  HCardAndDispositionCall out;
  out.handle = TESSEL_TRY(ScardHandle::decode_ptr(cursor, index));
  TESSEL_TRY(core::require_remaining("tessel_rdpdr::pdu::esc::HCardAndDispositionCall::decode", cursor, 4));
  // The number is stored as it comes, without a check against known dispositions.
  out.disposition = cursor.read_u32();
  TESSEL_TRY(out.handle.decode_value(cursor, std::nullopt));
  return out;
}

std::string HCardAndDispositionCall::debug() const {
  return fmt::format("HCardAndDispositionCall {{ handle: {}, disposition: {} }}", handle.debug(), disposition);
}

// The most deeply nested of the calls. The fixed part holds the handle, the send header, the send
// length and pointer, the pointer to an optional receive header, and the receive flag and length.
// The deferred parts then follow in the order handle, send header, send buffer, receive header.
DecodeResult<TransmitCall> TransmitCall::headerless_decode(ReadCursor& cursor, Charset charset) {
  constexpr const char* kContext = "tessel_rdpdr::pdu::esc::TransmitCall::decode";
  TESSEL_TRY(expect_no_charset(charset));
  std::uint32_t index = 0;
  TransmitCall out;
  out.handle = TESSEL_TRY(ScardHandle::decode_ptr(cursor, index));
  out.send_pci = TESSEL_TRY(SCardIORequest::decode_ptr(cursor, index));
  TESSEL_TRY(core::require_remaining(kContext, cursor, 4));
  cursor.advance(4);                           // cbSendLength: the array's own count is the length
  TESSEL_TRY(ndr::decode_ptr(cursor, index));  // pbSendBuffer: read in every case
  // Only whether the pointer is set matters here. The answer is kept until the end, because the
  // receive header is the last deferred item.
  const bool has_recv_pci = TESSEL_TRY(ndr::decode_ptr(cursor, index)) != 0;
  TESSEL_TRY(core::require_remaining(kContext, cursor, 8));
  out.recv_buffer_is_null = cursor.read_u32() == 1;
  out.recv_length = cursor.read_u32();

  TESSEL_TRY(out.handle.decode_value(cursor, std::nullopt));
  TESSEL_TRY(out.send_pci.decode_value(cursor, std::nullopt));
  TESSEL_TRY(core::require_remaining(kContext, cursor, 4));
  out.send_length = cursor.read_u32();
  // Here no fixed limit applies to the length; the bound is what is left in the input, which
  // read_bytes checks before it copies. On success send_length equals the buffer's size.
  out.send_buffer = TESSEL_TRY(read_bytes(kContext, cursor, out.send_length));
  if (has_recv_pci) {
    // The send buffer can end on any byte, and the structure after it is aligned again: 5 bytes
    // sent leave 3 bytes of padding. With no receive header nothing follows, so no padding is
    // expected.
    TESSEL_TRY(ndr::skip_pad(cursor));
    // This header is itself the target of a pointer, so its fixed part and its value stand
    // together, and both passes run one after the other. Its own pointers still count on the
    // call's index.
    SCardIORequest recv = TESSEL_TRY(SCardIORequest::decode_ptr(cursor, index));
    TESSEL_TRY(recv.decode_value(cursor, std::nullopt));
    out.recv_pci = std::move(recv);
  }
  return out;
}

// The send buffer is shown by its size alone, so the bytes sent to the card don't end up in the
// text. ControlCall and SetAttribCall treat their buffers likewise.
std::string TransmitCall::debug() const {
  return fmt::format(
      "TransmitCall {{ handle: {}, send_pci: {}, send_length: {}, send_buffer: <{} bytes>, recv_pci: {}, "
      "recv_buffer_is_null: {}, recv_length: {} }}",
      handle.debug(), send_pci.debug(), send_length, send_buffer.size(),
      recv_pci ? "Some(" + recv_pci->debug() + ")" : std::string("None"), recv_buffer_is_null, recv_length);
}

// One record serves both StatusA and StatusW, since the request has no text in it. The two lengths
// tell what the caller asked for and are stored without a range check; no bytes are read by them
// here.
DecodeResult<StatusCall> StatusCall::headerless_decode(ReadCursor& cursor, Charset charset) {
  TESSEL_TRY(expect_no_charset(charset));
  std::uint32_t index = 0;
  StatusCall out;
  out.handle = TESSEL_TRY(ScardHandle::decode_ptr(cursor, index));
  TESSEL_TRY(core::require_remaining("tessel_rdpdr::pdu::esc::StatusCall::decode", cursor, 12));
  out.reader_names_is_null = cursor.read_u32() == 1;
  out.reader_length = cursor.read_u32();
  out.atr_length = cursor.read_u32();
  TESSEL_TRY(out.handle.decode_value(cursor, std::nullopt));
  return out;
}

std::string StatusCall::debug() const {
  return fmt::format("StatusCall {{ handle: {}, reader_names_is_null: {}, reader_length: {}, atr_length: {} }}",
                     handle.debug(), reader_names_is_null, reader_length, atr_length);
}

// Like StatusCall without the reader names: a flag and a length for the ATR between the two passes
// over the handle.
DecodeResult<StateCall> StateCall::headerless_decode(ReadCursor& cursor, Charset charset) {
  TESSEL_TRY(expect_no_charset(charset));
  std::uint32_t index = 0;
  StateCall out;
  out.handle = TESSEL_TRY(ScardHandle::decode_ptr(cursor, index));
  TESSEL_TRY(core::require_remaining("tessel_rdpdr::pdu::esc::StateCall::decode", cursor, 8));
  out.atr_is_null = cursor.read_u32() == 1;
  out.atr_length = cursor.read_u32();
  TESSEL_TRY(out.handle.decode_value(cursor, std::nullopt));
  return out;
}

std::string StateCall::debug() const {
  return fmt::format("StateCall {{ handle: {}, atr_is_null: {}, atr_length: {} }}", handle.debug(), atr_is_null,
                     atr_length);
}

// The input buffer's size stands in the fixed part, and its bytes come after the handle's value.
// Size and pointer must agree on whether there is a buffer, which the branches at the end decide.
DecodeResult<ControlCall> ControlCall::headerless_decode(ReadCursor& cursor, Charset charset) {
  constexpr const char* kContext = "tessel_rdpdr::pdu::esc::ControlCall::decode";
  TESSEL_TRY(expect_no_charset(charset));
  std::uint32_t index = 0;
  ControlCall out;
  out.handle = TESSEL_TRY(ScardHandle::decode_ptr(cursor, index));
  TESSEL_TRY(core::require_remaining(kContext, cursor, 8));
  out.control_code = cursor.read_u32();
  const std::uint32_t in_size = cursor.read_u32();
  // The size is refused before the pointer is even read, so a request over the limit fails no
  // matter what follows.
  if (in_size > kMaxInBufferSize) return core::fail(invalid(kContext, "Control cbInBufferSize out of range", cursor));
  const std::uint32_t in_ptr = TESSEL_TRY(ndr::decode_ptr(cursor, index));
  TESSEL_TRY(core::require_remaining(kContext, cursor, 8));
  out.out_buffer_is_null = cursor.read_u32() == 1;
  out.out_buffer_size = cursor.read_u32();

  TESSEL_TRY(out.handle.decode_value(cursor, std::nullopt));
  // With a pointer, the array's own count must repeat the size: 8 and 8 reads eight bytes. A set
  // pointer with size 0 is valid too, as long as the array's count is also 0, and gives an empty
  // buffer.
  if (in_ptr != 0) {
    TESSEL_TRY(core::require_remaining(kContext, cursor, 4));
    if (cursor.read_u32() != in_size)
      return core::fail(invalid(kContext, "mismatched Control in-buffer length in NDR pointer and value", cursor));
    out.in_buffer = TESSEL_TRY(read_bytes(kContext, cursor, in_size));
  } else if (in_size != 0) {
    // A null pointer is accepted only with size 0, which leaves the buffer empty. A size of 8
    // without a pointer promises bytes that the message doesn't hold, so it is an error and not an
    // empty buffer.
    return core::fail(invalid(kContext, "Control cbInBufferSize/pvInBuffer inconsistency", cursor));
  }
  return out;
}

std::string ControlCall::debug() const {
  return fmt::format(
      "ControlCall {{ handle: {}, control_code: {:#x}, in_buffer: <{} bytes>, out_buffer_is_null: {}, "
      "out_buffer_size: {} }}",
      handle.debug(), control_code, in_buffer.size(), out_buffer_is_null, out_buffer_size);
}

// Only describes the attribute wanted. The length is the room the caller offers for the answer and
// no input is read by it, so it has no limit here, unlike the one in SetAttribCall.
DecodeResult<GetAttribCall> GetAttribCall::headerless_decode(ReadCursor& cursor, Charset charset) {
  TESSEL_TRY(expect_no_charset(charset));
  std::uint32_t index = 0;
  GetAttribCall out;
  out.handle = TESSEL_TRY(ScardHandle::decode_ptr(cursor, index));
  TESSEL_TRY(core::require_remaining("tessel_rdpdr::pdu::esc::GetAttribCall::decode", cursor, 12));
  out.attr_id = cursor.read_u32();
  out.attr_is_null = cursor.read_u32() == 1;
  out.attr_length = cursor.read_u32();
  TESSEL_TRY(out.handle.decode_value(cursor, std::nullopt));
  return out;
}

std::string GetAttribCall::debug() const {
  return fmt::format("GetAttribCall {{ handle: {}, attr_id: {:#x}, attr_is_null: {}, attr_length: {} }}",
                     handle.debug(), attr_id, attr_is_null, attr_length);
}

// Follows the same rules as ControlCall's input buffer: range check first, then a set pointer with
// a matching count, or a null pointer with length 0.
DecodeResult<SetAttribCall> SetAttribCall::headerless_decode(ReadCursor& cursor, Charset charset) {
  constexpr const char* kContext = "tessel_rdpdr::pdu::esc::SetAttribCall::decode";
  TESSEL_TRY(expect_no_charset(charset));
  std::uint32_t index = 0;
  SetAttribCall out;
  out.handle = TESSEL_TRY(ScardHandle::decode_ptr(cursor, index));
  TESSEL_TRY(core::require_remaining(kContext, cursor, 8));
  out.attr_id = cursor.read_u32();
  const std::uint32_t length = cursor.read_u32();
  // Tested before the pointer and the handle's value are read, so nothing is copied for a length
  // over the limit.
  if (length > kMaxAttrLength) return core::fail(invalid(kContext, "SetAttrib cbAttrLen out of range", cursor));
  const std::uint32_t attr_ptr = TESSEL_TRY(ndr::decode_ptr(cursor, index));

  TESSEL_TRY(out.handle.decode_value(cursor, std::nullopt));
  if (attr_ptr != 0) {
    TESSEL_TRY(core::require_remaining(kContext, cursor, 4));
    if (cursor.read_u32() != length)
      return core::fail(invalid(kContext, "mismatched SetAttrib attr length in NDR pointer and value", cursor));
    out.attr = TESSEL_TRY(read_bytes(kContext, cursor, length));
  } else if (length != 0) {
    return core::fail(invalid(kContext, "SetAttrib cbAttrLen/pbAttr inconsistency", cursor));
  }
  return out;
}

std::string SetAttribCall::debug() const {
  return fmt::format("SetAttribCall {{ handle: {}, attr_id: {:#x}, attr: <{} bytes> }}", handle.debug(), attr_id,
                     attr.size());
}

// The handle is the whole request, so its two passes follow each other directly.
DecodeResult<GetTransmitCountCall> GetTransmitCountCall::headerless_decode(ReadCursor& cursor, Charset charset) {
  TESSEL_TRY(expect_no_charset(charset));
  std::uint32_t index = 0;
  GetTransmitCountCall out{TESSEL_TRY(ScardHandle::decode_ptr(cursor, index))};
  TESSEL_TRY(out.handle.decode_value(cursor, std::nullopt));
  return out;
}

std::string GetTransmitCountCall::debug() const {
  return fmt::format("GetTransmitCountCall {{ handle: {} }}", handle.debug());
}

// The name is read as UTF-16 although the dispatch gives this call no charset: there is one form
// of it, not an A and a W pair.
DecodeResult<GetDeviceTypeIdCall> GetDeviceTypeIdCall::headerless_decode(ReadCursor& cursor, Charset charset) {
  TESSEL_TRY(expect_no_charset(charset));
  std::uint32_t index = 0;
  GetDeviceTypeIdCall out;
  out.context = TESSEL_TRY(ScardContext::decode_ptr(cursor, index));
  // Kept in the record but not used to decide anything: the name is read below even when this is
  // zero.
  out.reader_ptr = TESSEL_TRY(ndr::decode_ptr(cursor, index));
  TESSEL_TRY(out.context.decode_value(cursor, std::nullopt));
  out.reader_name = TESSEL_TRY(ndr::read_string_from_cursor(cursor, StringEncoding::Utf16));
  return out;
}

std::string GetDeviceTypeIdCall::debug() const {
  return fmt::format("GetDeviceTypeIdCall {{ context: {}, reader_ptr: {:#x}, reader_name: {:?} }}", context.debug(),
                     reader_ptr, reader_name);
}

// Ordered like ConnectCall: the lookup name's pointer comes first, so its text must be read before
// the common part's deferred values.
DecodeResult<ReadCacheCall> ReadCacheCall::headerless_decode(ReadCursor& cursor, Charset charset) {
  const StringEncoding encoding = TESSEL_TRY(expect_charset(charset));
  std::uint32_t index = 0;
  ReadCacheCall out;
  TESSEL_TRY(ndr::decode_ptr(cursor, index));  // szLookupName: read in every case
  out.common = TESSEL_TRY(ReadCacheCommon::decode_ptr(cursor, index));
  out.lookup_name = TESSEL_TRY(ndr::read_string_from_cursor(cursor, encoding));
  TESSEL_TRY(out.common.decode_value(cursor, std::nullopt));
  return out;
}

std::string ReadCacheCall::debug() const {
  return fmt::format("ReadCacheCall {{ lookup_name: {:?}, common: {} }}", lookup_name, common.debug());
}

// The same order as in ReadCacheCall, with another common part. A change to how one handles the
// lookup name most likely belongs in both.
DecodeResult<WriteCacheCall> WriteCacheCall::headerless_decode(ReadCursor& cursor, Charset charset) {
  const StringEncoding encoding = TESSEL_TRY(expect_charset(charset));
  std::uint32_t index = 0;
  WriteCacheCall out;
  TESSEL_TRY(ndr::decode_ptr(cursor, index));  // szLookupName: read in every case
  out.common = TESSEL_TRY(WriteCacheCommon::decode_ptr(cursor, index));
  out.lookup_name = TESSEL_TRY(ndr::read_string_from_cursor(cursor, encoding));
  TESSEL_TRY(out.common.decode_value(cursor, std::nullopt));
  return out;
}

std::string WriteCacheCall::debug() const {
  return fmt::format("WriteCacheCall {{ lookup_name: {:?}, common: {} }}", lookup_name, common.debug());
}

// Takes no charset and reads the name as UTF-16, like GetDeviceTypeIdCall, but doesn't keep the
// pointer.
DecodeResult<GetReaderIconCall> GetReaderIconCall::headerless_decode(ReadCursor& cursor, Charset charset) {
  TESSEL_TRY(expect_no_charset(charset));
  std::uint32_t index = 0;
  GetReaderIconCall out;
  out.context = TESSEL_TRY(ScardContext::decode_ptr(cursor, index));
  TESSEL_TRY(ndr::decode_ptr(cursor, index));  // szReaderName: read in every case
  TESSEL_TRY(out.context.decode_value(cursor, std::nullopt));
  out.reader_name = TESSEL_TRY(ndr::read_string_from_cursor(cursor, StringEncoding::Utf16));
  return out;
}

std::string GetReaderIconCall::debug() const {
  return fmt::format("GetReaderIconCall {{ context: {}, reader_name: {:?} }}", context.debug(), reader_name);
}

// Shared by the calls that name one reader or one group. Which of the two the text is can't be
// told from the record, only from the IOCTL code.
DecodeResult<ContextAndStringCall> ContextAndStringCall::headerless_decode(ReadCursor& cursor, Charset charset) {
  const StringEncoding encoding = TESSEL_TRY(expect_charset(charset));
  std::uint32_t index = 0;
  ContextAndStringCall out;
  out.context = TESSEL_TRY(ScardContext::decode_ptr(cursor, index));
  const std::uint32_t sz = TESSEL_TRY(ndr::decode_ptr(cursor, index));
  TESSEL_TRY(out.context.decode_value(cursor, std::nullopt));
  // Here the pointer does decide: if it is null, no text is on the wire and the field stays as
  // constructed. Reading anyway would fail or take bytes that belong to something else.
  if (sz != 0) out.sz = TESSEL_TRY(ndr::read_string_from_cursor(cursor, encoding));
  return out;
}

std::string ContextAndStringCall::debug() const {
  return fmt::format("ContextAndStringCall {{ context: {}, sz: {:?} }}", context.debug(), sz);
}

// Both pointers come before either text, so both are read first and remembered. The texts then
// follow the context's value in the same order.
DecodeResult<ContextAndTwoStringCall> ContextAndTwoStringCall::headerless_decode(ReadCursor& cursor, Charset charset) {
  const StringEncoding encoding = TESSEL_TRY(expect_charset(charset));
  std::uint32_t index = 0;
  ContextAndTwoStringCall out;
  out.context = TESSEL_TRY(ScardContext::decode_ptr(cursor, index));
  const std::uint32_t sz1 = TESSEL_TRY(ndr::decode_ptr(cursor, index));
  const std::uint32_t sz2 = TESSEL_TRY(ndr::decode_ptr(cursor, index));
  TESSEL_TRY(out.context.decode_value(cursor, std::nullopt));
  if (sz1 != 0) out.sz1 = TESSEL_TRY(ndr::read_string_from_cursor(cursor, encoding));
  // The texts are not marked on the wire, so the pointers alone tell whose text comes next. If the
  // first is null and the second is set, the first text found belongs to the second field.
  if (sz2 != 0) out.sz2 = TESSEL_TRY(ndr::read_string_from_cursor(cursor, encoding));
  return out;
}

std::string ContextAndTwoStringCall::debug() const {
  return fmt::format("ContextAndTwoStringCall {{ context: {}, sz1: {:?}, sz2: {:?} }}", context.debug(), sz1, sz2);
}

// Picks the record type and the charset from the code, and lets rpce::Pdu decode the record from
// the cursor. Several codes share a record type and the result doesn't hold the code, so a caller
// has to keep it to tell, for example, ReleaseContext from Cancel.
DecodeResult<ScardCall> ScardCall::decode(ScardIoCtlCode code, ReadCursor& cursor) {
  using C = ScardIoCtlCode;
  constexpr Charset kNone = std::nullopt;
  // The A forms are read as UTF-8, which leaves plain ASCII names as they are.
  constexpr Charset kA = StringEncoding::Utf8;
  constexpr Charset kW = StringEncoding::Utf16;
  // There is no default case, so a value that isn't listed falls through to the error after the
  // switch.
  switch (code.value) {
    case C::EstablishContext:
      return wrap(rpce::Pdu<EstablishContextCall>::decode(cursor, kNone));
    case C::ReleaseContext:
    case C::IsValidContext:
    case C::Cancel:
      return wrap(rpce::Pdu<ContextCall>::decode(cursor, kNone));
    // Both forms go without a charset, because the request carries only a null flag and a size, no
    // text.
    case C::ListReaderGroupsA:
    case C::ListReaderGroupsW:
      return wrap(rpce::Pdu<ListReaderGroupsCall>::decode(cursor, kNone));
    case C::ListReadersA:
      return wrap(rpce::Pdu<ListReadersCall>::decode(cursor, kA));
    case C::ListReadersW:
      return wrap(rpce::Pdu<ListReadersCall>::decode(cursor, kW));
    case C::IntroduceReaderGroupA:
    case C::ForgetReaderGroupA:
    case C::ForgetReaderA:
      return wrap(rpce::Pdu<ContextAndStringCall>::decode(cursor, kA));
    case C::IntroduceReaderGroupW:
    case C::ForgetReaderGroupW:
    case C::ForgetReaderW:
      return wrap(rpce::Pdu<ContextAndStringCall>::decode(cursor, kW));
    case C::IntroduceReaderA:
    case C::AddReaderToGroupA:
    case C::RemoveReaderFromGroupA:
      return wrap(rpce::Pdu<ContextAndTwoStringCall>::decode(cursor, kA));
    case C::IntroduceReaderW:
    case C::AddReaderToGroupW:
    case C::RemoveReaderFromGroupW:
      return wrap(rpce::Pdu<ContextAndTwoStringCall>::decode(cursor, kW));
    case C::LocateCardsA:
      return wrap(rpce::Pdu<LocateCardsCall>::decode(cursor, kA));
    case C::LocateCardsW:
      return wrap(rpce::Pdu<LocateCardsCall>::decode(cursor, kW));
    // The A and W forms must stay apart here although the call has no text of its own: the charset
    // is needed for the reader states inside it.
    case C::GetStatusChangeA:
      return wrap(rpce::Pdu<GetStatusChangeCall>::decode(cursor, kA));
    case C::GetStatusChangeW:
      return wrap(rpce::Pdu<GetStatusChangeCall>::decode(cursor, kW));
    case C::ConnectA:
      return wrap(rpce::Pdu<ConnectCall>::decode(cursor, kA));
    case C::ConnectW:
      return wrap(rpce::Pdu<ConnectCall>::decode(cursor, kW));
    case C::Reconnect:
      return wrap(rpce::Pdu<ReconnectCall>::decode(cursor, kNone));
    case C::Disconnect:
    case C::BeginTransaction:
    case C::EndTransaction:
      return wrap(rpce::Pdu<HCardAndDispositionCall>::decode(cursor, kNone));
    case C::State:
      return wrap(rpce::Pdu<StateCall>::decode(cursor, kNone));
    case C::StatusA:
    case C::StatusW:
      return wrap(rpce::Pdu<StatusCall>::decode(cursor, kNone));
    case C::Transmit:
      return wrap(rpce::Pdu<TransmitCall>::decode(cursor, kNone));
    case C::Control:
      return wrap(rpce::Pdu<ControlCall>::decode(cursor, kNone));
    case C::GetAttrib:
      return wrap(rpce::Pdu<GetAttribCall>::decode(cursor, kNone));
    case C::SetAttrib:
      return wrap(rpce::Pdu<SetAttribCall>::decode(cursor, kNone));
    case C::LocateCardsByAtrA:
      return wrap(rpce::Pdu<LocateCardsByAtrCall>::decode(cursor, kA));
    case C::LocateCardsByAtrW:
      return wrap(rpce::Pdu<LocateCardsByAtrCall>::decode(cursor, kW));
    case C::ReadCacheA:
      return wrap(rpce::Pdu<ReadCacheCall>::decode(cursor, kA));
    case C::ReadCacheW:
      return wrap(rpce::Pdu<ReadCacheCall>::decode(cursor, kW));
    case C::WriteCacheA:
      return wrap(rpce::Pdu<WriteCacheCall>::decode(cursor, kA));
    case C::WriteCacheW:
      return wrap(rpce::Pdu<WriteCacheCall>::decode(cursor, kW));
    case C::GetTransmitCount:
      return wrap(rpce::Pdu<GetTransmitCountCall>::decode(cursor, kNone));
    case C::GetReaderIcon:
      return wrap(rpce::Pdu<GetReaderIconCall>::decode(cursor, kNone));
    case C::GetDeviceTypeId:
      return wrap(rpce::Pdu<GetDeviceTypeIdCall>::decode(cursor, kNone));
    case C::AccessStartedEvent:
      // Four bytes without meaning and no RPCE headers; never past the end of a shorter input.
      cursor.advance(4);
      return ScardCall{ScardAccessStartedEventCall{}};
    // A known code without a decoder gives a value, not an error, so the caller can tell it from
    // malformed input. It is logged, and nothing is read from the cursor.
    case C::ReleaseTartedEvent:
      detail::esc_logger()->warn("Unsupported ScardIoCtlCode io_ctl_code={}", code.name());
      return ScardCall{UnsupportedScardCall{}};
  }
  // Not a member: the request's decoder refuses such codes before they get here.
  return core::fail(
      core::invalid_field_err<DecodeError>("try_from", "ScardIoCtlCode", "unsupported value", std::nullopt));
}

std::string ScardCall::debug() const {
  // Indexed by the variant's alternative number, so the names must stand in exactly the order in
  // which Variant lists its types.
  static constexpr const char* kNames[] = {"AccessStartedEventCall",
                                           "EstablishContextCall",
                                           "ListReaderGroupsCall",
                                           "ListReadersCall",
                                           "GetStatusChangeCall",
                                           "LocateCardsCall",
                                           "LocateCardsByAtrCall",
                                           "ConnectCall",
                                           "ReconnectCall",
                                           "HCardAndDispositionCall",
                                           "TransmitCall",
                                           "StatusCall",
                                           "StateCall",
                                           "ControlCall",
                                           "GetAttribCall",
                                           "SetAttribCall",
                                           "GetTransmitCountCall",
                                           "ContextCall",
                                           "GetDeviceTypeIdCall",
                                           "ReadCacheCall",
                                           "WriteCacheCall",
                                           "GetReaderIconCall",
                                           "ContextAndStringCall",
                                           "ContextAndTwoStringCall",
                                           "Unsupported"};
  // Catches an alternative added without a name, or the reverse. It compares only the counts, so
  // two entries in the wrong order still compile and print the wrong name.
  static_assert(std::size(kNames) == std::variant_size_v<Variant>);
  // This one is printed without brackets or contents, so it leaves before the general form below.
  if (std::holds_alternative<UnsupportedScardCall>(value)) return "Unsupported";
  // The lambda is compiled for every alternative, so each type in the variant needs a debug() with
  // the same return type, even the one that has just been handled.
  const std::string inner = std::visit([](const auto& record) { return record.debug(); }, value);
  // The records print their own name too, so it appears twice:
  // EstablishContextCall(EstablishContextCall { scope: ... }).
  return fmt::format("{}({})", kNames[value.index()], inner);
}

}  // namespace tessel::rdpdr
