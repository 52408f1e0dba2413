// Reading the NDR bodies of smart-card calls (little-endian, type serialization version 1).
//
// A call body is read in two passes in the order of its IDL structure: the pointer pass reads the
// fixed fields and every pointer as a 4-byte referent id; the value pass then reads the referents in
// the order their pointers appeared. One pointer index per call numbers the non-null pointers of
// both passes, so they must carry 0x20000, 0x20004, 0x20008... in the order they are met. All
// alignment is to 4 bytes on the cursor's absolute position; the call data starts at a multiple of 8.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tessel/core/cursor.hpp"
#include "tessel/core/error.hpp"

namespace tessel::rdpdr {

// The text encodings of the wire: single-byte text, read as UTF-8, and UTF-16LE.
enum class StringEncoding : std::uint16_t { Utf8 = 1, Utf16 = 2 };

// The character set of a call's strings: absent for calls without strings, Utf8 for the A forms,
// Utf16 for the W forms.
using Charset = std::optional<StringEncoding>;

namespace ndr {

// A record embedded in a call: `decode_ptr` reads its fixed part (pointers included, deferred parts
// left empty), `decode_value` fills in its referents.
template <class T>
concept Decode = requires(core::ReadCursor& cursor, std::uint32_t& index, T& record, Charset charset) {
  { T::decode_ptr(cursor, index) } -> std::same_as<core::DecodeResult<T>>;
  { record.decode_value(cursor, charset) } -> std::same_as<core::DecodeResult<void>>;
};

// One referent id; 0 is a null pointer and leaves `index` unchanged. Errors: NotEnoughBytes
// (needed 4); InvalidField "ptr" / "ptr != expect_ptr" when a non-null id is not 0x20000 + 4 * index.
core::DecodeResult<std::uint32_t> decode_ptr(core::ReadCursor& cursor, std::uint32_t& index);

// One conformant varying string: the three counts (not compared), the characters up to the first
// zero character (or the end of the input), then alignment. Errors: NotEnoughBytes (needed 12 for
// the counts, or the pad length); InvalidField when the text is not valid in its encoding.
core::DecodeResult<std::string> read_string_from_cursor(core::ReadCursor& cursor, StringEncoding encoding);

// One text up to and including its terminator (one zero byte, or one zero 16-bit unit), or to the
// end of the input when there is none; trailing U+0000 removed. An exhausted cursor gives "".
// Error: InvalidField "buffer" when the text is not valid in its encoding.
core::DecodeResult<std::string> read_terminated_text(core::ReadCursor& cursor, StringEncoding encoding);

// Terminated texts one after the other until an empty one, which ends the list and is not in it.
// The list grows as texts are read. Errors: those of `read_terminated_text`.
core::DecodeResult<std::vector<std::string>> read_multistring(core::ReadCursor& cursor, StringEncoding encoding);

// Moves the position to the next multiple of 4. Error: NotEnoughBytes (needed the pad length).
core::DecodeResult<void> skip_pad(core::ReadCursor& cursor);

}  // namespace ndr
}  // namespace tessel::rdpdr
