// The decoding interface: a record that can be received has a static `decode` that reads it from
// a cursor and leaves the cursor after its last byte. Bytes after the record are the caller's.
#pragma once

#include <concepts>

#include "tessel/core/cursor.hpp"
#include "tessel/core/error.hpp"

namespace tessel::core {

template <class T>
concept Decode = requires(ReadCursor& cursor) {
  { T::decode(cursor) } -> std::same_as<DecodeResult<T>>;
};

template <Decode T>
DecodeResult<T> decode(Bytes bytes) {
  ReadCursor cursor(bytes);
  return T::decode(cursor);
}

}  // namespace tessel::core
