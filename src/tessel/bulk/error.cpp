/*
 * Compares bulk decompression errors and renders them as text, in one form for messages and one
 * for debugging. Both writers append to the caller's string and let `kind` decide which other
 * fields are printed.
 */
#include "tessel/bulk/error.hpp"

#include <string_view>

namespace tessel::bulk {

// Descriptions compare by their characters, not by pointer, so equal texts at different addresses
// match. Fields the kind does not use count too; the factories set those to 0 or "".
bool BulkError::operator==(const BulkError& other) const {
  return kind == other.kind && compression_type == other.compression_type &&
         std::string_view(description) == other.description && needed == other.needed && available == other.available;
}

void BulkError::write_text(std::string& out, bool) const {
  switch (kind) {
    case Kind::UnsupportedCompressionType: {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "unsupported compression type: 0x";
      // High nibble first and always two digits: type 0x0A gives `0x0a`.
      out += kHex[compression_type >> 4];
      out += kHex[compression_type & 0x0F];
      break;
    }
    case Kind::InvalidCompressedData:
      out += "invalid compressed data: ";
      out += description;
      break;
    case Kind::OutputBufferTooSmall:
      out += "output buffer too small: need ";
      out += std::to_string(needed);
      out += " bytes, but only ";
      out += std::to_string(available);
      out += " available";
      break;
    case Kind::HistoryBufferOverflow:
      out += "history buffer overflow";
      break;
    case Kind::UnexpectedEndOfInput:
      out += "unexpected end of input";
      break;
  }
}

void BulkError::write_debug(std::string& out) const {
  switch (kind) {
    case Kind::UnsupportedCompressionType:
      // The byte is promoted to an integer, so type 10 prints in decimal as `10`, not as a
      // character.
      out += "UnsupportedCompressionType(" + std::to_string(compression_type) + ")";
      break;
    case Kind::InvalidCompressedData:
      out += "InvalidCompressedData(\"";
      out += description;
      out += "\")";
      break;
    case Kind::OutputBufferTooSmall:
      out += "OutputBufferTooSmall { needed: " + std::to_string(needed) + ", available: " + std::to_string(available) +
             " }";
      break;
    case Kind::HistoryBufferOverflow:
      out += "HistoryBufferOverflow";
      break;
    case Kind::UnexpectedEndOfInput:
      out += "UnexpectedEndOfInput";
      break;
  }
}

// Starts from an empty string because `write_text()` only appends.
std::string BulkError::to_string() const {
  std::string out;
  write_text(out);
  return out;
}

}  // namespace tessel::bulk
