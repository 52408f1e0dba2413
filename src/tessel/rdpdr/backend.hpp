// The host side of device redirection: the back-end interface the channel calls, the factory that
// makes one back end per connection with the drives (and optional printer) to announce, and the
// no-op back end used when redirection is on but nothing serves it.
//
// The channel owns its back end and calls it on the session task only, one call at a time. Errors
// are returned to the channel operation that made the call, unchanged; what the server asks and
// the host cannot do is a status in the response, not an error.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tessel/core/as_any.hpp"
#include "tessel/pdu/error.hpp"
#include "tessel/rdpdr/pdu/efs.hpp"
#include "tessel/rdpdr/pdu/esc.hpp"
#include "tessel/rdpdr/pdu/pdu.hpp"
#include "tessel/svc/svc.hpp"

namespace tessel::rdpdr {

class Rdpdr;

using Messages = std::vector<svc::SvcMessage>;

// One outgoing message of the channel: a single record with no extra channel flags.
svc::SvcMessage rdpdr_message(RdpdrPdu pdu);

// A drive announced when the connection starts.
struct RdpdrDrive {
  std::string name;  // the announced DOS name is derived from it
  std::uint32_t device_id = 0;
  bool operator==(const RdpdrDrive&) const = default;
};

struct RdpdrPrinter {
  std::string printer_name;
  std::string driver_name;
  // Must differ from every drive's id and, while the smart card is redirected, from 0.
  std::uint32_t device_id = 0;
  bool network = false;
  bool operator==(const RdpdrPrinter&) const = default;
};

class RdpdrBackend : public core::AsAny {
 public:
  ~RdpdrBackend() override = default;

  virtual std::string debug() const = 0;

  // True adds the query- and set-security functions to the announced capability.
  virtual bool supports_drive_security() const { return false; }
  // At every Server Announce, before anything is answered: forget the previous exchange.
  virtual pdu::PduResult<void> reset() { return {}; }
  // After `reset`, once for each configured drive in device-list order.
  virtual pdu::PduResult<void> restore_drive(std::uint32_t device_id);
  // A drive added during the session, before the channel records or announces it.
  virtual pdu::PduResult<void> add_drive(std::uint32_t device_id);
  // A drive this back end serves is withdrawn or refused; the messages precede the channel's
  // Client Device List Remove.
  virtual pdu::PduResult<Messages> remove_drive(std::uint32_t device_id);
  // Every announce response that matches a pending announcement, before the channel's lists move.
  virtual pdu::PduResult<void> handle_server_device_announce_response(std::uint32_t device_id,
                                                                      std::uint32_t result_code) = 0;
  // The whole answer to a smart-card call; an empty list leaves it unanswered.
  virtual pdu::PduResult<Messages> handle_scard_call(const DeviceControlRequest<ScardIoCtlCode>& request,
                                                     const ScardCall& call) = 0;
  virtual pdu::PduResult<Messages> handle_drive_io_request(const ServerDriveIoRequest& request) = 0;
  // By default the request goes to `handle_drive_io_request` without its input buffer.
  virtual pdu::PduResult<Messages> handle_drive_device_control(const DecodedDeviceControlRequest& request);
  // Output produced outside a server request, collected on the session's periodic tick. Must not
  // allocate when there is nothing to send.
  virtual pdu::PduResult<Messages> poll_deferred_messages() { return Messages{}; }
  // Once the server's User Logged On is processed; the messages precede the post-logon announcement.
  virtual pdu::PduResult<Messages> handle_user_logged_on(const Rdpdr& channel);
  // Printer Create (empty path), Close and Write of at most 16 MiB. By default: STATUS_NOT_SUPPORTED.
  virtual pdu::PduResult<Messages> handle_printer_io_request(const PrinterIoRequest& request);
  // A printer Write over 16 MiB: only the header, the data is never decoded.
  virtual pdu::PduResult<Messages> reject_printer_write(const DeviceIoRequest& header);
};

// What a factory returns for one connection.
struct RdpdrBackendProduct {
  std::vector<RdpdrDrive> drives;
  std::optional<RdpdrPrinter> printer;
  std::unique_ptr<RdpdrBackend> backend;
  // Drives may be added during the session: the drive capability is announced even without drives.
  bool dynamic_drives = false;

  // The back end and the drives; the printer (read beforehand by the builder) is dropped.
  std::pair<std::unique_ptr<RdpdrBackend>, std::vector<RdpdrDrive>> into_parts() && {
    return {std::move(backend), std::move(drives)};
  }
};

// Why a factory could not make a back end: any error, owned. Its text is the inner error's, its
// cause the inner error itself; the connection's failure carries it.
class RdpdrBackendBuildError {
 public:
  template <tessel::error::SourceLike E>
  explicit RdpdrBackendBuildError(E inner)
      : inner_(std::make_shared<tessel::error::BoxedSource<E>>(std::move(inner))) {}

  void write_text(std::string& out, bool alternate) const { inner_->write_text(out, alternate); }
  void write_debug(std::string& out) const {
    out += "RdpdrBackendBuildError(";
    inner_->write_debug(out);
    out += ')';
  }
  const tessel::error::Source* source() const { return inner_.get(); }

 private:
  std::shared_ptr<const tessel::error::Source> inner_;
};

// Makes the device-redirection back end of every connection and reconnection of a session.
class RdpdrBackendFactory {
 public:
  virtual ~RdpdrBackendFactory() = default;
  virtual std::expected<RdpdrBackendProduct, RdpdrBackendBuildError> build_rdpdr_backend() = 0;
};

// Serves nothing: drive requests fail, smart-card calls stay unanswered, printer requests get the
// defaults and an oversized printer write STATUS_INVALID_PARAMETER.
class NoopRdpdrBackend final : public RdpdrBackend {
 public:
  std::string debug() const override { return "NoopRdpdrBackend"; }
  pdu::PduResult<void> handle_server_device_announce_response(std::uint32_t, std::uint32_t) override { return {}; }
  pdu::PduResult<Messages> handle_scard_call(const DeviceControlRequest<ScardIoCtlCode>&, const ScardCall&) override {
    return Messages{};
  }
  pdu::PduResult<Messages> handle_drive_io_request(const ServerDriveIoRequest& request) override;
  pdu::PduResult<Messages> reject_printer_write(const DeviceIoRequest& header) override;
};

}  // namespace tessel::rdpdr
