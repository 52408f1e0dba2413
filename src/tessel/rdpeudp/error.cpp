/*
 * Renders the engine's error variant as plain text, as a debug form and as a link to the error
 * beneath. The plain text of a wrapped error names just its category; the detail comes from the
 * debug form or the source pointer. Both writers append to the caller's string.
 */
#include "tessel/rdpeudp/error.hpp"

#include "tessel/core/overloaded.hpp"

namespace tessel::rdpeudp {

using core::Overloaded;

// There is no catch-all lambda, so a new alternative fails to compile until it gets a text.
void RdpeudpErrorKind::write_text(std::string& out) const {
  std::visit(Overloaded{
                 [&](const Decode&) { out += "decode error"; },
                 [&](const Encode&) { out += "encode error"; },
                 [&](const Prefix&) { out += "packet prefix error"; },
                 [&](const InvalidState&) { out += "connection is in the wrong state for this operation"; },
                 [&](const SendBufferFull&) { out += "send buffer is full"; },
                 [&](const ConnectionClosed&) { out += "connection is closed"; },
                 [&](const InvalidPacket& p) {
                   out += "invalid packet: ";
                   // Read as a C string: the reason must be non-null, null-terminated and outlive
                   // the error, which stores just the pointer.
                   out += p.reason;
                 },
             },
             value);
}

void RdpeudpErrorKind::write_debug(std::string& out) const {
  std::visit(Overloaded{
                 [&](const Decode& e) {
                   out += "Decode(";
                   e.error.write_debug(out);
                   out += ')';
                 },
                 [&](const Encode& e) {
                   out += "Encode(";
                   e.error.write_debug(out);
                   out += ')';
                 },
                 [&](const Prefix& e) {
                   out += "Prefix(";
                   e.error.write_debug(out);
                   out += ')';
                 },
                 [&](const InvalidState&) { out += "InvalidState"; },
                 [&](const SendBufferFull&) { out += "SendBufferFull"; },
                 [&](const ConnectionClosed&) { out += "ConnectionClosed"; },
                 [&](const InvalidPacket& p) {
                   out += "InvalidPacket { reason: \"";
                   out += p.reason;
                   out += "\" }";
                 },
             },
             value);
}

// The pointer aims into this object's variant, so it holds only while the object lives and keeps
// its alternative. A new alternative with an inner error needs its own lambda, or the generic one
// reports null for it.
const tessel::error::Source* RdpeudpErrorKind::source() const {
  return std::visit(Overloaded{
                        [](const Decode& e) -> const tessel::error::Source* { return &e.error; },
                        [](const Encode& e) -> const tessel::error::Source* { return &e.error; },
                        [](const Prefix& e) -> const tessel::error::Source* { return &e.error; },
                        [](const auto&) -> const tessel::error::Source* { return nullptr; },
                    },
                    value);
}

}  // namespace tessel::rdpeudp
