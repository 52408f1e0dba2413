/*
 * Carries a directory path as a fixed 520-byte field behind the common header. `new_` fills an
 * owned field from text, `decode` borrows one from the message, and `encode` writes exactly 520
 * bytes in either case.
 */
#include "tessel/cliprdr/pdu/temporary_directory.hpp"

#include <vector>

#include "tessel/pdu/utils.hpp"

namespace tessel::cliprdr {

EncodeResult<ClientTemporaryDirectory> ClientTemporaryDirectory::new_(std::string_view path) {
  // Zero-filled first, so everything after the written terminator is already padding.
  std::vector<std::uint8_t> field(kPathSize, 0);
  core::WriteCursor cursor(field);
  TESSEL_TRY(pdu::write_string_to_cursor(cursor, path, pdu::StringEncoding::Utf16, true));
  return ClientTemporaryDirectory{pdu::MaybeOwnedBytes::owned(std::move(field))};
}

DecodeResult<ClientTemporaryDirectory> ClientTemporaryDirectory::decode(core::ReadCursor& cursor) {
  TESSEL_TRY(PartialHeader::decode(cursor));
  TESSEL_TRY(core::require_remaining("ClientTemporaryDirectory::decode", cursor, kPathSize));
  return ClientTemporaryDirectory{pdu::MaybeOwnedBytes::borrowed(cursor.read_slice(kPathSize))};
}

EncodeResult<void> ClientTemporaryDirectory::encode(core::WriteCursor& cursor) const {
  // The announced length is constant, which is why the body below must be brought to that size.
  TESSEL_TRY((PartialHeader{0, static_cast<std::uint32_t>(kPathSize)}.encode(cursor)));
  TESSEL_TRY(core::require_remaining("ClientTemporaryDirectory::encode", cursor, kPathSize));
  // A built record always holds 520 bytes; anything shorter is padded, longer is cut.
  const core::Bytes bytes = path_bytes.bytes();
  // With 16 bytes held, 16 are copied and 504 zeros follow.
  const std::size_t n = bytes.size() < kPathSize ? bytes.size() : kPathSize;
  cursor.write_slice(bytes.first(n));
  cursor.write_zeros(kPathSize - n);
  return {};
}

}  // namespace tessel::cliprdr
