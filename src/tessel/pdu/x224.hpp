// The generic slow-path frame: a TPKT header, an X.224 TPDU header and a body. A body kind states
// its TPDU code and name and reads or writes what follows the fixed part of the TPDU header.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>

#include "tessel/core/cursor.hpp"
#include "tessel/core/error.hpp"
#include "tessel/core/int.hpp"
#include "tessel/pdu/maybe_owned.hpp"
#include "tessel/pdu/tpdu.hpp"
#include "tessel/pdu/tpkt.hpp"

namespace tessel::pdu {

template <class T>
concept X224PduBase = requires {
  { T::kName } -> std::convertible_to<const char*>;
  { T::kTpduCode } -> std::convertible_to<TpduCode>;
};

// A body that can be sent: writes the variable part of the TPDU header (if any), then user data.
template <class T>
concept X224EncodePdu = X224PduBase<T> && requires(const T& t, core::WriteCursor& w) {
  { t.x224_body_encode(w) } -> std::same_as<core::EncodeResult<void>>;
  { t.tpdu_header_variable_part_size() } -> std::convertible_to<std::size_t>;
  { t.user_data_size() } -> std::convertible_to<std::size_t>;
};

// A body that can be received: reads from right after the fixed part of the TPDU header.
template <class T>
concept X224DecodePdu = X224PduBase<T> &&
    requires(core::ReadCursor& r, const TpktHeader& tpkt, const TpduHeader& tpdu) {
  { T::x224_body_decode(r, tpkt, tpdu) } -> std::same_as<core::DecodeResult<T>>;
};

template <X224PduBase T>
struct X224 {
  T body;

  const char* name() const { return T::kName; }

  std::size_t size() const requires X224EncodePdu<T> {
    return TpktHeader::kSize + T::kTpduCode.header_fixed_part_size() + body.tpdu_header_variable_part_size() +
           body.user_data_size();
  }

  core::EncodeResult<void> encode(core::WriteCursor& c) const requires X224EncodePdu<T> {
    static constexpr const char* kCtx = "tessel_pdu::x224::X224::encode";
    const std::size_t frame_size = size();
    const std::size_t start = c.pos();
    // One room check for the whole frame: the body encoders rely on it.
    TESSEL_TRY(core::require_remaining(kCtx, c, frame_size));
    auto packet_length = core::try_narrow<std::uint16_t>(frame_size);
    if (!packet_length)
      return core::fail(core::invalid_field_err_with_source<core::EncodeError>(
          kCtx, "packet length", "too many elements", start, packet_length.error()));
    TESSEL_TRY(TpktHeader{*packet_length}.write(c));
    auto li = core::try_narrow<std::uint8_t>(T::kTpduCode.header_fixed_part_size() - 1 +
                                             body.tpdu_header_variable_part_size());
    if (!li)
      return core::fail(core::invalid_field_err_with_source<core::EncodeError>(
          kCtx, "length indicator", "too many elements", c.pos(), li.error()));
    TESSEL_TRY((TpduHeader{*li, T::kTpduCode}.write(c)));
    return body.x224_body_encode(c);
  }

  static core::DecodeResult<X224> decode(core::ReadCursor& c) requires X224DecodePdu<T> {
    const TpktHeader tpkt = TESSEL_TRY(TpktHeader::read(c));
    TESSEL_TRY(core::require_remaining("tessel_pdu::x224::X224::decode", c,
                                       std::size_t{tpkt.packet_length} - TpktHeader::kSize));
    const TpduHeader tpdu = TESSEL_TRY(TpduHeader::read(c, tpkt));
    TESSEL_TRY(tpdu.code.check_expected(T::kTpduCode));
    if (tpdu.size() < tpdu.fixed_part_size())
      return core::fail(core::invalid_field_err<core::DecodeError>(
          "TpduHeader", "li", "fixed part bigger than total header size", std::nullopt));
    // A data TPDU with a longer header than usual: its extra header bytes are not user data.
    if (tpdu.code == TpduCode::Data) c.advance(tpdu.variable_part_size());
    T body = TESSEL_TRY(T::x224_body_decode(c, tpkt, tpdu));
    return X224{std::move(body)};
  }
};

// User data size of a data TPDU: what the frame holds after both headers.
inline std::size_t tpdu_user_data_size(const TpktHeader& tpkt, const TpduHeader& tpdu) {
  const std::size_t headers = TpktHeader::kSize + tpdu.size();
  return tpkt.packet_length > headers ? tpkt.packet_length - headers : 0;
}

// A data TPDU whose user data is not interpreted here.
struct X224Data {
  static constexpr const char* kName = "X224Data";
  static constexpr TpduCode kTpduCode = TpduCode::Data;

  MaybeOwnedBytes data;

  core::EncodeResult<void> x224_body_encode(core::WriteCursor& c) const;
  static core::DecodeResult<X224Data> x224_body_decode(core::ReadCursor& c, const TpktHeader& tpkt,
                                                       const TpduHeader& tpdu);
  std::size_t tpdu_header_variable_part_size() const { return 0; }
  std::size_t user_data_size() const { return data.size(); }
};

}  // namespace tessel::pdu
