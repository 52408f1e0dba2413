// The clipboard static virtual channel "cliprdr": its messages (pdu/), the back-end interface
// (backend.hpp), the handling of remote file names (file_names.hpp) and the wrapping of every
// message the channel sends.
#pragma once

#include "tessel/cliprdr/file_names.hpp"
#include "tessel/cliprdr/pdu/clipboard_pdu.hpp"
#include "tessel/svc/svc.hpp"

namespace tessel::cliprdr {

inline constexpr std::string_view kChannelName = "cliprdr";

// One clipboard message as an outgoing channel message, marked SHOW_PROTOCOL (the channel layer
// adds each chunk's own flags).
svc::SvcMessage into_cliprdr_message(ClipboardPdu pdu);

}  // namespace tessel::cliprdr
