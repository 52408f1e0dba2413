/*
 * Builds the tunnel's errors and renders them as short text, as nested debug output or as a link
 * to the cause. The visitors name each alternative without a catch-all, so a new kind of error
 * does not compile until all three handle it.
 */
#include "tessel/rdpemt/error.hpp"

#include "tessel/core/overloaded.hpp"

namespace tessel::rdpemt {

using core::Overloaded;

// Leaves out the inner error's details, which a reader of the chain reaches through `source()`.
void RdpemtErrorKind::write_text(std::string& out) const {
  std::visit(Overloaded{
                 [&](const Decode&) { out += "decode error"; },
                 [&](const Encode&) { out += "encode error"; },
                 [&](const InvalidState&) { out += "tunnel is in the wrong state for this operation"; },
             },
             value);
}

// Unlike the plain text, this nests the inner error's own debug form between the parentheses.
void RdpemtErrorKind::write_debug(std::string& out) const {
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
                 [&](const InvalidState&) { out += "InvalidState"; },
             },
             value);
}

// The pointer refers into `value`, so it must not be used after this object is gone or its
// alternative is replaced.
const tessel::error::Source* RdpemtErrorKind::source() const {
  return std::visit(Overloaded{
                        [](const Decode& e) -> const tessel::error::Source* { return &e.error; },
                        [](const Encode& e) -> const tessel::error::Source* { return &e.error; },
                        [](const InvalidState&) -> const tessel::error::Source* { return nullptr; },
                    },
                    value);
}

// Passes `loc` on explicitly; relying on a default here would record this helper instead of its
// caller.
RdpemtError decode_error(core::DecodeError error, core::Loc loc) {
  return RdpemtError("decode error", {RdpemtErrorKind::Decode(std::move(error))}, loc);
}

RdpemtError encode_error(core::EncodeError error, core::Loc loc) {
  return RdpemtError("encode error", {RdpemtErrorKind::Encode(std::move(error))}, loc);
}

// The caller supplies the context, since the kind itself does not tell which operation was
// refused.
RdpemtError invalid_state(const char* context, core::Loc loc) {
  return RdpemtError(context, {RdpemtErrorKind::InvalidState{}}, loc);
}

}  // namespace tessel::rdpemt
