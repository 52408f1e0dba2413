/*
 * Cuts the gateway's byte stream into packets by moving a target: need_ is the header size until
 * the header decodes, then the declared length. Callers write straight into packet_ through
 * prepare, and commit advances have_ and moves a finished packet to ready_. It must be taken from
 * there before prepare offers room again. feed runs that cycle for bytes already in memory.
 */
#include "tessel/mstsgu/packet_io/dual_http_framer.hpp"

#include <algorithm>
#include <cstring>

#include "tessel/mstsgu/packet_io/packet_io.hpp"
#include "tessel/mstsgu/proto/packets.hpp"

namespace tessel::mstsgu {

core::MutBytes DualHttpFramer::prepare(std::size_t max) {
  if (failed_ || ready_) return {};
  const std::size_t n = std::min(need_ - have_, max);
  // Grows with the bytes that come, geometrically, never to a declared length in one step.
  packet_.resize(have_ + n);
  return core::MutBytes(packet_.data() + have_, n);
}

GwResult<void> DualHttpFramer::commit(std::size_t n) {
  // The clamp keeps have_ within the prepared span, and the resize drops its unwritten tail: with
  // 65536 offered and 100 written, 100 stay.
  have_ += std::min(n, packet_.size() - have_);
  packet_.resize(have_);
  if (have_ == PktHdr::kSize && need_ == PktHdr::kSize) {
    core::ReadCursor cursor(core::Bytes(packet_.data(), PktHdr::kSize));
    auto header = PktHdr::decode(cursor);
    if (!header) {
      failed_ = true;
      return std::unexpected(GwErrorExt::custom(ctx::decode_packet_header, std::move(header).error()));
    }
    // Below 8 wraps round to a huge value: one test catches both ends.
    if (static_cast<std::uint64_t>(header->length) - PktHdr::kSize > kMaxPacketSize - PktHdr::kSize) {
      failed_ = true;
      return std::unexpected(GwError(ctx::invalid_packet_length, {GwErrorKind::Decode{}}));
    }
    need_ = header->length;
  }
  // A declared length of 8 completes here in the same call that read the header.
  if (have_ == need_ && have_ >= PktHdr::kSize) {
    ready_ = std::move(packet_);
    packet_ = std::move(spare_);
    spare_ = {};
    packet_.clear();
    have_ = 0;
    need_ = PktHdr::kSize;
  }
  return {};
}

std::optional<std::vector<std::uint8_t>> DualHttpFramer::take_packet() {
  auto out = std::move(ready_);
  // A moved-from optional still holds a value, so without the reset prepare would stay blocked.
  ready_.reset();
  return out;
}

GwResult<void> DualHttpFramer::finish() const {
  if (have_ == 0) return {};
  if (have_ < PktHdr::kSize)
    return std::unexpected(GwError(ctx::dual_http_packet_header_truncated, {GwErrorKind::PacketEof{}}));
  return std::unexpected(GwError(ctx::dual_http_packet_truncated, {GwErrorKind::PacketEof{}}));
}

void DualHttpFramer::recycle(std::vector<std::uint8_t> buffer) {
  if (buffer.capacity() > spare_.capacity()) spare_ = std::move(buffer);
}

GwResult<void> DualHttpFramer::feed(core::Bytes bytes, std::vector<std::vector<std::uint8_t>>& out) {
  while (!bytes.empty()) {
    // A packet finished in the previous round must leave first, or prepare would return no room
    // and the remaining bytes would be dropped.
    if (auto packet = take_packet()) out.push_back(std::move(*packet));
    core::MutBytes room = prepare(bytes.size());
    if (room.empty()) return {};  // failed earlier
    std::memcpy(room.data(), bytes.data(), room.size());
    bytes = bytes.subspan(room.size());
    if (auto done = commit(room.size()); !done) return done;
  }
  if (auto packet = take_packet()) out.push_back(std::move(*packet));
  return {};
}

}  // namespace tessel::mstsgu
