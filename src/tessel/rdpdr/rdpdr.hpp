// The client side of the device-redirection static channel "rdpdr".
//
// The channel speaks the protocol and keeps its state: the initialization phase (server announce,
// client name, capabilities, client id confirm), the announcement of the configured devices and
// the server's answer to each, the deferral of a User Logged On that arrives before the confirm,
// the routing of server I/O requests by device type, and the drives that come and go while the
// session runs. Everything that touches the host is done by the back end.
//
// The session calls `process` for every complete message and sends what it returns; the session
// runner calls `add_dynamic_drive`, `remove_drive` and `poll_deferred_messages` directly. All calls
// come from the session task, one at a time. An operation stops at its first failure; the state
// changes made before it stay, and nothing is sent for the failing message.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tessel/core/cursor.hpp"
#include "tessel/rdpdr/backend.hpp"
#include "tessel/svc/svc.hpp"

namespace tessel::rdpdr {

inline constexpr std::string_view kChannelName = "rdpdr";

class Rdpdr final : public svc::SvcProcessor {
 public:
  Rdpdr(std::unique_ptr<RdpdrBackend> backend, std::string computer_name);

  // Builders, used by the connection builder in this order. `with_drives` configures the drive
  // capability once (so that drives may be added later, even from an empty list) and appends the
  // drives; the other two append a capability and a device every time they are called.
  Rdpdr& with_drives(const std::optional<std::vector<RdpdrDrive>>& drives);
  Rdpdr& with_printer_driver_and_network(std::uint32_t device_id, std::string_view printer_name,
                                         std::string_view driver_name, bool network);
  Rdpdr& with_smartcard(std::uint32_t device_id);

  std::string fmt() const override;
  svc::ChannelName channel_name() const override { return svc::ChannelName(kChannelName); }
  svc::CompressionCondition compression_condition() const override {
    return svc::CompressionCondition::WhenRdpDataIsCompressed;
  }
  pdu::PduResult<std::vector<svc::SvcMessage>> process(core::Bytes payload) override;

  // A drive added while the session runs; announced at once when the post-logon announcement has
  // been made, otherwise with it.
  pdu::PduResult<Messages> add_dynamic_drive(std::uint32_t device_id, std::string_view name);
  // Withdraws a drive; while its announcement is unanswered, the removal waits for the answer.
  pdu::PduResult<Messages> remove_drive(std::uint32_t device_id);
  // The back end's output produced outside a server request; nothing is allocated when it has none.
  pdu::PduResult<Messages> poll_deferred_messages();

  // A Device Close Response with STATUS_NOT_SUPPORTED: the answer to a printer function that is not
  // served.
  static svc::SvcMessage unsupported_printer_io_response(std::uint32_t device_id, std::uint32_t completion_id);

  static constexpr const char* kMissingBackendText = "missing rdpdr backend";

  // Read-only state, for back ends and tests.
  const std::vector<CapabilityMessage>& capabilities() const { return capabilities_; }
  const Devices& device_list() const { return device_list_; }
  std::optional<std::uint32_t> client_id() const { return client_id_; }
  bool client_id_confirmed() const { return client_id_confirmed_; }
  bool user_logged_on_pending() const { return user_logged_on_pending_; }
  const std::vector<std::uint32_t>& pending_device_announcements() const { return pending_device_announcements_; }
  const std::vector<std::uint32_t>& pending_drive_removals() const { return pending_drive_removals_; }
  const std::vector<std::uint32_t>& backend_active_drive_ids() const { return backend_active_drive_ids_; }
  const std::vector<std::uint32_t>& active_device_ids() const { return active_device_ids_; }
  const std::vector<std::uint32_t>& rejected_device_ids() const { return rejected_device_ids_; }
  // Null only while the back end is lent out (during its own `handle_user_logged_on`).
  RdpdrBackend* backend() { return backend_.get(); }
  const RdpdrBackend* backend() const { return backend_.get(); }

 private:
  pdu::PduResult<Messages> handle_server_announce(const VersionAndIdPdu& announce);
  pdu::PduResult<Messages> handle_capability_request(const CoreCapability& request);
  pdu::PduResult<Messages> handle_client_id_confirm(const VersionAndIdPdu& confirm);
  pdu::PduResult<Messages> handle_user_logged_on();
  pdu::PduResult<Messages> handle_server_device_announce_response(const ServerDeviceAnnounceResponse& response);
  pdu::PduResult<Messages> announce_devices(std::vector<DeviceAnnounceHeader> devices,
                                            const std::vector<std::uint32_t>& ids);
  pdu::PduResult<void> unregister_drive(std::uint32_t device_id);
  pdu::PduResult<Messages> handle_device_io_request(const DeviceIoRequest& header, core::ReadCursor& cursor);
  pdu::PduResult<Messages> route_drive_request(const DeviceIoRequest& header, core::ReadCursor& cursor);
  pdu::PduResult<Messages> route_printer_request(const DeviceIoRequest& header, core::ReadCursor& cursor);

  void configure_drive_capability();
  std::optional<DeviceType> type_of(std::uint32_t device_id) const;
  bool is_configured_drive(std::uint32_t device_id) const;
  GeneralCapabilitySet* general_capability();

  std::string computer_name_;
  std::vector<CapabilityMessage> capabilities_;
  // The configured devices in the order they were added; each entry's type is the channel's index
  // of which id is which kind of device.
  Devices device_list_;
  bool drive_capability_configured_ = false;
  std::optional<std::uint32_t> client_id_;
  bool server_capabilities_received_ = false;
  bool printer_capability_negotiated_ = false;
  bool client_id_confirmed_ = false;
  bool user_logged_on_pending_ = false;
  bool post_logon_devices_announced_ = false;
  std::vector<std::uint32_t> pending_device_announcements_;
  std::vector<std::uint32_t> pending_drive_removals_;
  std::vector<std::uint32_t> backend_active_drive_ids_;
  std::vector<std::uint32_t> active_device_ids_;
  std::vector<std::uint32_t> rejected_device_ids_;
  std::unique_ptr<RdpdrBackend> backend_;
};

}  // namespace tessel::rdpdr
