// The logger of the smart-card decoding ("tessel_rdpdr::pdu::esc"), registered once and starting
// with the default logger's sinks and level. Nothing read from a card or sent to one is logged:
// codes, lengths and counts only.
#pragma once

#include <spdlog/spdlog.h>

#include <memory>

namespace tessel::rdpdr::detail {

std::shared_ptr<spdlog::logger> esc_logger();

}  // namespace tessel::rdpdr::detail
