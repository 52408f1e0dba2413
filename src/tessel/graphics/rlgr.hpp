// Adaptive run-length / Golomb-Rice decoding of one RemoteFX tile component (RLGR1 and RLGR3).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <variant>

#include "tessel/graphics/color_conversion.hpp"

namespace tessel::graphics::rlgr {

// Entropy algorithm codes of the RemoteFX context: 1 selects RLGR1, every other value RLGR3.
inline constexpr std::uint16_t kRlgr1 = 1;
inline constexpr std::uint16_t kRlgr3 = 4;

struct RlgrError {
  // The wrapped errors are kept boxed so that they can be reported as the cause.
  struct Io {
    std::shared_ptr<const tessel::error::Source> error;
  };
  struct Yuv {
    std::shared_ptr<const tessel::error::Source> error;
  };
  struct EmptyTile {};
  struct InvalidIntegralConversion {
    const char* expression;
  };
  struct OutputTooSmall {
    std::size_t needed;
    std::size_t available;
  };
  std::variant<Io, Yuv, EmptyTile, InvalidIntegralConversion, OutputTooSmall> value;

  template <tessel::error::SourceLike S>
  static RlgrError io(S e) {
    return RlgrError{Io{std::make_shared<tessel::error::BoxedSource<S>>(std::move(e))}};
  }
  static RlgrError yuv(color_conversion::YuvError e) {
    return RlgrError{Yuv{std::make_shared<tessel::error::BoxedSource<color_conversion::YuvError>>(std::move(e))}};
  }

  template <class T>
  bool is() const {
    return std::holds_alternative<T>(value);
  }
  template <class T>
  const T* get() const {
    return std::get_if<T>(&value);
  }

  void write_text(std::string& out, bool alternate) const;
  void write_debug(std::string& out) const;
  const tessel::error::Source* source() const;
  std::string to_string() const;
};

// Loads up to 32 bits of `bits` (most significant first) starting at bit `offset` of `bytes`;
// `count` 0 gives 0. The caller keeps the span inside `bytes`.
std::uint32_t load_be_u32(std::span<const std::uint8_t> bytes, std::size_t offset, unsigned count);

// Decodes `input` into `output`. On success every output position has been written; input that
// ends early leaves the rest of the output zero. `output` must hold initialised values: a
// position may be read back before it is written.
std::expected<void, RlgrError> decode(std::uint16_t mode, std::span<const std::uint8_t> input,
                                      std::span<std::int16_t> output);

}  // namespace tessel::graphics::rlgr
