// Helpers shared by the back end's source files.
#pragma once

#include <spdlog/spdlog.h>

#include <cstring>
#include <string>

#include "tessel/rdpdr/backend.hpp"

namespace tessel::rdpdr_native::detail {

spdlog::logger& log();

inline rdpdr::Messages one(rdpdr::RdpdrPdu pdu) {
  rdpdr::Messages out;
  out.push_back(rdpdr::rdpdr_message(std::move(pdu)));
  return out;
}

// A host error in its display form: "No such file or directory (os error 2)".
std::string os_error(int e);

// The warning for a path that leads out of its drive's root; the path itself goes to debug only.
void refused_outside(std::string_view server_path);

}  // namespace tessel::rdpdr_native::detail
