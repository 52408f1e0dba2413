#pragma once

#include <cstddef>

#include "tessel/core/cursor.hpp"

namespace tessel::core {

// Writes n zero bytes; the caller checks the room first.
inline void write_padding(WriteCursor& cursor, std::size_t n) { cursor.write_zeros(n); }

}  // namespace tessel::core
