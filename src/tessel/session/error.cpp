/*
 * Turns session error kinds into text, in a short form and in a debug form that includes the inner
 * error, and gives access to that inner error as the cause. The short form names just the category
 * of a Pdu, Encode or Decode error, as source() leads to the details. The constructors at the end
 * pair a context with a kind and pass on the caller's location.
 */
#include "tessel/session/error.hpp"

#include "tessel/core/overloaded.hpp"

namespace tessel::session {

using core::Overloaded;

// There is no catch-all lambda, so a new alternative in the variant does not compile until it is
// handled here and in write_debug.
void SessionErrorKind::write_text(std::string& out) const {
  std::visit(Overloaded{
                 [&](const Pdu&) { out += "PDU error"; },
                 [&](const Encode&) { out += "encode error"; },
                 [&](const Decode&) { out += "decode error"; },
                 [&](const BulkDecompression&) { out += "fast-path bulk decompression error"; },
                 [&](const InvalidBitmapSourceLength&) { out += "invalid bitmap source length"; },
                 [&](const Reason& r) {
                   out += "reason: ";
                   out += r.text;
                 },
                 [&](const General&) { out += "general error"; },
                 [&](const Custom&) { out += "custom error"; },
             },
             value);
}

void SessionErrorKind::write_debug(std::string& out) const {
  std::visit(Overloaded{
                 [&](const Pdu& e) {
                   out += "Pdu(";
                   e.error.write_debug(out);
                   out += ')';
                 },
                 [&](const Encode& e) {
                   out += "Encode(";
                   e.error.write_debug(out);
                   out += ')';
                 },
                 [&](const Decode& e) {
                   out += "Decode(";
                   e.error.write_debug(out);
                   out += ')';
                 },
                 [&](const BulkDecompression&) { out += "BulkDecompression"; },
                 [&](const InvalidBitmapSourceLength&) { out += "InvalidBitmapSourceLength"; },
                 [&](const Reason& r) {
                   out += "Reason(\"";
                   out += r.text;
                   out += "\")";
                 },
                 [&](const General&) { out += "General"; },
                 [&](const Custom&) { out += "Custom"; },
             },
             value);
}

// The pointer refers into the variant, so it is valid only while this object lives and keeps its
// value. Custom gives null as well: its cause is attached to the error itself by with_source.
const tessel::error::Source* SessionErrorKind::source() const {
  if (const auto* p = get<Pdu>()) return &p->error;
  if (const auto* e = get<Encode>()) return &e->error;
  if (const auto* d = get<Decode>()) return &d->error;
  return nullptr;
}

SessionError SessionErrorExt::pdu(tessel::pdu::PduError error, core::Loc loc) {
  return SessionError("payload error", {SessionErrorKind::Pdu(std::move(error))}, loc);
}

SessionError SessionErrorExt::general(const char* context, core::Loc loc) {
  return SessionError(context, {SessionErrorKind::General{}}, loc);
}

}  // namespace tessel::session
