/*
 * Converts bytes to padded base64 text and back. Both directions go through a 24-bit number, three
 * bytes on one side and four six-bit digits on the other, and the decoding table is derived from
 * the encoder's alphabet at compile time. Decoding is strict: it accepts only the text that the
 * encoder would give for the same bytes.
 */
#include "tessel/mstsgu/http_auth/base64.hpp"

#include <array>

namespace tessel::mstsgu {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> make_table() {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}
constexpr auto kTable = make_table();

core::DecodeError not_base64(const char* why) { return core::DecodeError("base64", {core::Other{why}}); }

}  // namespace

std::string base64_encode(core::Bytes bytes) {
  std::string out;
  // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest != 0) {
    // The absent bytes count as zero: the single byte 0x4D becomes 0x4D0000, digits 19 and 16,
    // hence "TQ==".
    std::uint32_t v = std::uint32_t{bytes[i]} << 16;
    if (rest == 2) v |= std::uint32_t{bytes[i + 1]} << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

core::DecodeResult<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::unexpected(not_base64("length is not a multiple of four"));
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    std::size_t pad = 0;
    // Padding is recognised only at the end of the last group; any other '=' fails the table
    // lookup.
    if (last) pad = text[i + 3] == '=' ? (text[i + 2] == '=' ? 2 : 1) : 0;
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      if (k >= 4 - pad) {
        v <<= 6;
        continue;
      }
      const std::int8_t d = kTable[static_cast<unsigned char>(text[i + k])];
      if (d < 0) return std::unexpected(not_base64("character outside the alphabet"));
      v = (v << 6) | static_cast<std::uint32_t>(d);
    }
    // Canonical form: the bits that padding leaves over are zero.
    if ((pad == 1 && (v & 0xFF) != 0) || (pad == 2 && (v & 0xFFFF) != 0))
      return std::unexpected(not_base64("non-zero bits after the last byte"));
    // "TQ==" gives 0x4D0000 and yields one byte, while "TR==" gives 0x4D1000 and is refused above.
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    if (pad < 2) out.push_back(static_cast<std::uint8_t>(v >> 8));
    if (pad < 1) out.push_back(static_cast<std::uint8_t>(v));
  }
  return out;
}

}  // namespace tessel::mstsgu
