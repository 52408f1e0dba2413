#include "tessel/connector/connection_finalization.hpp"

#include <fmt/format.h>

#include "tessel/connector/log.hpp"

namespace tessel::connector {

const char* to_string(ConnectionFinalizationState state) {
  static constexpr const char* kNames[] = {"Consumed",           "SendSynchronize", "SendControlCooperate",
                                           "SendRequestControl", "SendFontList",    "WaitForResponse",
                                           "Finished"};
  return kNames[static_cast<std::size_t>(state)];
}

std::string ConnectionFinalizationSequence::debug() const {
  return fmt::format(
      "ConnectionFinalizationSequence {{ state: {}, io_channel_id: {}, user_channel_id: {}, share_id: {}, "
      "monitor_layout: {} }}",
      to_string(state_), io_channel_id_, user_channel_id_, share_id_,
      monitor_layout_ ? fmt::format("Some([{} monitors])", monitor_layout_->size()) : std::string("None"));
}

ConnectorResult<Written> ConnectionFinalizationSequence::step(core::Bytes, std::optional<std::uint64_t>,
                                                              core::WriteBuf&) {
  return std::unexpected(ConnectorErrorExt::general("not yet"));
}

}  // namespace tessel::connector
