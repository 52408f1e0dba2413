// The message the pipe proxy sends for every chunk the local program writes: its bytes, verbatim.
#pragma once

#include <cstdint>
#include <vector>

#include "tessel/core/cursor.hpp"
#include "tessel/core/error.hpp"

namespace tessel::dvc_pipe_proxy {

struct RawDataDvcMessage {
  std::vector<std::uint8_t> data;

  core::EncodeResult<void> encode(core::WriteCursor& cursor) const {
    if (cursor.remaining() < data.size())
      return std::unexpected(core::not_enough_bytes_err<core::EncodeError>("RawDataDvcMessage", cursor.remaining(),
                                                                           data.size(), cursor.pos()));
    cursor.write_slice(data);
    return {};
  }
  const char* name() const { return "RawDataDvcMessage"; }
  std::size_t size() const { return data.size(); }
};

}  // namespace tessel::dvc_pipe_proxy
