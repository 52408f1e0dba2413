#include "tessel/rdpdr_native/nix/backend.hpp"
#include "tessel/rdpdr_native/nix/internal.hpp"

namespace tessel::rdpdr_native {

using namespace rdpdr;

pdu::PduResult<Messages> NixRdpdrBackend::dispatch(const ServerDriveIoRequest& /*request*/) { return Messages{}; }

}  // namespace tessel::rdpdr_native
