#include "tessel/cliprdr/cliprdr.hpp"

namespace tessel::cliprdr {

svc::SvcMessage into_cliprdr_message(ClipboardPdu pdu) {
  return svc::SvcMessage(std::move(pdu)).with_flags(svc::ChannelFlags::SHOW_PROTOCOL);
}

}  // namespace tessel::cliprdr
