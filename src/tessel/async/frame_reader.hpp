// The reader of an upgraded connection.
//
// A read on a TLS (or WebSocket) stream must not be cancelled half-way: the record it was in the
// middle of would be lost and the stream broken. After the upgrade, one reader task per connection
// reads the stream, is never cancelled, and queues whole frames; the returned stream serves them.
// A read on it may be abandoned at any time (a close signal, a deadline) without losing a byte.
// Writes go straight to the upgraded stream.
//
// It frames TPKT and fast-path PDUs only. CredSSP's DER messages are not framed by it, so a
// connection that authenticates runs `connect_finalize` on the upgraded stream itself and starts
// the reader afterwards, for the active session; a time-out during the sequence abandons the
// connection anyway.
#pragma once

#include <cstddef>

#include "tessel/async/stream.hpp"

namespace tessel::async {

// Bytes the reader queues before it waits for its consumer.
inline constexpr std::size_t kFrameReaderQueueLimit = 4 * 1024 * 1024;

AnyStream start_frame_reader(AnyStream upgraded);

}  // namespace tessel::async
